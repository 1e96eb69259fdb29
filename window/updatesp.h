#ifndef KORVATH_UPDATESP_H
#define KORVATH_UPDATESP_H

#include "registration.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QWidget;
class WaitingThread;
class ZipFileReader;

// "Update SP" as the window runs it: the same-file rule and every check
// before anything is written, the question when the write looks wrong, the
// two saves on a worker thread with progress, and what is said afterwards.
class UpdateSp : public QObject
{
    Q_OBJECT

public:
    struct Hooks
    {
        std::function<void(const QString &text)> say; // the status line's last action
        std::function<void(const QString &title, const QString &text)> warn; // a message
        // A question; true for the yes button's answer.
        std::function<bool(const QString &title, const QString &text, const QString &yes)> ask;
        // The report's first line and the old -> new lines.
        std::function<void(const QString &text, const QString &changes)> report;
        // The fit check's verdict for the current placement when it said the
        // top does not fit; empty otherwise.
        std::function<QString()> fitVerdict;
    };

    // busy: the window's flag, set while the saves run.
    // The saves run on worker, the window's kept thread.
    UpdateSp(QWidget *window, bool *busy, WaitingThread *worker, Hooks hooks);

    // moved: whether the top moved since it was loaded or last written.
    // True when both jobs were written.
    bool run(ZipFileReader &base, ZipFileReader &top, const Registration::StartPosition &baseStart,
        const Registration::PixelChange &change, bool moved);
    // Another job was loaded: what this window wrote last is no longer
    // about the pair it holds.
    void forgetWrite() { m_written.reset(); }

private:
    QWidget *m_window;
    WaitingThread *m_worker;
    bool *m_busy;
    Hooks m_hooks;
    // The start position this window last wrote into both jobs it holds.
    std::optional<Registration::StartPosition> m_written;
};

#endif
