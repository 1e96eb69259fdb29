/*
 * Carries out the info, check, register and demo commands without a window and returns their exit
 * status, with results on standard output and messages on standard error. The run() function
 * chooses the allowed options and help text, has the arguments parsed into Options and passes them
 * to the command's function. The check and register commands share one path: open both jobs, place
 * the top, derive the new start position, then run the fit check. From there check reports, while
 * register also makes a plan, weighs the doubts and writes. Exceptions not handled on the way end
 * in run() as a message and a status.
 */
#include "commandline.h"

#include "autoaligner.h"
#include "commandprogress.h"
#include "fitcheck.h"
#include "jobinfo.h"
#include "jobpair.h"
#include "movetarget.h"
#include "registration.h"
#include "statustext.h"
#include "viewgeometry.h"
#include "zipfilereader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <optional>

namespace {

// Exit statuses.
constexpr int done = 0;
constexpr int refused = 1; // or: does not fit, a job could not be read (info)
constexpr int failed = 2;

void out(const QString &text)
{
    // Flushed after each text, because standard output is buffered when it goes to a pipe or file;
    // a script reading several jobs gets each result as it is ready, and the order against
    // standard error holds.
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void err(const QString &text)
{
    std::fputs(
        (QStringLiteral("korvath: ") + text + QLatin1Char('\n')).toUtf8().constData(), stderr);
}

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

// The help texts end without a line break, since out() adds one. They also state the exit statuses
// that scripts rely on, so a change to a command's return values has to be made here too.
const char infoHelp[] = R"(Usage: korvath info [--json] [--quiet] JOB.zorud...
For each job: its start position, layers, total height and Z starts, the
shown layers' image sizes (the first, as a top job shows it; layer n - 2, as a
base job shows it) and its entries' methods.

  --json     one JSON object per job, one a line
  --quiet    no progress on standard error

Exit status: 0 every job was read; 1 a job could not be read (its message is
given, the other jobs are still listed); 2 wrong arguments.)";

const char checkHelp[]
    = R"(Usage: korvath check BASE.zorud TOP.zorud (--at DX,DY | --align [--near DX,DY])
                     [--json] [--quiet]
The fit check of the window (C) on the top job laid over the base job: whether
a translation is enough, with the verdict and the numbers the window gives.

  --at DX,DY     the top DX pixels right and DY pixels up of the base: the
                 status line's own words ("top 40.00 px right, 25.00 px up")
  --align        the automatic alignment (A) first, near --near DX,DY
                 (default 0,0: where a loaded top lies)
  --json         one JSON object
  --quiet        no progress on standard error

Exit status: 0 it fits; 1 it does not, or no reliable alignment was found;
2 an error (a job that cannot be read, wrong arguments).)";

const char registerHelp[]
    = R"(Usage: korvath register BASE.zorud TOP.zorud (--at DX,DY | --align [--near DX,DY])
                        [--force] [--dry-run] [--quiet]
Update SP as the window does it: the top's new start position and Z starts,
written into both jobs (top first), after the same checks. The fit check runs
too, and a write that looks wrong (the top not moved, the pair registered
already, a placement that does not fit) is refused unless --force is given.

  --at DX,DY     the top DX pixels right and DY pixels up of the base
  --align        the automatic alignment (A) first, near --near DX,DY
  --force        write although the write looks wrong
  --dry-run      print what would be written and write nothing
  --quiet        no progress on standard error

Exit status: 0 written (or, with --dry-run, it would be); 1 refused, nothing
was written; 2 an error (for a failed write, what each job on the disk now
is).)";

const char demoHelp[] = R"(Usage: korvath demo [DIR]
Writes the demo pair, DIR/base.zorud and DIR/top.zorud (DIR: demo), whose top
fits the base 40 pixels right and 25 pixels up of it. Nothing is overwritten.

Exit status: 0 written; 1 a demo job is there already; 2 an error.)";

// One set of options serves all the commands. Those a command does not allow are rejected by
// parse() and so keep their defaults here.
struct Options
{
    QStringList files;
    bool json = false, quiet = false, help = false, align = false, force = false, dryRun = false;
    // Optional rather than zero by default, so that a given 0,0 differs from an option left out.
    // Both hold pixels right and up as typed, not yet a position in the scene.
    std::optional<QPointF> at, near;
};

