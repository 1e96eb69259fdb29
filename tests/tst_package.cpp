// The Debian package: built from this build with cpack, its contents, its
// computed dependencies, and the desktop entry and AppStream metadata as
// their validators see them; the program's --help and --version.
#include <QtTest>

namespace {

// A default Result, with code -1 and no text, stands for a program that gave no usable exit code,
// so a test that expects code 0 fails on it.
struct Result
{
    int code = -1;
    QString out;
};

// Runs a program to its end and hands back its exit code with what it printed. The wait blocks for
// at most four minutes (240000 ms), which leaves time for slow steps such as cpack and lintian.
Result run(const QString &program, const QStringList &args, const QString &directory = QString())
{
    QProcess process;
    if (!directory.isEmpty())
        process.setWorkingDirectory(directory);
    // Standard error goes into the same text as standard output, so a failing check can show the
    // tool's own messages.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // False on a timeout and also when the program could not be started; both give the default
    // Result.
    if (!process.waitForFinished(240000))
        return {};
    // exitCode() means something only after a normal exit, so a crash is turned into -1.
    return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromLocal8Bit(process.readAll()) };
}

// Only looks the program up in PATH; nothing is started.
bool have(const char *program)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

} // namespace

// Qt Test runs each private slot as a test of its own, in the order declared. They share no
// fields, so one can be run alone by name.
class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void helpAndVersion();
    void desktopEntryAndMetadata();
    void debianPackage();
    void runScriptSaysWhatItDoes();
};

void TestPackage::helpAndVersion()
{
    // No display is needed for either.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    // With a platform such as offscreen left set here, the program could start its user interface
    // without a display, and the test would prove nothing.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    for (const QString &option : { QStringLiteral("--help"), QStringLiteral("-h") }) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KORVATH_BINARY), { option });
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(process.readAllStandardOutput().startsWith(
            "Usage: korvath [BASE.zorud [TOP.zorud]]\n"));
    }
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KORVATH_BINARY), { QStringLiteral("--version") });
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    // The whole output is compared, byte for byte. KORVATH_VERSION has to be a string literal, as
    // it is joined to its neighbours at compile time: "1.2" gives "korvath 1.2\n".
    QCOMPARE(process.readAllStandardOutput(), QByteArray("korvath " KORVATH_VERSION "\n"));
}

void TestPackage::desktopEntryAndMetadata()
{
    if (!have("desktop-file-validate") || !have("appstreamcli"))
        QFAIL("desktop-file-validate and appstreamcli are needed (./test.sh installs them)");
    const Result desktop
        = run(QStringLiteral("desktop-file-validate"), { QStringLiteral(DESKTOP_FILE) });
    // Empty output is required besides code 0, so a mere warning fails the test too.
    QVERIFY2(desktop.code == 0 && desktop.out.trimmed().isEmpty(), qPrintable(desktop.out));
    const Result appstream = run(QStringLiteral("appstreamcli"),
        { QStringLiteral("validate"), QStringLiteral("--no-net"), QStringLiteral(METAINFO_FILE) });
    QVERIFY2(appstream.code == 0, qPrintable(appstream.out));
    // The type the desktop entry declares is the one the package defines.
    QFile entry(QStringLiteral(DESKTOP_FILE));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    // The line breaks on both sides pin the whole line: a second type after the semicolon would
    // fail.
    QVERIFY(text.contains("\nMimeType=application/x-zorud;\n"));
    QVERIFY(text.contains("\nExec=korvath %F\n"));
}

