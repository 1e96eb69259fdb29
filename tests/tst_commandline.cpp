// The commands without a window, run as the real program without a display:
// info, check, register and demo, each on its paths (done, refused, error),
// the progress they give, and what the program says without a display.
#include "commandprogress.h"
#include "jobgenerator.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

namespace {

// Runs the built program as a child process and judges it by its exit status, its two output
// streams and the bytes of the job files. Before each test, and each row of a data test, init()
// makes a new temporary folder and fills it, using the program's own demo command, so a broken
// demo fails the whole suite. The korvath() helper does each run and hands back a Run, with
// progress lines already taken out of the error text. Only the progress test works without a child
// process, driving CommandProgress directly on a temporary stream.
struct Run
{
    // Stays -1 when the program could not be started, ran out of time or crashed, so it matches
    // none of the expected 0, 1 and 2.
    int status = -1;
    QString out, err;
};

// The program as a script on a machine without a display runs it.
Run korvath(const QStringList &args, const QString &folder, const QMap<QString, QString> &env = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child would otherwise inherit the display of the machine running the tests. The removal
    // comes before the caller's values go in, so a DISPLAY passed in env survives.
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(name));
    for (auto i = env.begin(); i != env.end(); ++i)
        environment.insert(i.key(), i.value());
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral(KORVATH_BINARY), args);
    Run run;
    // Also false when the program could not be started. The result then has empty texts and status
    // -1, and a process still running is killed as QProcess goes out of scope.
    if (!process.waitForFinished(120000))
        return run;
    // The exit code means something only after a normal exit, so a crash is reported as -1.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    // Progress comes when a step takes longer than a second (in the
    // sanitizer build, often): not what these tests look at.
    run.err
        = QString::fromUtf8(process.readAllStandardError())
              .remove(QRegularExpression(QStringLiteral("^korvath: [^\\n]* \\.\\.\\.( \\d+ %)?\\n"),
                  QRegularExpression::MultilineOption));
    // What is left in err are the real messages. A line like "korvath: saving top.zorud ... 40 %"
    // is gone, while "korvath: bad.zorud: " with its reason stays, because only lines ending in
    // the three dots, with or without a percentage, are removed.
    return run;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void commands_data();
    void commands();
    void infoAsJson();
    void checkAsJson();
    void registerWritesOnlyWhatItSays();
    void demoNeverOverwrites();
    void progressAfterASecond();
    void withoutADisplay_data();
    void withoutADisplay();