// "40,25", "-3.5,0": two numbers, a comma between.
bool parsePair(const QString &text, QPointF *pair)
{
    // Splits at the first comma: "40,25" becomes "40" and "25". The pair is written only after
    // both numbers parse, so a failed call leaves the caller's value as it was.
    const int comma = text.indexOf(QLatin1Char(','));
    double x, y;
    if (comma < 0 || !MoveTarget::parse(text.left(comma), &x)
        || !MoveTarget::parse(text.mid(comma + 1), &y))
        return false;
    *pair = QPointF(x, y);
    return true;
}

// The options a command takes; false, with the message said, on others.
bool parse(const QStringList &args, const QStringList &allowed, Options *options)
{
    for (int i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        QString value;
        bool hasValue = false;
        // Takes "--at=40,25" apart into "--at" and "40,25", cutting at the first equals sign so
        // that later ones stay in the value. hasValue is kept separately because "--at=" has a
        // value too, an empty one, and must not take the next argument instead.
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            value = arg.section(QLatin1Char('='), 1);
            arg = arg.section(QLatin1Char('='), 0, 0);
            hasValue = true;
        }
        // Accepted for any command without being in its list. Parsing goes on, so a wrong option
        // later on the line is still reported instead of the help.
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            options->help = true;
            continue;
        }
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            options->files << arg;
            continue;
        }
        // All that follows is taken as files, which lets a job's name begin with a dash.
        if (arg == QLatin1String("--")) {
            options->files << args.mid(i + 1);
            break;
        }
        // Checked before any value is taken, so "info --at 40,25" is reported as an unknown option
        // and not as a bad pair.
        if (!allowed.contains(arg)) {
            err(QStringLiteral("unknown option %1 (see --help)").arg(arg));
            return false;
        }
        if (arg == QLatin1String("--at") || arg == QLatin1String("--near")) {
            if (!hasValue) {
                if (i + 1 >= args.size()) {
                    err(QStringLiteral("%1 needs DX,DY (pixels right, up)").arg(arg));
                    return false;
                }
                // The next argument is taken whatever it starts with, so that negative offsets
                // such as "--at -3.5,0" work. Advancing i keeps it from being read again as an
                // option or a file.
                value = args[++i];
            }
            QPointF pair;
            if (!parsePair(value, &pair)) {
                err(QStringLiteral("%1 %2: not DX,DY (two numbers: pixels right, up)")
                        .arg(arg, value));
                return false;
            }
            (arg == QLatin1String("--at") ? options->at : options->near) = pair;
            continue;
        }
        // The options that take a value have left the loop's body above, so a value still here, as
        // in "--json=1", belongs to a plain switch.
        if (hasValue) {
            err(QStringLiteral("%1 takes no value").arg(arg));
            return false;
        }
        // Only allowed names get this far, so the chain needs no final branch. A new switch has to
        // be added both here and to its command's list in run().
        if (arg == QLatin1String("--json"))
            options->json = true;
        else if (arg == QLatin1String("--quiet"))
            options->quiet = true;
        else if (arg == QLatin1String("--align"))
            options->align = true;
        else if (arg == QLatin1String("--force"))
            options->force = true;
        else if (arg == QLatin1String("--dry-run"))
            options->dryRun = true;
    }
    return true;
}

int info(const Options &options)
{
    if (options.files.isEmpty()) {
        err(QStringLiteral("info needs a job (see korvath info --help)"));
        return failed;
    }
    CommandProgress progress(options.quiet);
    int status = done;
    bool first = true;
    for (const QString &path : options.files) {
        progress.step(QStringLiteral("reading %1 ...").arg(fileName(path)));
        try {
            const ZipFileReader reader(path);
            const JobInfo job = JobInfo::of(reader);
            progress.done();
            if (options.json) {
                out(QString::fromStdString(job.json().dump()));
            } else {
                if (!first)
                    out(QString());
                out(job.text());
            }
        } catch (const std::exception &error) {
            progress.done();
            // A job that cannot be read does not end the loop, and no later success resets the
            // status: with the second of three jobs broken, the other two are listed and the
            // result is 1.
            status = refused;
            const QString message = JobPair::errorText(error);
            // With --json the error goes to standard output as an object in the job's place, so a
            // reader still finds one line per job, in the order given.
            if (options.json)
                out(QString::fromStdString(JobInfo::Json {
                    { "file", path.toStdString() }, { "error", message.toStdString() } }
                                               .dump()));
            else
                err(message);
        }
        first = false;
    }
    return status;
}