void TestPackage::debianPackage()
{
    if (!have("dpkg-deb"))
        QSKIP("not a Debian system: no dpkg-deb");
    // Removed with the package and the unpacked tree when the function returns, also when a failed
    // check returns early.
    QTemporaryDir dir;
    const Result built = run(QStringLiteral(CPACK_BINARY),
        { QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
            QStringLiteral(CPACK_CONFIG), QStringLiteral("-B"), dir.path() });
    QVERIFY2(built.code == 0, qPrintable(built.out));
    const QStringList debs = QDir(dir.path()).entryList({ QStringLiteral("korvath_*.deb") });
    // A failed comparison leaves the function, so debs[0] below is reached only when it exists.
    QCOMPARE(debs.size(), 1);
    const QString deb = dir.filePath(debs[0]);
    QVERIFY2(
        debs[0].startsWith(QStringLiteral("korvath_" KORVATH_VERSION "_")), qPrintable(debs[0]));

    // The listing has one entry per line with the path last. The line break appended to each path
    // below therefore rules out longer names that merely begin alike.
    const Result contents = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-c"), deb });
    QCOMPARE(contents.code, 0);
    for (const char *path :
        { "./usr/bin/korvath", "./usr/share/icons/hicolor/256x256/apps/korvath.png",
            "./usr/share/icons/hicolor/48x48/apps/korvath.png",
            "./usr/share/applications/korvath.desktop", "./usr/share/mime/packages/korvath.xml",
            "./usr/share/metainfo/org.korvath.korvath.metainfo.xml",
            "./usr/share/man/man1/korvath.1.gz", "./usr/share/korvath/logo.png",
            "./usr/share/doc/korvath/copyright", "./usr/share/doc/korvath/changelog.gz",
            "./usr/share/bash-completion/completions/korvath" })
        QVERIFY2(contents.out.contains(QLatin1String(path) + QLatin1Char('\n')),
            qPrintable(
                QStringLiteral("%1 missing from\n%2").arg(QLatin1String(path), contents.out)));

    // Nothing but the program in the folder of commands.
    const QStringList inBin = contents.out.split(QLatin1Char('\n'))
                                  .filter(QRegularExpression(QStringLiteral("\\./usr/bin/.+$")));
    // The pattern wants at least one character after the slash, so the entry of the folder itself
    // is not counted.
    QCOMPARE(inBin.size(), 1);
    QVERIFY2(inBin[0].endsWith(QLatin1String("./usr/bin/korvath")), qPrintable(inBin[0]));

    // Dependencies read off the binary, not written by hand.
    const Result depends
        = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-f"), deb, QStringLiteral("Depends") });
    QCOMPARE(depends.code, 0);
    // Names are looked for as parts of the text, so version conditions and longer names pass:
    // "libzip4t64" satisfies "libzip4".
    for (const char *library : { "libqt5widgets5", "libzip4", "libspng0", "libdeflate0", "libc6" })
        QVERIFY2(depends.out.contains(QLatin1String(library)), qPrintable(depends.out));
    for (const char *extra : { "shared-mime-info", "desktop-file-utils" })
        QVERIFY2(!depends.out.contains(QLatin1String(extra)), qPrintable(depends.out));

    // Debian's own checks: no error and no warning, and the binary hardened.
    if (!have("lintian"))
        QFAIL("lintian is needed (./test.sh installs it)");
    const Result lintian = run(QStringLiteral("lintian"),
        { QStringLiteral("--pedantic"), QStringLiteral("--display-info"), deb });
    QStringList complaints;
    // Info and pedantic lines are let through unless they speak of hardening: "I: korvath:
    // hardening-no-bindnow" is a complaint, and is printed only because of --display-info.
    for (const QString &line : lintian.out.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("E: ")) || line.startsWith(QLatin1String("W: "))
            || line.contains(QLatin1String("hardening-")))
            complaints << line;
    QVERIFY2(complaints.isEmpty(), qPrintable(lintian.out));
    // Needed besides the empty list: had lintian timed out, its output would be empty and hold no
    // complaints, but the code would be -1.
    QVERIFY2(lintian.code == 0, qPrintable(lintian.out));

    // The 48-pixel icon is made from the logo.
    const QString unpacked = dir.filePath(QStringLiteral("root"));
    QCOMPARE(run(QStringLiteral("dpkg-deb"), { QStringLiteral("-x"), deb, unpacked }).code, 0);
    // An icon that is missing or unreadable loads as a null image of size 0 x 0, so the size check
    // catches that as well.
    const QImage icon(unpacked + QStringLiteral("/usr/share/icons/hicolor/48x48/apps/korvath.png"));
    QCOMPARE(icon.size(), QSize(48, 48));
    const QString mime = unpacked + QStringLiteral("/usr/share/mime/packages/korvath.xml");
    QFile file(mime);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray xml = file.readAll();
    // The same type name that desktopEntryAndMetadata() wants in the desktop entry; change both
    // together.
    QVERIFY(xml.contains("<mime-type type=\"application/x-zorud\">"));
    QVERIFY(xml.contains("<sub-class-of type=\"application/zip\"/>"));
    QVERIFY(xml.contains("<glob pattern=\"*.zorud\"/>"));
}

// run.sh says what it does before each slow step; here, on this build,
// with everything installed and built, it builds (quickly) and starts the
// program, which answers --version.
void TestPackage::runScriptSaysWhatItDoes()
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The expected output below names the same BUILD_DIR, so the script has to take its build
    // folder from this variable.
    env.insert(QStringLiteral("KORVATH_RUN_BUILD"), QStringLiteral(BUILD_DIR));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(SOURCE_DIR "/run.sh"), { QStringLiteral("--version") });
    QVERIFY(process.waitForFinished(240000));
    QString out = QString::fromLocal8Bit(process.readAll());
    QVERIFY2(process.exitCode() == 0, qPrintable(out));
    // The first run in a checkout makes the demo jobs too.
    out.remove(QRegularExpression(QStringLiteral("^Demo jobs: demo/base.zorud and demo/top.zorud "
                                                 "[^\\n]*\\n"),
        QRegularExpression::MultilineOption));
    // With the optional demo line cut out, exactly these three lines must remain, in this order;
    // the last is the program's own answer.
    QCOMPARE(out,
        QStringLiteral("run.sh: building (quick when nothing changed) ...\n"
                       "run.sh: starting " BUILD_DIR "/korvath\n"
                       "korvath " KORVATH_VERSION "\n"));
}

// No GUI application is created, so these tests run without a display; QImage works without one.
QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
