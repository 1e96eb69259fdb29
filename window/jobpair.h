#ifndef KORVATH_JOBPAIR_H
#define KORVATH_JOBPAIR_H

#include "filesystem.h"
#include "registration.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class ZipFileReader;

// Everything between the window's keys and the two job archives, without a
// window: opening a job with its checks, and "Update SP" from the checks
// before anything is written through the two saves to the report. The
// readers stay where the window keeps them (the base's in the main window,
// the top's in the view); these work on them. Messages name the files and
// are shown by the caller.
class JobPair
{
public:
    using Json = nlohmann::ordered_json;

    // Whether two paths name the same file (links and other spellings
    // included).
    static bool sameFile(const QString &a, const QString &b);
    // Why a job that is the other one's file is refused; loading: the role
    // of the job being loaded (the advice is about that one), else the
    // refusal of a save.
    enum class Refused { Save, LoadingBase, LoadingTop };
    static QString sameFileText(const QString &path, Refused refused = Refused::Save);
    // An error's message: an archive's names its file.
    static QString errorText(const std::exception &error);

    // A job opened, its composite made (for the base the layer shown, for
    // the top the first) and, for the base, its start values read. Any
    // thread; throws ArchiveError.
    struct Opened
    {
        std::unique_ptr<ZipFileReader> reader;
        QImage composite;
        std::pair<double, double> startValues;
    };
    enum class Role { Base, Top };
    // fs: what the reader's saves meet the operating system through.
    static Opened open(const QString &path, Role role, FileSystem &fs = FileSystem::standard());

    // What an update writes, worked out and checked before anything is
    // written: both documents, and for both archives that a save could go
    // ahead (see ZipFileReader::check_save). Throws ArchiveError naming the
    // job that cannot be updated.
    struct Plan
    {
        Registration::PixelChange change;
        Registration::StartPosition position;
        Json zStart; // the top's first Z start: the base's height
        Registration::WrittenValues topBefore;
        Registration::WrittenValues baseBefore;
    };
    static Plan prepare(const ZipFileReader &base, const ZipFileReader &top,
        const Registration::StartPosition &baseStart, const Registration::PixelChange &change);

    // The two saves, top first, then base. What was written, and the error
    // that stopped it (empty when both were).
    enum class Written { Nothing, Top, Both };
    struct Outcome
    {
        Written written = Written::Nothing;
        QString error;
        bool succeeded() const { return written == Written::Both && error.isEmpty(); }
    };
    using Progress = std::function<void(qint64 done, qint64 total)>;
    using Label = std::function<void(const QString &label)>;
    static Outcome write(ZipFileReader &base, ZipFileReader &top, const Plan &plan,
        const Progress &progress = {}, const Label &label = {});

    // The message after a failed write: what each job is on the disk now
    // (updated, as it was, gone, changed by someone else), and why.
    static QString failureText(
        const Outcome &outcome, const ZipFileReader &base, const ZipFileReader &top);
    // The status line's words for the same.
    static QString failureSummary(const Outcome &outcome);

    // Why a write would look wrong, each in a sentence, empty when none
    // does: the top was not moved since it was loaded or last written
    // (moved false); the pair looks registered already (the base's start
    // position is the top's, and the top's Z starts continue from the
    // base's height); the fit check run for this placement said it does
    // not fit (fitVerdict, empty when it did not run or fits). ownWrite:
    // the pair's start positions are what this program itself last wrote
    // into these two jobs, so a registered look is its own write and a
    // correction of it is no doubt.
    static QStringList doubts(const Plan &plan, const ZipFileReader &base, const ZipFileReader &top,
        bool moved, const QString &fitVerdict, bool ownWrite = false);
    // The question that asks about them (rich text): the doubts, and a table
    // of the old -> new values, one row a job; it ends with a question.
    static QString questionText(const QStringList &doubts, const Plan &plan,
        const ZipFileReader &base, const ZipFileReader &top);
    // The table's cells as text: a heading row, then the top's and the
    // base's ("top top.zorud", "0 -> 9.04775 mm", ...).
    static std::vector<QStringList> questionRows(
        const Plan &plan, const ZipFileReader &base, const ZipFileReader &top);

    // The question when the window closes with the top's placement not
    // written: it names the files (base may be null).
    static QString discardText(const ZipFileReader *base, const ZipFileReader &top);

    // What the saves left to say (the top's, then the base's), taken from
    // both readers; empty when nothing.
    static QString takeNotices(ZipFileReader &base, ZipFileReader &top);

    // After a write: the report's first line as specified, the old -> new
    // lines below it, and the status line's summary.
    static QString reportText(const Plan &plan);
    static QString changesText(
        const Plan &plan, const ZipFileReader &base, const ZipFileReader &top);
    static QString writtenSummary(
        const Plan &plan, const QString &topPath, const QString &basePath);
};

#endif