// Both jobs opened as the window opens them, and the top placed.
struct Pair
{
    // These stay open for the whole command: the alignment and the fit check read their
    // composites, and register later writes through their readers.
    JobPair::Opened base, top;
    QPointF position; // the top's corner, as the window would hold it
    Registration::PixelChange change;
    Registration::StartPosition start; // what the write would give
    Registration::StartPosition baseStart;
};

// Opens and places; on failure says why and returns the exit status.
std::optional<int> openPair(
    const QString &command, const Options &options, CommandProgress &progress, Pair *pair)
{
    // Comparing the two negations is true when both --at and --align are given or when neither is,
    // so exactly one of them passes. An empty return from this function means go on; a status
    // means the message has been printed already.
    if (options.files.size() != 2 || (!options.at == !options.align)) {
        err(QStringLiteral("%1 needs BASE TOP and one of --at DX,DY or --align (see korvath "
                           "%1 --help)")
                .arg(command));
        return failed;
    }
    if (options.near && !options.align) {
        err(QStringLiteral("--near goes with --align"));
        return failed;
    }
    const QString &basePath = options.files[0], &topPath = options.files[1];
    // A base path that does not exist skips the comparison and is left to the opening below, whose
    // error names the real trouble.
    if (QFileInfo::exists(basePath) && JobPair::sameFile(basePath, topPath)) {
        err(JobPair::sameFileText(basePath).section(QLatin1Char('\n'), 0, 1)
            + QStringLiteral("\nNothing was written."));
        // For register this counts as a refused write, for check as wrong arguments, in line with
        // the exit statuses in their help.
        return command == QLatin1String("register") ? refused : failed;
    }
    try {
        progress.step(QStringLiteral("opening %1 ...").arg(fileName(basePath)));
        pair->base = JobPair::open(basePath, JobPair::Role::Base);
        progress.step(QStringLiteral("opening %1 ...").arg(fileName(topPath)));
        pair->top = JobPair::open(topPath, JobPair::Role::Top);
        progress.done();
    } catch (const std::exception &error) {
        progress.done();
        err(JobPair::errorText(error));
        return failed;
    }
    pair->baseStart = { pair->base.startValues.first, pair->base.startValues.second };
    const double topHeight = pair->top.composite.height();
    const double baseHeight = pair->base.composite.height();
    if (options.at) {
        // The offset counts upwards while image rows count downwards, so it has to be turned into
        // the top image's upper left corner; the conversion takes both image heights for this.
        pair->position
            = MoveTarget::fromOffset(options.at->x(), options.at->y(), topHeight, baseHeight)
                  .topPosition;
    } else {
        // Without --near the search starts with the top image's corner at the base image's origin.
        const QPointF near = options.near
            ? MoveTarget::fromOffset(options.near->x(), options.near->y(), topHeight, baseHeight)
                  .topPosition
            : QPointF(0, 0);
        progress.step(QStringLiteral("aligning ..."));
        // No radius is passed, so the search covers the default 64 pixels each way around near. A
        // match 100 pixels away is out of reach unless --near brings the start closer.
        const AutoAligner::Result result
            = AutoAligner::align(pair->base.composite, pair->top.composite, near);
        progress.done();
        if (!result.reliable()) {
            err(QStringLiteral("No reliable match found near here (confidence %1); nothing was "
                               "written")
                    .arg(result.confidence, 0, 'f', 2));
            // Returned before the position is set, so no caller goes on with a placement the
            // alignment was unsure of.
            return refused;
        }
        // Where the window's top image would hold it.
        pair->position = ViewGeometry::onPlacementGrid(result.position);
    }
    // Computed from the position after it has been put on the grid, so the reported offset, the
    // new start position and the fit check all rest on the same placement.
    pair->change = Registration::pixelChange(pair->position, topHeight, baseHeight);
    pair->start = Registration::newStartPosition(pair->baseStart, pair->change);
    return std::nullopt;
}