private:
    // Full path for the test's own file access. The program is given bare names instead, which it
    // resolves against its working directory, the same folder.
    QString path(const QString &name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCommandLine::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir and with it the folder and files
    // of the test before, so nothing one row writes reaches the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The demo pair (the top fits 40 px right, 25 px up), a job that cannot
    // be read, and a top whose second layer has no thickness: it opens and
    // shows, but cannot be updated.
    const Run demo = korvath({ QStringLiteral("demo"), QStringLiteral(".") }, m_dir->path());
    QVERIFY2(demo.status == 0, qPrintable(demo.err));
    QFile bad(path(QStringLiteral("bad.zorud")));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("not a zip archive");
    bad.close();
    QImage image(60, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    // Three layers of two images, named sep0_0.png, sep1_0.png and so on to sep1_2.png, all the
    // same plain white picture. With no detail in it, this job also serves as the top for which no
    // match can be found.
    std::vector<JobGenerator::Entry> images;
    for (int layer = 0; layer < 3; ++layer)
        for (int k = 0; k < 2; ++k)
            images.push_back({ QStringLiteral("sep%1_%2.png").arg(k).arg(layer).toUtf8(),
                TestSupport::png(image) });
    QByteArray info = TestSupport::simpleInfo(
        { 11, 11, 11 }, QStringLiteral("{\"GroupAxis\": 0, \"PrintAxis\": 0}"));
    // The searched text has to match what simpleInfo() writes to the letter. If that format
    // changes, the replacement silently does nothing and nothick.zorud becomes a job with all its
    // thicknesses.
    info.replace(
        "\"sep0_1.png\", \"LayerThicknessUM\": 11", "\"sep0_1.png\", \"LayerThicknessUM\": null");
    TestSupport::writeJob(path(QStringLiteral("nothick.zorud")), info, images);
}

void TestCommandLine::commands_data()
{
    // The arguments, the exit status, what standard output and standard
    // error hold, and whether the jobs stay as they were.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<bool>("unchanged");
    // Splits the arguments at single spaces, so no argument in the table can contain one. Rows
    // leave out the last parameter unless the command is meant to write.
    const auto row = [](const char *name, const QString &args, int status, const char *out,
                         const char *err, bool unchanged = true) {
        QTest::newRow(name) << args.split(QLatin1Char(' ')) << status << QString::fromUtf8(out)
                            << QString::fromUtf8(err) << unchanged;
    };
    // Four layers of 12 µm give the height of 48 µm, the value that later turns up as the new Z
    // start of the top's first layer.
    row("info", QStringLiteral("info base.zorud top.zorud"), 0,
        "base.zorud\n  start position   GroupAxis 7.25 mm, PrintAxis 12.5 mm\n"
        "  layers           4, 48 µm high\n  Z starts (µm)    0, 12, 24, 36\n",
        "");
    row("info of a job that cannot be read lists the others",
        QStringLiteral("info bad.zorud top.zorud"), 1,
        "top.zorud\n  start position   GroupAxis 0 mm", "korvath: bad.zorud: ");
    row("info without a job", QStringLiteral("info"), 2, "", "info needs a job");
    // The new position is the base's start plus the offset times the size of a pixel: 7.25 + 40 x
    // 0.03525 = 8.66 mm and 12.5 + 25 x 0.036 = 13.4 mm.
    row("check: fits", QStringLiteral("check base.zorud top.zorud --at 40,25"), 0,
        "top 40.00 px right, 25.00 px up of the base -> GroupAxis 8.66 mm, PrintAxis 13.4 mm\n"
        "Fit check: fits everywhere within 0.3 px\n",
        "");
    // The pair fits at 40 px right, so 51 is 11 too far. The row also covers the form of the
    // option with an equals sign.
    row("check: 11 px off", QStringLiteral("check base.zorud top.zorud --at=51,25"), 1,
        "Fit check: off by 11.01 px right, 0.00 px up: a translation fixes it (A aligns)", "");
    // The search starts 5 px away from the true place in both directions and has to find its own
    // way to it.
    row("check after the alignment",
        QStringLiteral("check base.zorud top.zorud --align --near 35,20"), 0,
        "Fit check: fits everywhere", "");
    row("check: no match near here", QStringLiteral("check base.zorud nothick.zorud --align"), 1,
        "", "No reliable match found near here");
    // An unreadable job ends check with 2, while info, which can still list the other jobs, ends
    // with 1.
    row("check of a job that cannot be read", QStringLiteral("check bad.zorud top.zorud --at 1,1"),
        2, "", "korvath: bad.zorud: ");
    row("check without a placement", QStringLiteral("check base.zorud top.zorud"), 2, "",
        "one of --at DX,DY or --align");
    row("check with both placements", QStringLiteral("check base.zorud top.zorud --at 1,2 --align"),
        2, "", "one of --at DX,DY or --align");
    row("check with a bad offset", QStringLiteral("check base.zorud top.zorud --at 40"), 2, "",
        "--at 40: not DX,DY");
    row("check with an unknown option",
        QStringLiteral("check base.zorud top.zorud --at 1,1 --force"), 2, "",
        "unknown option --force");
    // The top's Z starts move up by the base's height, 0 -> 48 µm, and the base keeps its own. The
    // files must stay as they were although the run ends with 0.
    row("register: a dry run", QStringLiteral("register base.zorud top.zorud --at 40,25 --dry-run"),
        0,
        "  job               GroupAxis         PrintAxis         Z start of layer 1\n"
        "  top top.zorud     0 -> 8.66 mm      0 -> 13.4 mm      0 -> 48 µm\n"
        "  base base.zorud   7.25 -> 8.66 mm   12.5 -> 13.4 mm   not written\n"
        "Nothing was written (--dry-run).",
        "");
    row("register: not moved", QStringLiteral("register base.zorud top.zorud --at 0,0"), 1, "",
        "Nothing was written: Update SP would ask first.\n"
        "The top was not moved since it was loaded or last written.");
    row("register: does not fit", QStringLiteral("register base.zorud top.zorud --at 51,25"), 1, "",
        "The fit check for this placement says: off by 11.01 px right");
    // The doubt is part of the dry run's report, so it is expected on standard output with nothing
    // on standard error, yet the status is 1 as for the refused write.
    row("register: a doubtful dry run",
        QStringLiteral("register base.zorud top.zorud --at 51,25 --dry-run"), 1,
        "the write would be refused without --force", "");
    // The same sum with 51 px: 7.25 + 51 x 0.03525 = 9.04775 mm. With unchanged false, both job
    // files must differ afterwards.
    row("register: forced", QStringLiteral("register base.zorud top.zorud --at 51,25 --force"), 0,
        "Top job top.zorud: GroupAxis 0 -> 9.04775 mm", "", false);
    // Each layer is raised by the same 48 µm, so layer 4 goes from 36 to 84.
    row("register", QStringLiteral("register base.zorud top.zorud --at 40,25"), 0,
        "Updating start position to (8.66, 13.4) based on a pixel change of (40.0, 25.0) and set "
        "the Z start position to 48 \n"
        "Top job top.zorud: GroupAxis 0 -> 8.66 mm, PrintAxis 0 -> 13.4 mm\n"
        "    Z starts: layer 1: 0 -> 48 µm, layer 4: 36 -> 84 µm\n"
        "Base job base.zorud: GroupAxis 7.25 -> 8.66 mm, PrintAxis 12.5 -> 13.4 mm\n",
        "", false);
    // The second name is spelled differently, so comparing the two arguments as text would not
    // notice that they are one file.
    row("register: the same file twice",
        QStringLiteral("register base.zorud ./base.zorud --at 1,1"), 1, "",
        "The base job and the top job are the same file");
    // This top can be opened, so the refusal ends with 1. The unreadable one in the next row ends
    // with 2.
    row("register: a job that cannot be updated",
        QStringLiteral("register base.zorud nothick.zorud --at 1,1"), 1, "",
        "Nothing was written: ");
    row("register: a job that cannot be read",
        QStringLiteral("register base.zorud bad.zorud --at 1,1"), 2, "", "korvath: bad.zorud: ");
    row("help of a command", QStringLiteral("register --help"), 0,
        "Usage: korvath register BASE.zorud TOP.zorud", "");
    row("the program's help names the commands", QStringLiteral("--help"), 0,
        "  korvath register BASE TOP (--at DX,DY | --align [--near DX,DY])", "");
}

void TestCommandLine::commands()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(bool, unchanged);
    // Taken before the run, as the reference for the comparison at the end.
    const QByteArray base = TestSupport::fileBytes(path(QStringLiteral("base.zorud")));
    const QByteArray top = TestSupport::fileBytes(path(QStringLiteral("top.zorud")));
    const Run run = korvath(args, m_dir->path());
    // The two texts go in with one arg() call, so a percent sign and digit in the program's output
    // is not taken for a placeholder.
    const QString said
        = QStringLiteral("exit %1\n--- out:\n%2--- err:\n%3").arg(run.status).arg(run.out, run.err);
    QVERIFY2(run.status == status, qPrintable(said));
    // An empty expected text is contained in everything, so a row with "" here does not look at
    // standard output.
    QVERIFY2(run.out.contains(out), qPrintable(said));
    // Stricter than for standard output: an empty expected text means that nothing may be said,
    // progress lines aside.
    QVERIFY2(err.isEmpty() ? run.err.isEmpty() : run.err.contains(err), qPrintable(said));
    // Compares the outcome of the comparison with the flag, so a row that expects a write fails if
    // either file is still the same.
    QCOMPARE(TestSupport::fileBytes(path(QStringLiteral("base.zorud"))) == base, unchanged);
    QCOMPARE(TestSupport::fileBytes(path(QStringLiteral("top.zorud"))) == top, unchanged);
}

