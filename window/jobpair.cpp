/*
 * Carries a pair of jobs from their opened archives through a checked plan and two saves to the
 * texts the caller shows. The functions keep no state of their own: the Plan from prepare() and
 * the Outcome from write() hold what later steps need, while the documents stay in the two
 * readers. prepare() has to come first, because write() and the question and report texts take
 * their numbers from its Plan. doubts() supplies the paragraphs of questionText(), which is asked
 * before write(). A failed Outcome goes to failureText() and failureSummary(), a successful one to
 * the report texts.
 */
#include "jobpair.h"

#include "archiveerror.h"
#include "archivesaver.h"
#include "jsonwriter.h"
#include "unittext.h"
#include "zipfilereader.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

namespace {

// Works on the path's text alone, so a file that has since disappeared still gets its name:
// "/jobs/top.zorud" gives "top.zorud".
QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

} // namespace

bool JobPair::sameFile(const QString &a, const QString &b)
{
    struct stat sa, sb;
    // When either path cannot be examined, for instance because nothing exists there, the absolute
    // paths are compared as text. That still matches "a.zorud" with "/jobs/a.zorud" when /jobs is
    // the working directory, but it resolves no links.
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0
        || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
    // An inode number is unique only within its device, so both have to agree. Hard links share
    // the pair, and stat follows symbolic links to their target.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

QString JobPair::sameFileText(const QString &path, Refused refused)
{
    // Only LoadingBase gets its own advice; LoadingTop and Save both point to the top job.
    const QString advice = refused == Refused::LoadingBase
        ? QStringLiteral("Load the base job from its own file.")
        : QStringLiteral("Load the top job from its own file.");
    return QStringLiteral("The base job and the top job are the same file:\n%1\n\n"
                          "Updating it would overwrite the new Z starts of the top job "
                          "with the base job's own. %2")
        .arg(path, advice);
}

QString JobPair::errorText(const std::exception &error)
{
    // The pointer form of the cast gives null for other exception types, whose what() bytes are
    // then decoded in the local encoding.
    if (const auto *archive = dynamic_cast<const ArchiveError *>(&error))
        return archive->message();
    return QString::fromLocal8Bit(error.what());
}

JobPair::Opened JobPair::open(const QString &path, Role role, FileSystem &fs)
{
    // The reader is owned by the result from the start, so an exception from a later step frees
    // it. For a top job startValues stays at its default of 0 and 0.
    Opened opened;
    opened.reader = std::make_unique<ZipFileReader>(path, fs);
    if (role == Role::Base) {
        opened.startValues = opened.reader->read_values();
        opened.composite = opened.reader->compose_layer(opened.reader->last_layer_index());
    } else {
        opened.composite = opened.reader->compose_layer(opened.reader->first_layer_index());
    }
    return opened;
}

// Changes neither job: each check that fails throws here, before write() is reached, so a problem
// with the base is found before the top has been saved.
JobPair::Plan JobPair::prepare(const ZipFileReader &base, const ZipFileReader &top,
    const Registration::StartPosition &baseStart, const Registration::PixelChange &change)
{
    Plan plan;
    plan.change = change;
    plan.position = Registration::newStartPosition(baseStart, change);
    top.check_start_pos();
    top.check_layers();
    base.check_start_pos();
    plan.zStart = base.get_height();
    // Each need is checked alone first, then the sum: two archives of 300 MB with 500 MB free fit
    // singly but not together. A device of 0 or a negative free size skips the sum. In the message
    // the need is rounded up and the free space down to whole units of 2^20 bytes, so the two
    // figures never look equal when the room falls short.
    const ArchiveSaver::Needs topNeeds = top.check_save();
    const ArchiveSaver::Needs baseNeeds = base.check_save();
    // Both saves on one disk need room for both new archives at once: the
    // top's is written before the base's is begun.
    if (topNeeds.device != 0 && topNeeds.device == baseNeeds.device && baseNeeds.available >= 0
        && topNeeds.bytes + baseNeeds.bytes > baseNeeds.available)
        throw ArchiveError(base.get_file_path(),
            QStringLiteral("cannot be saved after the top job %1: the disk needs %2 MB free for "
                           "both new archives but has only %3 MB; nothing was written")
                .arg(fileName(top.get_file_path()))
                .arg((topNeeds.bytes + baseNeeds.bytes + (1 << 20) - 1) >> 20)
                .arg(baseNeeds.available >> 20));
    // The old values are copied now, because changesText() later sets them against what the same
    // readers hold after the saves.
    plan.topBefore = Registration::writtenValues(top.get_info_dict());
    plan.baseBefore = Registration::writtenValues(base.get_info_dict());
    return plan;
}

// Standard exceptions do not leave this function but end up in the Outcome. Its written field
// moves on only after a save has returned: if the top's save throws, it stays Nothing and the base
// is not attempted; if the base's throws, it stays Top.
JobPair::Outcome JobPair::write(ZipFileReader &base, ZipFileReader &top, const Plan &plan,
    const Progress &progress, const Label &label)
{
    Outcome outcome;
    top.set_progress(progress);
    base.set_progress(progress);
    try {
        top.update_start_and_z_pos(plan.position.groupAxis, plan.position.printAxis, plan.zStart);
        outcome.written = Written::Top;
        // An empty std::function throws when called, which here would end the update between the
        // two saves. The label is given for the base only; the top's save starts without one.
        if (label)
            label(QStringLiteral("Saving %1 ...").arg(fileName(base.get_file_path())));
        base.update_start_pos(plan.position.groupAxis, plan.position.printAxis);
        outcome.written = Written::Both;
    } catch (const std::exception &error) {
        outcome.error = errorText(error);
    }
    // The readers outlive this call, so the callback is taken from them after success and after a
    // caught failure alike.
    top.set_progress({});
    base.set_progress({});
    return outcome;
}

// Expects the Outcome of a failed write: each text about the base says that it was not updated,
// which does not hold for Written::Both. The states are asked for at the time of the call, so the
// message also covers changes made to the files by others.
QString JobPair::failureText(
    const Outcome &outcome, const ZipFileReader &base, const ZipFileReader &top)
{
    using State = ZipFileReader::DiskState;
    const QString topPath = top.get_file_path();
    const QString basePath = base.get_file_path();
    const State topState = top.disk_state();
    const State baseState = base.disk_state();
    const bool topWritten = outcome.written != Written::Nothing;
    QString what;
    if (!topWritten && topState == State::AsKnown && baseState == State::AsKnown) {
        what = QStringLiteral("Neither job was changed:\nthe top job %1 and the base job %2 are "
                              "as they were.")
                   .arg(topPath, basePath);
    } else {
        // Each job as the disk holds it now.
        const auto gone = [](const QString &job, const QString &path, State state) {
            // Callers deal with AsKnown first; any state other than Missing and Interrupted gets
            // the last wording.
            return state == State::Missing
                ? QStringLiteral("The %1 job %2 no longer exists.").arg(job, path)
                : state == State::Interrupted
                ? QStringLiteral("The %1 job %2 was left half-written by this save, which could "
                                 "not finish copying over it; the complete new archive beside "
                                 "it restores it when it is next opened or saved.")
                      .arg(job, path)
                : QStringLiteral("The %1 job %2 was changed by someone else meanwhile; this tool "
                                 "did not write it.")
                      .arg(job, path);
        };
        // One line for each job, the top's first. With the top written and the base untouched, the
        // message reports the top as complete and tells the operator to press "Update SP" again.
        QStringList lines;
        if (topWritten && topState == State::AsKnown)
            lines << QStringLiteral("The top job %1 was updated completely (start position and "
                                    "Z starts).")
                         .arg(topPath);
        else if (topState == State::AsKnown)
            lines
                << QStringLiteral("The top job %1 was not changed and is as it was.").arg(topPath);
        else
            lines << gone(QStringLiteral("top"), topPath, topState);
        if (baseState == State::AsKnown)
            lines << (topWritten ? QStringLiteral("The base job %1 was NOT updated and is as it "
                                                  "was; press \"Update SP\" again once the "
                                                  "problem is solved.")
                                 : QStringLiteral("The base job %1 was not changed and is as it "
                                                  "was."))
                         .arg(basePath);
        else
            lines << QStringLiteral("The base job was NOT updated. ")
                    + gone(QStringLiteral("base"), basePath, baseState);
        what = lines.join(QLatin1Char('\n'));
    }
    // Both texts go in with a single arg() call, so a "%2" inside a file path is not taken for a
    // placeholder.
    return QStringLiteral("%1\n\n%2").arg(what, outcome.error);
}

// For failed outcomes only: anything but Nothing is worded as the top updated and the base not.
QString JobPair::failureSummary(const Outcome &outcome)
{
    return outcome.written == Written::Nothing
        ? QStringLiteral("Update SP failed: neither job was changed")
        : QStringLiteral("Update SP failed: the top job was updated, the base job not");
}

QString JobPair::reportText(const Plan &plan)
{
    return QString::fromStdString(
        Registration::reportText(plan.position, plan.change, plan.zStart));
}

// The old side comes from the plan and the new side from the readers as they are now, so this
// belongs after write(); called earlier, it would compare the old values with themselves.
QString JobPair::changesText(const Plan &plan, const ZipFileReader &base, const ZipFileReader &top)
{
    return Registration::changesText(fileName(top.get_file_path()), plan.topBefore,
        Registration::writtenValues(top.get_info_dict()), fileName(base.get_file_path()),
        plan.baseBefore, Registration::writtenValues(base.get_info_dict()));
}

QString JobPair::writtenSummary(const Plan &plan, const QString &topPath, const QString &basePath)
{
    return QStringLiteral("Written: GroupAxis %1 mm, PrintAxis %2 mm into %3 and %4")
        .arg(UnitText::mm(plan.position.groupAxis), UnitText::mm(plan.position.printAxis),
            fileName(topPath), fileName(basePath));
}

QString JobPair::takeNotices(ZipFileReader &base, ZipFileReader &top)
{
    QStringList notices { top.take_notice(), base.take_notice() };
    // Null and empty strings compare equal in Qt, so both kinds go. If only the base left a
    // notice, it stands alone with no blank lines before it.
    notices.removeAll(QString());
    return notices.join(QStringLiteral("\n\n"));
}

QStringList JobPair::doubts(const Plan &plan, const ZipFileReader &base, const ZipFileReader &top,
    bool moved, const QString &fitVerdict, bool ownWrite)
{
    QStringList doubts;
    if (!moved)
        doubts << QStringLiteral("The top was not moved since it was loaded or last written.");
    // The number tests come first because get<double>() throws on a JSON null or string. The
    // comparison is exact, without tolerance, though 1200 and 1200.0 count as equal once both are
    // doubles.
    const Json &firstZ = plan.topBefore.firstZ;
    const bool continues = firstZ.is_number() && plan.zStart.is_number()
        && firstZ.get<double>() == plan.zStart.get<double>();
    // A finished write leaves just this picture: the same start position in both jobs and the
    // base's height as the top's first Z. Without ownWrite, correcting a placement just written
    // would raise this doubt.
    if (!ownWrite && continues && base.read_values() == top.read_values())
        doubts << QStringLiteral("The pair looks registered already: the base's start position "
                                 "is the top's, and the top's Z starts continue from the base's "
                                 "height, so the offset would be added again.");
    // The sentence adds its own full stop, so the verdict is expected without one.
    if (!fitVerdict.isEmpty())
        doubts << QStringLiteral("The fit check for this placement says: %1.").arg(fitVerdict);
    return doubts;
}

std::vector<QStringList> JobPair::questionRows(
    const Plan &plan, const ZipFileReader &base, const ZipFileReader &top)
{
    const auto from = [](const QString &before, const QString &after, const QString &unit) {
        return QStringLiteral("%1 -> %2 %3").arg(before, after, unit);
    };
    // Both rows show the same new position, since write() gives plan.position to both jobs. Only
    // the top receives a Z start, hence the base's "not written".
    const QString group = UnitText::mm(plan.position.groupAxis);
    const QString print = UnitText::mm(plan.position.printAxis);
    return {
        { QStringLiteral("job"), QStringLiteral("GroupAxis"), QStringLiteral("PrintAxis"),
            QStringLiteral("Z start of layer 1") },
        { QStringLiteral("top %1").arg(fileName(top.get_file_path())),
            from(UnitText::mm(plan.topBefore.groupAxis), group, QStringLiteral("mm")),
            from(UnitText::mm(plan.topBefore.printAxis), print, QStringLiteral("mm")),
            from(UnitText::um(plan.topBefore.firstZ), UnitText::um(plan.zStart),
                QStringLiteral("µm")) },
        { QStringLiteral("base %1").arg(fileName(base.get_file_path())),
            from(UnitText::mm(plan.baseBefore.groupAxis), group, QStringLiteral("mm")),
            from(UnitText::mm(plan.baseBefore.printAxis), print, QStringLiteral("mm")),
            QStringLiteral("not written") },
    };
}

QString JobPair::questionText(const QStringList &doubts, const Plan &plan,
    const ZipFileReader &base, const ZipFileReader &top)
{
    // The text is escaped because file names may contain characters such as & or <, which rich
    // text would read as markup. The tag's placeholder appears twice, and arg() fills both places.
    const auto cell = [](const QString &tag, const QString &text) {
        return QStringLiteral("<%1 align=\"left\" style=\"padding: 2px 12px 2px 0; white-space: "
                              "nowrap\">%2</%1>")
            .arg(tag, text.toHtmlEscaped());
    };
    QString rows;
    const std::vector<QStringList> table = questionRows(plan, base, top);
    // Row 0 is the heading row of questionRows() and gets th cells, the job rows td.
    for (std::size_t r = 0; r < table.size(); ++r) {
        rows += QStringLiteral("<tr>");
        for (const QString &text : table[r])
            rows += cell(r == 0 ? QStringLiteral("th") : QStringLiteral("td"), text);
        rows += QStringLiteral("</tr>");
    }
    // Each doubt becomes a paragraph of its own; with an empty list the text starts at the table.
    QStringList paragraphs;
    for (const QString &doubt : doubts)
        paragraphs << QStringLiteral("<p>%1</p>").arg(doubt.toHtmlEscaped());
    return QStringLiteral("%1<table cellspacing=\"0\">%2</table><p>Write both jobs anyway?</p>")
        .arg(paragraphs.join(QString()), rows);
}

// Only the base may be null, and "(none loaded)" then takes its name's place; the top is a
// reference and must exist.
QString JobPair::discardText(const ZipFileReader *base, const ZipFileReader &top)
{
    return QStringLiteral("The placement of the top job %1 over the base job %2 was not written "
                          "(Update SP).\n\nClose and discard it?")
        .arg(fileName(top.get_file_path()),
            base ? fileName(base->get_file_path()) : QStringLiteral("(none loaded)"));
}
