#include "updatesp.h"

#include "backgroundtask.h"
#include "jobpair.h"
#include "zipfilereader.h"

#include <QFileInfo>
#include <QWidget>

namespace {

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

} // namespace

UpdateSp::UpdateSp(QWidget *window, bool *busy, WaitingThread *worker, Hooks hooks)
    : QObject(window)
    , m_window(window)
    , m_worker(worker)
    , m_busy(busy)
    , m_hooks(std::move(hooks))
{
}

bool UpdateSp::run(ZipFileReader &base, ZipFileReader &top,
    const Registration::StartPosition &baseStart, const Registration::PixelChange &change,
    bool moved)
{
    const QString basePath = base.get_file_path();
    const QString topPath = top.get_file_path();
    if (JobPair::sameFile(basePath, topPath)) {
        m_hooks.say(QStringLiteral("Nothing was written: the base and top job are one file"));
        m_hooks.warn(QStringLiteral("Nothing was written"), JobPair::sameFileText(basePath));
        return false;
    }

    // Everything the update needs is checked before anything is written.
    JobPair::Plan plan;
    try {
        plan = JobPair::prepare(base, top, baseStart, change);
    } catch (const std::exception &error) {
        // Said once, here: the archive's own words for it go.
        const QString why
            = JobPair::errorText(error).remove(QStringLiteral("; nothing was written"));
        m_hooks.say(QStringLiteral("Nothing was written: %1").arg(why));
        m_hooks.warn(QStringLiteral("Update SP cannot write"),
            QStringLiteral("Nothing was written; both jobs are as they were.\n\n%1").arg(why));
        return false;
    }

    // A write that looks wrong waits for the operator's word.
    // The pair registered by this window's own last write, untouched since,
    // is no reason to doubt a correction.
    const auto written = [&](const ZipFileReader &job) {
        return m_written
            && job.read_values() == std::make_pair(m_written->groupAxis, m_written->printAxis);
    };
    const QStringList doubts = JobPair::doubts(plan, base, top, moved,
        m_hooks.fitVerdict ? m_hooks.fitVerdict() : QString(), written(base) && written(top));
    if (!doubts.isEmpty()
        && !m_hooks.ask(QStringLiteral("Update SP: write anyway?"),
            JobPair::questionText(doubts, plan, base, top), QStringLiteral("&Write anyway"))) {
        m_hooks.say(QStringLiteral("Nothing was written: Update SP was cancelled"));
        return false;
    }

    *m_busy = true;
    JobPair::Outcome outcome;
    try {
        BackgroundTask::run(m_window, QStringLiteral("Saving %1 ...").arg(fileName(topPath)),
            [&](BackgroundTask &task) {
                outcome = JobPair::write(
                    base, top, plan,
                    [&task](qint64 done, qint64 total) { task.setProgress(done, total); },
                    [&task](const QString &label) { task.setLabel(label); });
            },
            m_worker);
    } catch (const std::exception &error) {
        outcome.error = JobPair::errorText(error);
    }
    *m_busy = false;
    m_written.reset();
    if (!outcome.succeeded()) {
        // What the saves had to say (a copy kept aside, a restore) belongs
        // to what the disk now holds: said with it.
        const QString notices = JobPair::takeNotices(base, top);
        m_hooks.say(JobPair::failureSummary(outcome));
        m_hooks.warn(QStringLiteral("Update SP failed"),
            JobPair::failureText(outcome, base, top)
                + (notices.isEmpty() ? QString() : QStringLiteral("\n\n") + notices));
        return false;
    }

    m_written = plan.position;
    m_hooks.say(JobPair::writtenSummary(plan, topPath, basePath));
    // Written, but perhaps not yet durable: said before the report.
    const QString notices = JobPair::takeNotices(base, top);
    if (!notices.isEmpty())
        m_hooks.warn(QStringLiteral("Update SP: a note on the saves"), notices);
    m_hooks.report(JobPair::reportText(plan), JobPair::changesText(plan, base, top));
    return true;
}