void TestCommandLine::infoAsJson()
{
    const Run run = korvath({ QStringLiteral("info"), QStringLiteral("--json"),
                                QStringLiteral("top.zorud"), QStringLiteral("bad.zorud") },
        m_dir->path());
    QCOMPARE(run.status, 1);
    // One JSON object to a line, in the order of the arguments. The job that cannot be read gets
    // its own line with an error instead of ending the list.
    const QStringList lines = run.out.trimmed().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    const QJsonObject top = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    QCOMPARE(top[QStringLiteral("layers")].toInt(), 4);
    QCOMPARE(top[QStringLiteral("heightUM")].toInt(), 48);
    QCOMPARE(
        top[QStringLiteral("zStartsUM")].toVariant().toList(), (QVariantList { 0, 12, 24, 36 }));
    QCOMPARE(top[QStringLiteral("shownLayers")].toArray().size(), 2);
    QCOMPARE(top[QStringLiteral("entries")]
                 .toArray()
                 .first()
                 .toObject()[QStringLiteral("method")]
                 .toString(),
        QStringLiteral("deflate"));
    const QJsonObject bad = QJsonDocument::fromJson(lines[1].toUtf8()).object();
    QCOMPARE(bad[QStringLiteral("file")].toString(), QStringLiteral("bad.zorud"));
    QVERIFY(bad[QStringLiteral("error")].toString().startsWith(QLatin1String("bad.zorud: ")));
}

