#ifndef KORVATH_BACKGROUNDTASK_H
#define KORVATH_BACKGROUNDTASK_H

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>

class QProgressDialog;
class QWidget;
class WaitingThread;

// Runs one piece of long work (opening a job, composing its image, saving
// archives) on a worker thread while the window keeps repainting. Input to
// the application is held off meanwhile, so no second action can start; after
// half a second a busy cursor and a progress dialog show.
class BackgroundTask : public QObject
{
    Q_OBJECT

public:
    using Work = std::function<void(BackgroundTask &task)>;

    // Returns when the work is done; rethrows what it threw. On `thread`
    // where one is given (the window keeps one, not to start a thread for
    // each piece of work), else on a thread started for it.
    static void run(QWidget *window, const QString &label, const Work &work,
        WaitingThread *thread = nullptr);

    // For the work, from its thread: progress in any unit (bytes), and the
    // text above the bar. Progress is only noted: the dialog reads it while it
    // shows, so a save that reports a thousand steps never wakes the window's
    // thread for them.
    void setProgress(qint64 done, qint64 total);
    void setLabel(const QString &label);

    // Delay before the dialog shows, in ms.
    static int showDelay;

private:
    BackgroundTask() = default;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showDialog();
    void showProgress();

    QPointer<QWidget> m_window;
    QString m_label;
    QProgressDialog *m_dialog = nullptr;
    bool m_cursorSet = false;
    std::atomic<qint64> m_done { 0 };
    std::atomic<qint64> m_total { 0 };
};

#endif