FitCheck::Report fitCheck(const Pair &pair, CommandProgress &progress)
{
    progress.step(QStringLiteral("checking the fit ..."));
    FitCheck::Report report
        = FitCheck::check(pair.base.composite, pair.top.composite, pair.position);
    progress.done();
    return report;
}

int check(const Options &options)
{
    CommandProgress progress(options.quiet);
    Pair pair;
    if (const std::optional<int> status
        = openPair(QStringLiteral("check"), options, progress, &pair))
        return *status;
    const FitCheck::Report report = fitCheck(pair, progress);
    const bool fits = FitCheck::fits(report.fit);
    if (options.json) {
        const FitCheck::Fit &fit = report.fit;
        // The measured translation has y growing downwards, so its sign is turned for "up": a
        // translation of (3, -2) is given as right 3, up 2. The offset in pixels.change already
        // counts upwards and is passed on as it is.
        JobInfo::Json json = {
            { "base", options.files[0].toStdString() },
            { "top", options.files[1].toStdString() },
            { "offsetPx",
                { { "right", pair.change.pixels_change_x },
                    { "up", pair.change.pixels_change_y } } },
            { "startPosition",
                { { "GroupAxis", pair.start.groupAxis }, { "PrintAxis", pair.start.printAxis } } },
            { "fits", fits },
            { "judged", fit.judged },
            { "verdict", report.verdict.toStdString() },
            { "translationPx",
                { { "right", fit.translation.x() }, { "up", -fit.translation.y() } } },
            { "rotationDeg", fit.rotationDeg },
            { "scalePpm", fit.scalePpm },
            { "rotationShiftPx", fit.rotationShiftPx },
            { "scaleShiftPx", fit.scaleShiftPx },
            { "worstResidualPx", fit.worstResidualPx },
            { "windowsUsed", fit.used },
        };
        out(QString::fromStdString(json.dump()));
    } else {
        out(StatusText::offsetText(pair.start, pair.change));
        out(QStringLiteral("Fit check: %1").arg(report.verdict));
        if (!report.details.isEmpty())
            out(report.details);
    }
    // The status follows the verdict in both output forms, so a script can test it without reading
    // the text.
    return fits ? done : refused;
}

// The question's table, in columns.
QString table(const std::vector<QStringList> &rows)
{
    std::vector<int> widths;
    for (const QStringList &row : rows)
        for (int c = 0; c < row.size(); ++c) {
            // Rows may differ in length, so columns are added as they turn up. One push is enough,
            // because c rises by one from 0 and the earlier columns exist by then.
            if (widths.size() <= static_cast<std::size_t>(c))
                widths.push_back(0);
            widths[c] = std::max(widths[c], static_cast<int>(row[c].size()));
        }
    QStringList lines;
    for (const QStringList &row : rows) {
        QString line;
        // Cells are padded to the widest in their column plus three spaces: with "ab" and "abcd"
        // in one column, both fill 7 characters. The last cell of a row is left unpadded, so lines
        // carry no trailing blanks.
        for (int c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 3) : row[c];
        lines << QStringLiteral("  ") + line;
    }
    return lines.join(QLatin1Char('\n'));
}