void TestCommandLine::checkAsJson()
{
    const Run run = korvath(
        { QStringLiteral("check"), QStringLiteral("base.zorud"), QStringLiteral("top.zorud"),
            QStringLiteral("--at"), QStringLiteral("51,25"), QStringLiteral("--json") },
        m_dir->path());
    QCOMPARE(run.status, 1);
    const QJsonObject json = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QCOMPARE(json[QStringLiteral("fits")].toBool(), false);
    QCOMPARE(json[QStringLiteral("judged")].toBool(), true);
    // The translation is the move that would mend the placement, hence the minus: from 51 px back
    // to 40 is -11. The offset below is simply the one given with --at.
    QVERIFY(std::abs(
                json[QStringLiteral("translationPx")].toObject()[QStringLiteral("right")].toDouble()
                + 11)
        < 0.1);
    QCOMPARE(json[QStringLiteral("offsetPx")].toObject()[QStringLiteral("up")].toDouble(), 25.0);
    QVERIFY(json[QStringLiteral("verdict")].toString().startsWith(QLatin1String("off by 11.01")));
}

// A registered pair: the second run doubts it, refuses and writes nothing;
// --force writes it again, the same values.
void TestCommandLine::registerWritesOnlyWhatItSays()
{
    const QStringList args { QStringLiteral("register"), QStringLiteral("base.zorud"),
        QStringLiteral("top.zorud"), QStringLiteral("--at"), QStringLiteral("40,25") };
    QCOMPARE(korvath(args, m_dir->path()).status, 0);
    // Read after the first run, so the comparison below is against the registered files, not the
    // demo's.
    const QByteArray base = TestSupport::fileBytes(path(QStringLiteral("base.zorud")));
    const QByteArray top = TestSupport::fileBytes(path(QStringLiteral("top.zorud")));
    const Run again = korvath(args, m_dir->path());
    QCOMPARE(again.status, 1);
    QVERIFY2(again.err.contains(QLatin1String("The pair looks registered already")),
        qPrintable(again.err));
    QCOMPARE(TestSupport::fileBytes(path(QStringLiteral("base.zorud"))), base);
    QCOMPARE(TestSupport::fileBytes(path(QStringLiteral("top.zorud"))), top);
    // Reads the values back through the program itself. The starts 0, 12, 24, 36 have gone up by
    // 48 once; a second write on top would show here as 96 and more.
    const Run info
        = korvath({ QStringLiteral("info"), QStringLiteral("top.zorud") }, m_dir->path());
    QVERIFY2(info.out.contains(QLatin1String("GroupAxis 8.66 mm, PrintAxis 13.4 mm")),
        qPrintable(info.out));
    QVERIFY2(info.out.contains(QString::fromUtf8("Z starts (µm)    48, 60, 72, 84")),
        qPrintable(info.out));
}

