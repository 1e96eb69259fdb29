/*
 * Hands the work to a worker thread and spins a local event loop on the calling thread, so
 * painting and timers go on while an application-wide event filter swallows input. Two timers run
 * in that loop: one brings up the dialog after the delay, the other copies the progress counters
 * into its bar. When the work ends, the filter, dialog and cursor are undone before anything the
 * work threw is thrown again.
 */
#include "backgroundtask.h"

#include "waitingthread.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

int BackgroundTask::showDelay = 500;

void BackgroundTask::run(
    QWidget *window, const QString &label, const Work &work, WaitingThread *thread)
{
    BackgroundTask task;
    task.m_window = window;
    task.m_label = label;
    const QPointer<QWidget> focused = QApplication::focusWidget();
    std::exception_ptr error;

    qApp->installEventFilter(&task);
    QEventLoop loop;
    // Said under the lock, so that once this thread sees the work done, it
    // may let go of what the work's thread still held a moment ago.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    WaitingThread own;
    (thread ? *thread : own).post([&] {
        try {
            work(task);
        } catch (...) {
            error = std::current_exception();
        }
        // Queued, so a quit posted before exec() starts is still handled by it; a direct quit()
        // that early would be lost. It comes before done is set because run() may return, and
        // destroy the loop, once it sees done.
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_one();
    });
    QTimer timer;
    timer.setSingleShot(true);
    // Once the dialog shows, its bar follows the work's progress.
    QTimer refresh;
    refresh.setInterval(50);
    QObject::connect(&refresh, &QTimer::timeout, &task, [&task] { task.showProgress(); });
    QObject::connect(&timer, &QTimer::timeout, &task, [&task, &refresh] {
        task.showDialog();
        task.showProgress();
        refresh.start();
    });
    timer.start(showDelay);
    loop.exec();
    {
        // The quit can arrive before the worker has set done. Waiting here keeps the locals the
        // worker uses by reference alive, and makes its write to error visible.
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&done] { return done; });
    }
    timer.stop();
    refresh.stop();
    // Must go before the dialog is closed: the filter would swallow the dialog's own Close event.
    qApp->removeEventFilter(&task);
    if (task.m_dialog) {
        task.m_dialog->close();
        delete task.m_dialog;
        task.m_dialog = nullptr;
        // Without a window manager nobody else gives the keys back.
        if (window) {
            window->window()->activateWindow();
            if (focused)
                focused->setFocus(Qt::OtherFocusReason);
        }
    }
    if (task.m_cursorSet)
        QApplication::restoreOverrideCursor();
    if (error)
        std::rethrow_exception(error);
}

void BackgroundTask::showDialog()
{
    QApplication::setOverrideCursor(Qt::BusyCursor);
    m_cursorSet = true;
    m_dialog = new QProgressDialog(m_label, QString(), 0, 0, m_window);
    m_dialog->setWindowTitle(QStringLiteral("Korvath"));
    m_dialog->setWindowModality(Qt::WindowModal);
    m_dialog->setMinimumDuration(0);
    // Otherwise the dialog would reset and hide itself on reaching its maximum, though the work
    // may still be running.
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
    m_dialog->show();
}

void BackgroundTask::setProgress(qint64 done, qint64 total)
{
    m_total.store(total, std::memory_order_relaxed);
    m_done.store(done, std::memory_order_relaxed);
}

void BackgroundTask::showProgress()
{
    if (!m_dialog)
        return;
    const qint64 total = m_total.load(std::memory_order_relaxed);
    const qint64 done = m_done.load(std::memory_order_relaxed);
    // QProgressDialog counts in int: shown per mille.
    m_dialog->setMaximum(1000);
    // 512 of 2048 bytes gives 250. The two counters are read separately and may not belong
    // together, so done is capped at total; a total of 0 shows an empty bar.
    m_dialog->setValue(total > 0 ? static_cast<int>(std::min(done, total) * 1000 / total) : 0);
}

void BackgroundTask::setLabel(const QString &label)
{
    // Widgets may only be touched on their own thread, so the change is queued to it. Before the
    // dialog exists the text is just kept for showDialog().
    QMetaObject::invokeMethod(
        this,
        [this, label] {
            m_label = label;
            if (m_dialog)
                m_dialog->setLabelText(label);
        },
        Qt::QueuedConnection);
}

bool BackgroundTask::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::Close:
    case QEvent::TouchBegin:
        // Nothing may start, and no window may close, while the work runs.
        return true;
    default:
        return QObject::eventFilter(watched, event);
    }
}
