// Long work off the GUI thread: the window keeps running its event loop,
// input is held off, a progress dialog shows after the delay, failures
// come back to the caller.
#include "backgroundtask.h"
#include "waitingthread.h"

#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

// Calls BackgroundTask::run() from the GUI thread and watches from the outside what happens until
// it returns. Where something must be seen while work is running, a timer does the looking, which
// fires only if run() keeps handling events. The other tests look at the state after run()
// returns, or at the exception it lets out. Work goes to run() as a callable, with or without a
// WaitingThread to carry it.
class TestBackgroundTask : public QObject
{
    Q_OBJECT

private slots:
    void progressAndHeldInput();
    void quickWorkShowsNothing();
    void failureRethrown();
    void keptThread();
};

void TestBackgroundTask::progressAndHeldInput()
{
    QWidget window;
    auto *button = new QPushButton(QStringLiteral("press"), &window);
    int clicks = 0;
    connect(button, &QPushButton::clicked, this, [&] { ++clicks; });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    BackgroundTask::showDelay = 100;
    int ticks = 0;
    // Starts below the range of the progress value, so the later check for more than 0 fails both
    // when no dialog was visible and when it stayed at 0.
    int highest = -1;
    bool busyCursor = false;
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, [&] {
        ++ticks;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QProgressDialog *>(widget);
                dialog && dialog->isVisible()) {
                highest = std::max(highest, dialog->value());
                busyCursor = QApplication::overrideCursor()
                    && QApplication::overrideCursor()->shape() == Qt::BusyCursor;
                QTest::mouseClick(button, Qt::LeftButton); // held off
                QTest::keyClick(button, Qt::Key_Space);
            }
    });
    // The work below sleeps 21 times 25 ms, at least 525 ms. That leaves room for about 26 ticks
    // of 20 ms, and for some 400 ms with the dialog up after its 100 ms delay.
    tick.start(20);
    BackgroundTask::run(&window, QStringLiteral("Working"), [](BackgroundTask &task) {
        for (int i = 0; i <= 20; ++i) {
            task.setProgress(i, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    tick.stop();
    QVERIFY(ticks > 10); // the event loop ran meanwhile
    QVERIFY(highest > 0);
    QVERIFY(busyCursor);
    QCOMPARE(clicks, 0);
    QVERIFY(!QApplication::overrideCursor());
    // Afterwards input works again.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(clicks, 1);
}

void TestBackgroundTask::quickWorkShowsNothing()
{
    QWidget window;
    BackgroundTask::showDelay = 500;
    bool ran = false;
    BackgroundTask::run(&window, QStringLiteral("Quick"), [&](BackgroundTask &) { ran = true; });
    QVERIFY(ran);
    // Looks for a dialog that exists at all, visible or not, so one created early and kept hidden
    // fails too.
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<QProgressDialog *>(widget));
}

void TestBackgroundTask::failureRethrown()
{
    QWidget window;
    QVERIFY_EXCEPTION_THROWN(BackgroundTask::run(&window, QStringLiteral("Failing"),
                                 [](BackgroundTask &) { throw std::runtime_error("no"); }),
        std::runtime_error);
}

// The window's kept thread: each piece of work on the same thread, not the
// window's, a failure still coming back; jobs given to it run in turn.
void TestBackgroundTask::keptThread()
{
    QWidget window;
    WaitingThread kept;
    std::thread::id first, second;
    BackgroundTask::run(
        &window, QStringLiteral("One"), [&](BackgroundTask &) { first = std::this_thread::get_id(); },
        &kept);
    // Stands between the two id checks on purpose: the thread has to outlive an exception for the
    // second id to match the first.
    QVERIFY_EXCEPTION_THROWN(BackgroundTask::run(&window, QStringLiteral("Failing"),
                                 [](BackgroundTask &) { throw std::runtime_error("no"); }, &kept),
        std::runtime_error);
    BackgroundTask::run(
        &window, QStringLiteral("Two"), [&](BackgroundTask &) { second = std::this_thread::get_id(); },
        &kept);
    QVERIFY(first != std::this_thread::get_id());
    QCOMPARE(second, first);

    // Filled without a lock, which holds only because the jobs run one at a time and wait() comes
    // before the vector is read.
    std::vector<int> order;
    for (int i = 0; i < 50; ++i)
        kept.post([&order, i] {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            order.push_back(i);
        });
    kept.wait();
    QCOMPARE(order.size(), std::size_t(50));
    QVERIFY(std::is_sorted(order.begin(), order.end()));
}

QTEST_MAIN(TestBackgroundTask)
#include "tst_backgroundtask.moc"