int registerPair(const Options &options)
{
    CommandProgress progress(options.quiet);
    Pair pair;
    if (const std::optional<int> status
        = openPair(QStringLiteral("register"), options, progress, &pair))
        return *status;
    ZipFileReader &base = *pair.base.reader;
    ZipFileReader &top = *pair.top.reader;

    // Everything the update needs is checked before anything is written.
    JobPair::Plan plan;
    // A plan that cannot be made is refused here whatever the options say: --force overrides the
    // doubts further down, not these checks.
    try {
        plan = JobPair::prepare(base, top, pair.baseStart, pair.change);
    } catch (const std::exception &error) {
        // The ending is cut off because the message below opens with the same words.
        const QString why
            = JobPair::errorText(error).remove(QStringLiteral("; nothing was written"));
        err(QStringLiteral("Nothing was written: %1").arg(why));
        return refused;
    }
    // The doubts the window has, the fit check's included: here it always runs.
    const FitCheck::Report report = fitCheck(pair, progress);
    // The top counts as moved when its corner is not at 0,0, and the fit verdict is handed over
    // only when the placement does not fit.
    const QStringList doubts = JobPair::doubts(plan, base, top, pair.position != QPointF(0, 0),
        FitCheck::fits(report.fit) ? QString() : report.verdict);
    const bool ask = !doubts.isEmpty() && !options.force;

    // Comes after the checks and before the write, so it returns the status a real run would get
    // as far as refusal goes. Together with --force the doubts are still listed, but the result is
    // 0.
    if (options.dryRun) {
        out(StatusText::offsetText(pair.start, pair.change));
        for (const QString &doubt : doubts)
            out(doubt);
        out(table(JobPair::questionRows(plan, base, top)));
        out(ask ? QStringLiteral("Nothing was written (--dry-run); the write would be refused "
                                 "without --force.")
                : QStringLiteral("Nothing was written (--dry-run)."));
        return ask ? refused : done;
    }
    if (ask) {
        QStringList lines { QStringLiteral("Nothing was written: Update SP would ask first.") };
        for (const QString &doubt : doubts)
            lines << doubt;
        lines << QStringLiteral("(--force writes anyway; --dry-run shows what it would write)");
        // Joined into one message, so that the program's name stands only before the first line.
        err(lines.join(QLatin1Char('\n')));
        return refused;
    }

    // Names the top because it is written first; later labels arrive through the second callback.
    progress.step(QStringLiteral("saving %1 ...").arg(fileName(top.get_file_path())));
    JobPair::Outcome outcome;
    try {
        outcome = JobPair::write(
            base, top, plan,
            [&progress](qint64 doneBytes, qint64 total) { progress.progress(doneBytes, total); },
            [&progress](const QString &label) {
                // Lowers the first letter to match the other progress lines: "Saving" becomes
                // "saving". It works on a copy, since the label is const.
                progress.step(QString(label).replace(0, 1, label.left(1).toLower()));
            });
    } catch (const std::exception &error) {
        // The message is kept in the outcome instead of leaving the function, so the progress is
        // still ended and the notices are still collected.
        outcome.error = JobPair::errorText(error);
    }
    progress.done();
    // Taken before the outcome is looked at, so the notices reach the user after a failed write as
    // well as after a good one.
    const QString notices = JobPair::takeNotices(base, top);
    if (!outcome.succeeded()) {
        // The top may be on the disk already when the base fails, so the text is built from the
        // outcome and both readers instead of claiming that nothing was written.
        err(JobPair::failureText(outcome, base, top)
            + (notices.isEmpty() ? QString() : QStringLiteral("\n\n") + notices));
        return failed;
    }
    out(JobPair::reportText(plan));
    out(JobPair::changesText(plan, base, top));
    // Sent to standard error, which leaves standard output with just the report and the changes.
    if (!notices.isEmpty())
        err(notices);
    return done;
}

int demo(const Options &options, const CommandLine::DemoWriter &writer)
{
    if (options.files.size() > 1) {
        err(QStringLiteral("demo takes one folder (see korvath demo --help)"));
        return failed;
    }
    const QDir dir(options.files.isEmpty() ? QStringLiteral("demo") : options.files[0]);
    const QString base = dir.filePath(QStringLiteral("base.zorud"));
    const QString top = dir.filePath(QStringLiteral("top.zorud"));
    // Both names are checked before anything is made, so one existing job is enough to stop the
    // whole pair.
    for (const QString &path : { base, top })
        if (QFileInfo::exists(path)) {
            err(QStringLiteral("%1 is there already; nothing was written").arg(path));
            return refused;
        }
    // Succeeds too when the folder is there already, and makes missing parent folders.
    if (!QDir().mkpath(dir.path())) {
        err(QStringLiteral("%1: cannot make the folder; nothing was written").arg(dir.path()));
        return failed;
    }
    // Written aside, then renamed: a demo job is whole or not there. A
    // rename never replaces a file that came meanwhile.
    const QString baseTemp = dir.filePath(QStringLiteral(".base.zorud.part"));
    const QString topTemp = dir.filePath(QStringLiteral(".top.zorud.part"));
    try {
        writer(baseTemp, topTemp);
    } catch (const std::exception &error) {
        // Either file may be half written or not there at all; removing a missing file merely
        // returns false.
        QFile::remove(baseTemp);
        QFile::remove(topTemp);
        // Both texts go into a single arg() call, so a "%2" that happens to be in the folder's
        // name is not taken for a placeholder.
        err(QStringLiteral("%1: %2; nothing was written")
                .arg(dir.path(), QString::fromLocal8Bit(error.what())));
        return failed;
    }
    if (!QFile::rename(baseTemp, base) || !QFile::rename(topTemp, top)) {
        QFile::remove(baseTemp);
        QFile::remove(topTemp);
        err(QStringLiteral("%1: cannot put the demo jobs in place").arg(dir.path()));
        return failed;
    }
    out(QStringLiteral("Demo jobs: %1 and %2 (the top fits 40 px right, 25 px up of the base)")
            .arg(base, top));
    return done;
}

} // namespace