void TestCommandLine::demoNeverOverwrites()
{
    const Run made = korvath({ QStringLiteral("demo"), QStringLiteral("d") }, m_dir->path());
    QCOMPARE(made.status, 0);
    QVERIFY(made.out.contains(QLatin1String("d/base.zorud and d/top.zorud")));
    // The same pair as the one made before (at another time).
    QCOMPARE(TestSupport::withoutTimes(path(QStringLiteral("d/top.zorud"))),
        TestSupport::withoutTimes(path(QStringLiteral("top.zorud"))));
    // Puts a foreign file in place of the base and leaves the top from the first demo, so both
    // names are taken when the command runs again.
    QFile::remove(path(QStringLiteral("d/base.zorud")));
    QFile mine(path(QStringLiteral("d/base.zorud")));
    QVERIFY(mine.open(QIODevice::WriteOnly));
    mine.write("mine");
    mine.close();
    const Run again = korvath({ QStringLiteral("demo"), QStringLiteral("d") }, m_dir->path());
    QCOMPARE(again.status, 1);
    QVERIFY(again.err.contains(QLatin1String("is there already; nothing was written")));
    QCOMPARE(TestSupport::fileBytes(path(QStringLiteral("d/base.zorud"))), QByteArray("mine"));
    // Only the two jobs may be there. Hidden files are counted as well, so a leftover with a
    // leading dot would be noticed.
    QCOMPARE(QDir(path(QStringLiteral("d"))).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// A step that takes longer than a second is said, at most a line a second;
// a quick one is not; quiet says nothing.
void TestCommandLine::progressAfterASecond()
{
    for (const bool quiet : { false, true }) {
        std::FILE *stream = std::tmpfile();
        QVERIFY(stream);
        {
            // Lives in its own block so that it is destroyed, and can write nothing more, before
            // the stream is rewound and read.
            CommandProgress progress(quiet, stream);
            progress.step(QStringLiteral("quick ..."));
            progress.done();
            progress.step(QStringLiteral("saving top.zorud ..."));
            progress.progress(40, 100);
            // Longer than one second but shorter than two, so exactly one line is due. Unlike a
            // plain sleep, qWait() keeps handling events meanwhile.
            QTest::qWait(1600);
            progress.done();
        }
        std::rewind(stream);
        char buffer[256] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, stream);
        std::fclose(stream);
        // An exact comparison: a line for the quick step, a second line for the slow one or a
        // missing percentage would each fail it.
        QCOMPARE(QString::fromUtf8(buffer, static_cast<int>(n)),
            quiet ? QString() : QStringLiteral("korvath: saving top.zorud ... 40 %\n"));
    }
}

void TestCommandLine::withoutADisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("display");
    QTest::newRow("no jobs") << QStringList() << QString();
    QTest::newRow("with jobs") << QStringList { QStringLiteral("base.zorud"),
        QStringLiteral("top.zorud") }
                               << QString();
    // Here DISPLAY is set but leads nowhere, and the program has to answer as if it were not set.
    // An empty string in this column leaves the variable out.
    QTest::newRow("a display that is not there") << QStringList() << QStringLiteral(":97");
}

void TestCommandLine::withoutADisplay()
{
    QFETCH(QStringList, args);
    QFETCH(QString, display);
    QMap<QString, QString> env;
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    const Run run = korvath(args, m_dir->path(), env);
    QCOMPARE(run.status, 2);
    QCOMPARE(run.out, QString());
    // One line, naming the commands that need no display.
    QCOMPARE(run.err,
        QStringLiteral("korvath: the window needs a graphical session, and there is no display; "
                       "the commands info, check, register and demo work without one (korvath "
                       "--help)\n"));
}

// Creates a QCoreApplication, so the test program itself needs no display either.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