bool CommandLine::isCommand(const QString &argument)
{
    // This list and the branches in run() have to name the same commands: one missing there would
    // be accepted here and then answered with "no command".
    return argument == QLatin1String("info") || argument == QLatin1String("check")
        || argument == QLatin1String("register") || argument == QLatin1String("demo");
}

int CommandLine::run(const QStringList &arguments, const DemoWriter &demoWriter)
{
    // value() gives an empty string for an empty list, where indexing would be out of range; such
    // a call ends in the "no command" message.
    const QString command = arguments.value(0);
    const QStringList args = arguments.mid(1);
    Options options;
    QStringList allowed { QStringLiteral("--quiet") };
    const char *help = nullptr;
    if (command == QLatin1String("info")) {
        allowed << QStringLiteral("--json");
        help = infoHelp;
    } else if (command == QLatin1String("check")) {
        allowed << QStringLiteral("--json") << QStringLiteral("--at") << QStringLiteral("--align")
                << QStringLiteral("--near");
        help = checkHelp;
    } else if (command == QLatin1String("register")) {
        allowed << QStringLiteral("--at") << QStringLiteral("--align") << QStringLiteral("--near")
                << QStringLiteral("--force") << QStringLiteral("--dry-run");
        help = registerHelp;
    } else if (command == QLatin1String("demo")) {
        help = demoHelp;
    } else {
        err(QStringLiteral("no command %1 (see korvath --help)").arg(command));
        return failed;
    }
    if (!parse(args, allowed, &options))
        return failed;
    // Looked at before the command runs, so "korvath check --help" works without naming any jobs.
    if (options.help) {
        out(QString::fromUtf8(help));
        return done;
    }
    try {
        if (command == QLatin1String("info"))
            return info(options);
        if (command == QLatin1String("check"))
            return check(options);
        if (command == QLatin1String("register"))
            return registerPair(options);
        // Unknown names were turned away above, so demo is the one command left.
        return demo(options, demoWriter);
    } catch (const std::bad_alloc &) {
        err(QStringLiteral("not enough memory; nothing more was written"));
        return failed;
    } catch (const std::exception &error) {
        err(JobPair::errorText(error));
        return failed;
    }
}

QString CommandLine::overview()
{
    // Repeats the usage lines of the help texts in short, so a changed option has to be changed in
    // both. Unlike those texts it ends with its own line break.
    return QStringLiteral(
        "Without a window (no display needed; each command has --help):\n"
        "  korvath info [--json] JOB...\n"
        "      each job's start position, layers, height, Z starts, images and entries\n"
        "  korvath check BASE TOP (--at DX,DY | --align [--near DX,DY]) [--json]\n"
        "      the fit check (C) of that placement\n"
        "  korvath register BASE TOP (--at DX,DY | --align [--near DX,DY])\n"
        "                  [--force] [--dry-run]\n"
        "      Update SP as the window does it\n"
        "  korvath demo [DIR]\n"
        "      the demo pair, DIR/base.zorud and DIR/top.zorud (DIR: demo)\n"
        "  DX,DY: the top's offset in pixels right and up of the base, as the status\n"
        "  line says it; --quiet: no progress on standard error.\n");
}

QString CommandLine::noDisplayText()
{
    // Carries the program's name itself because the text is returned to the caller and does not
    // pass through err().
    return QStringLiteral("korvath: the window needs a graphical session, and there is no "
                          "display; the commands info, check, register and demo work without "
                          "one (korvath --help)");
}
