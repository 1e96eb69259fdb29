// End to end: the real korvath in a real X server (Xvfb), driven by real
// keyboard and mouse input (xdotool), its archives read back by Python.
#include <QtTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>

namespace {

QString run(const QString &program, const QStringList &args, const QString &display,
    int *exitCode = nullptr)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(env);
    process.start(program, args);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void windowOpensAndCloses();
    void alignWithMouseAndUpdate();
    void alignDemoJobsWithKeyboard();
    void jobsFromTheCommandLine();
    void badJobFromTheCommandLine();
    void refusedBeforeAnyWrite_data();
    void refusedBeforeAnyWrite();
    void registeredPairAsksAndCloseAsks();
    void misfitAsksKeysStayAndCorrectionsWrite();
    void steadyWindowAndVisibleState();

private:
    QString xdotool(const QStringList &args)
    {
        return run(QStringLiteral("xdotool"), args, m_display);
    }
    // The visible windows of korvath whose title matches (all when empty).
    QStringList windows(const QString &title = QString());
    QString waitForWindow(const QString &title, int timeoutMs = 20000);
    QString waitForNewWindow(const QStringList &known, int timeoutMs = 20000);
    void closeWindow(const QString &window);
    void key(const QString &keys);
    void typeInto(const QString &window, const QString &text);
    void startKorvath(const QStringList &args = { QStringLiteral("--some-unknown-option") });
    void loadThroughDialog(const QString &shortcut, const QString &path);
    // A base and top job from the generator, the top's first layer fitting
    // the base at offset ("x,y"), with 12 um layers.
    void makePair(const QString &base, const QString &top, const QString &offset, int layers,
        const QStringList &more = QStringList());
    // Ctrl+S in the main window, then the report is read and closed.
    void updateAndCloseReport(bool writeAnyway = false);
    int stopKorvath();
    // The window as it shows on the screen, or a part of it.
    QImage screenshot(const QString &window, QRect part = QRect());
    QString python(const QString &script, const QStringList &args);
    // The view's rows in a screenshot of the main window: the first and
    // last row whose pixel at x is dark (the view's background or a job
    // image's black), below the button row and above the status area.
    QPair<int, int> viewRows(const QImage &shot, int x);
    QString title() { return xdotool({ QStringLiteral("getwindowname"), m_main }); }

    QProcess m_xvfb;
    QString m_display;
    QProcess *m_korvath = nullptr;
    QString m_main;
    QTemporaryDir m_dir;
};

void TestEndToEnd::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QFAIL("Xvfb and xdotool are needed (./test.sh installs them)");
    // -displayfd: the server picks a free display and tells us its number.
    // -noreset: without it the server resets whenever its last client goes,
    // as when one test's program has closed and the next one's is starting,
    // and refuses connections meanwhile (on a busy machine, long enough to
    // fail a start).
    m_xvfb.start(QStringLiteral("Xvfb"),
        { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
            QStringLiteral("0"), QStringLiteral("1600x1200x24"), QStringLiteral("-nolisten"),
            QStringLiteral("tcp"), QStringLiteral("-noreset") });
    QVERIFY(m_xvfb.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.canReadLine(), 20000);
    m_display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.readLine()).trimmed();
}

void TestEndToEnd::cleanupTestCase()
{
    m_xvfb.terminate();
    m_xvfb.waitForFinished(5000);
}

void TestEndToEnd::init()
{
    // The command-line tests start the program themselves.
    if (!QByteArray(QTest::currentTestFunction()).contains("CommandLine"))
        startKorvath();
}

void TestEndToEnd::cleanup()
{
    if (m_korvath) {
        m_korvath->kill();
        m_korvath->waitForFinished(5000);
        delete m_korvath;
        m_korvath = nullptr;
    }
}

QStringList TestEndToEnd::windows(const QString &title)
{
    if (!m_korvath)
        return {};
    QStringList args { QStringLiteral("search"), QStringLiteral("--onlyvisible"),
        QStringLiteral("--pid"), QString::number(m_korvath->processId()) };
    // Both conditions: xdotool's default is either.
    if (!title.isEmpty())
        args << QStringLiteral("--all") << QStringLiteral("--name") << title;
    const QString out = xdotool(args);
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString TestEndToEnd::waitForWindow(const QString &title, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const QStringList found = windows(title);
        if (!found.isEmpty())
            return found.first();
        QTest::qWait(100);
    }
    return QString();
}

QString TestEndToEnd::waitForNewWindow(const QStringList &known, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        for (const QString &w : windows())
            if (!known.contains(w)
                && !run(
                    QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), w }, m_display)
                        .isEmpty())
                return w;
        QTest::qWait(100);
    }
    return QString();
}

void TestEndToEnd::closeWindow(const QString &window)
{
    // What a window manager's close button sends: WM_DELETE_WINDOW.
    Display *display = XOpenDisplay(m_display.toLatin1().constData());
    QVERIFY(display);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.toULong();
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // A window already gone is this test's failure, said with what became
    // of the program, not Xlib's end of the test's process.
    static int refused = 0;
    refused = 0;
    const auto previous = XSetErrorHandler([](Display *, XErrorEvent *) {
        ++refused;
        return 0;
    });
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    if (refused && m_korvath) {
        m_korvath->waitForFinished(2000);
        QFAIL(qPrintable(QStringLiteral("window %1 is gone; korvath %2, exit status %3, code %4")
                             .arg(window)
                             .arg(m_korvath->state() == QProcess::Running ? "runs" : "ended")
                             .arg(m_korvath->exitStatus() == QProcess::CrashExit ? "crash" : "normal")
                             .arg(m_korvath->exitCode())));
    }
    QVERIFY2(!refused, qPrintable(QStringLiteral("window %1 is gone").arg(window)));
}

// keys: one or more key names separated by spaces, pressed in turn.
void TestEndToEnd::key(const QString &keys)
{
    xdotool(QStringList { QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30") }
        + keys.split(QLatin1Char(' '), Qt::SkipEmptyParts));
}

void TestEndToEnd::typeInto(const QString &window, const QString &text)
{
    // A dialog that has just been mapped may not take keys yet: type again
    // until it has taken the path and closed.
    QTest::qWait(1500);
    for (int attempt = 0; attempt < 4 && windows().contains(window); ++attempt) {
        xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), window });
        QTest::qWait(700);
        // Click into the file name field, as an operator would.
        const QString geometry = xdotool({ QStringLiteral("getwindowgeometry"), window });
        const QRegularExpressionMatch m
            = QRegularExpression(QStringLiteral("Position: (\\d+),(\\d+).*Geometry: (\\d+)x(\\d+)"),
                QRegularExpression::DotMatchesEverythingOption)
                  .match(geometry);
        if (m.hasMatch()) {
            const int x = m.captured(1).toInt() + m.captured(3).toInt() / 2;
            const int y = m.captured(2).toInt() + m.captured(4).toInt() - 55;
            xdotool({ QStringLiteral("mousemove"), QString::number(x), QString::number(y) });
            xdotool({ QStringLiteral("click"), QStringLiteral("1") });
            QTest::qWait(300);
        }
        key(QStringLiteral("ctrl+a"));
        // From the second attempt on, the keys go to the window itself.
        QStringList typeArgs { QStringLiteral("type"), QStringLiteral("--delay"),
            QStringLiteral("10") };
        if (attempt > 0)
            typeArgs << QStringLiteral("--window") << window;
        xdotool(typeArgs + QStringList { text });
        QTest::qWait(300);
        // The first Return may only take the completer's suggestion.
        for (int i = 0; i < 2 && windows().contains(window); ++i) {
            if (attempt > 0)
                xdotool({ QStringLiteral("key"), QStringLiteral("--window"), window,
                    QStringLiteral("Return") });
            else
                key(QStringLiteral("Return"));
            QTest::qWait(700);
        }
    }
}

void TestEndToEnd::makePair(const QString &base, const QString &top, const QString &offset,
    int layers, const QStringList &more)
{
    int code = 0;
    run(QStringLiteral(JOBGEN_BINARY),
        QStringList { QStringLiteral("--pair"), base, top, QStringLiteral("--offset"), offset,
            QStringLiteral("--layers"), QString::number(layers), QStringLiteral("--size"),
            QStringLiteral("1400x1100"), QStringLiteral("--thickness"), QStringLiteral("12") }
            + more,
        m_display, &code);
    QCOMPARE(code, 0);
}

void TestEndToEnd::updateAndCloseReport(bool writeAnyway)
{
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_main });
    key(QStringLiteral("ctrl+s"));
    if (writeAnyway) {
        // The question before a write that looks wrong: Alt+W writes.
        const QString question = waitForWindow(QStringLiteral("^Update SP: write anyway\\?$"));
        QVERIFY2(!question.isEmpty(), "no question before the write");
        xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), question });
        key(QStringLiteral("alt+w"));
    }
    const QString report = waitForWindow(QStringLiteral("^Update SP$"));
    QVERIFY2(!report.isEmpty(), "no report");
    QTest::qWait(500); // mapped; let it take input
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), report });
    key(QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(!windows().contains(report), 10000);
}

void TestEndToEnd::loadThroughDialog(const QString &shortcut, const QString &path)
{
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_main });
    const QStringList known = windows();
    key(shortcut);
    const QString dialog = waitForNewWindow(known);
    QVERIFY2(!dialog.isEmpty(), qPrintable(QStringLiteral("no file dialog after ") + shortcut));
    typeInto(dialog, path);
    QTRY_VERIFY_WITH_TIMEOUT(!windows().contains(dialog), 20000);
    QTest::qWait(1000);
}

void TestEndToEnd::startKorvath(const QStringList &args)
{
    m_korvath = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_korvath->setProcessEnvironment(env);
    m_korvath->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // An unknown argument is ignored; the working directory is not the
    // program's (the icon must still be found).
    m_korvath->setWorkingDirectory(m_dir.path());
    m_korvath->start(QStringLiteral(KORVATH_BINARY), args);
    QVERIFY(m_korvath->waitForStarted());
    m_main = waitForWindow(QStringLiteral("^Korvath - align your ZivevOzad"));
    QVERIFY2(!m_main.isEmpty(), "the main window did not show");
    QTest::qWait(500);
}

int TestEndToEnd::stopKorvath()
{
    closeWindow(m_main);
    if (QTest::currentTestFailed())
        return -3;
    if (!m_korvath->waitForFinished(15000))
        return -1;
    const int code = m_korvath->exitStatus() == QProcess::NormalExit ? m_korvath->exitCode() : -2;
    delete m_korvath;
    m_korvath = nullptr;
    return code;
}

QImage TestEndToEnd::screenshot(const QString &window, QRect part)
{
    Display *display = XOpenDisplay(m_display.toLatin1().constData());
    if (!display)
        return QImage();
    XWindowAttributes attributes;
    QImage image;
    if (XGetWindowAttributes(display, window.toULong(), &attributes)) {
        if (part.isNull())
            part = QRect(0, 0, attributes.width, attributes.height);
        XImage *x = XGetImage(display, window.toULong(), part.x(), part.y(),
            static_cast<unsigned>(part.width()), static_cast<unsigned>(part.height()), AllPlanes,
            ZPixmap);
        if (x) {
            image = QImage(part.size(), QImage::Format_RGB32);
            for (int y = 0; y < part.height(); ++y)
                for (int xx = 0; xx < part.width(); ++xx)
                    image.setPixel(xx, y, static_cast<QRgb>(XGetPixel(x, xx, y)) | 0xFF000000u);
            XDestroyImage(x);
        }
    }
    XCloseDisplay(display);
    return image;
}

QString TestEndToEnd::python(const QString &script, const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral("python3"), QStringList { QStringLiteral("-c"), script } + args);
    process.waitForFinished(30000);
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

void TestEndToEnd::windowOpensAndCloses()
{
    const QString geometry = xdotool({ QStringLiteral("getwindowgeometry"), m_main });
    QVERIFY2(geometry.contains(QLatin1String("Position: 500,300")), qPrintable(geometry));
    QVERIFY2(geometry.contains(QLatin1String("Geometry: 800x600")), qPrintable(geometry));
    QCOMPARE(stopKorvath(), 0);
}

static const char readBack[] = R"PY(
import json, sys, zipfile
for p in sys.argv[1:]:
    d = json.loads(zipfile.ZipFile(p).read('pcbj.info'))
    print(repr(d['PositionInMM']['GroupAxis']), repr(d['PositionInMM']['PrintAxis']),
          ' '.join(repr(l.get('LayerStartPosZInUM')) for l in d['Layers']))
)PY";

void TestEndToEnd::alignWithMouseAndUpdate()
{
    const QString base = m_dir.filePath(QStringLiteral("base.zorud"));
    const QString top = m_dir.filePath(QStringLiteral("top.zorud"));
    makePair(base, top, QStringLiteral("0,0"), 3);
    if (QTest::currentTestFailed())
        return;

    // Both jobs through their shortcuts and the real file dialogs, the top
    // job first (either order is allowed).
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("100"), QStringLiteral("100") });
    loadThroughDialog(QStringLiteral("ctrl+t"), top);
    loadThroughDialog(QStringLiteral("ctrl+o"), base);

    // Drag the top image by (120, 60) screen pixels with the left button.
    const int startX = 900, startY = 620;
    xdotool({ QStringLiteral("mousemove"), QString::number(startX), QString::number(startY) });
    QTest::qWait(200);
    xdotool({ QStringLiteral("mousedown"), QStringLiteral("1") });
    for (int i = 1; i <= 12; ++i) {
        xdotool({ QStringLiteral("mousemove"), QString::number(startX + 10 * i),
            QString::number(startY + 5 * i) });
        QTest::qWait(30);
    }
    xdotool({ QStringLiteral("mouseup"), QStringLiteral("1") });
    QTest::qWait(300);

    updateAndCloseReport();
    if (QTest::currentTestFailed())
        return;

    const QStringList lines
        = python(QString::fromLatin1(readBack), { top, base }).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    const QStringList topValues = lines[0].split(QLatin1Char(' '));
    const double group = topValues[0].toDouble(), print = topValues[1].toDouble();
    // The fitted scale: the 1400 x 1100 image (stretched 36 / 35.25 tall) in
    // the view, about 789 x 489 screen pixels (between the button row and
    // the status line); the drag in image pixels is
    // the screen drag divided by it.
    const double scale = std::min(789.0 / 1400, 489.0 / (1100 * 1.0212765957446808));
    const double dx = (group - 7.25) / 0.03525;
    const double dy = -(print - 12.5) / 0.036;
    QVERIFY2(std::abs(dx - 120 / scale) < 0.04 * 120 / scale, qPrintable(lines[0]));
    QVERIFY2(
        std::abs(dy - 60 / (scale * 1.0212765957446808)) < 0.04 * 60 / scale, qPrintable(lines[0]));
    QCOMPARE(topValues.mid(2),
        QStringList({ QStringLiteral("36"), QStringLiteral("48"), QStringLiteral("60") }));
    QCOMPARE(lines[1].split(QLatin1Char(' ')).mid(0, 2), topValues.mid(0, 2));
    QCOMPARE(stopKorvath(), 0);
}

void TestEndToEnd::alignDemoJobsWithKeyboard()
{
    // The demo pair: the top fits the base when laid at (40, -25).
    const QString base = m_dir.filePath(QStringLiteral("demo-base.zorud"));
    const QString top = m_dir.filePath(QStringLiteral("demo-top.zorud"));
    makePair(
        base, top, QStringLiteral("40,-25"), 4, { QStringLiteral("--seed"), QStringLiteral("7") });
    if (QTest::currentTestFailed())
        return;
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("100"), QStringLiteral("100") });
    loadThroughDialog(QStringLiteral("ctrl+o"), base);
    loadThroughDialog(QStringLiteral("ctrl+t"), top);

    // Keyboard only: 40 right, 25 up, with a step too far down undone and a
    // step left undone and redone and undone again on the way, then B to
    // blink and D for the difference look and back, then "Update SP". (The
    // top image is selected when it is loaded; a click on it selects it
    // again.)
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("900"), QStringLiteral("620") });
    xdotool({ QStringLiteral("click"), QStringLiteral("1") });
    QTest::qWait(300);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_main });
    key(QStringLiteral("shift+Right shift+Right Down ctrl+z shift+Right shift+Right shift+Up "
                       "shift+Up Up Up Up Left ctrl+z ctrl+y ctrl+z Up Up b d d b"));
    QTest::qWait(500);

    // The whole window at its default size, the status line included, for
    // a look; its right margin is clear of text on every line, so nothing
    // runs past the window's edge.
    const QImage shot = screenshot(m_main);
    QCOMPARE(shot.size(), QSize(800, 600));
    const QString shotPath = qEnvironmentVariable("KORVATH_BUILD_DIR", m_dir.path())
        + QStringLiteral("/endtoend-800x600.png");
    QVERIFY(shot.save(shotPath));
    const QRgb margin = shot.pixel(799, 599);
    for (int y = 560; y < 600; ++y)
        for (int x = 796; x < 800; ++x)
            QVERIFY2(shot.pixel(x, y) == margin, qPrintable(shotPath));

    updateAndCloseReport();
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(python(QString::fromLatin1(readBack), { top, base }),
        QStringLiteral("8.66 13.4 48 60 72 84\n8.66 13.4 0 12 24 36"));
    QCOMPARE(stopKorvath(), 0);
}

void TestEndToEnd::jobsFromTheCommandLine()
{
    // As a file manager starts it: two paths, and an option of Qt's.
    const QString base = m_dir.filePath(QStringLiteral("cli-base.zorud"));
    const QString top = m_dir.filePath(QStringLiteral("cli-top.zorud"));
    makePair(base, top, QStringLiteral("0,0"), 2);
    if (QTest::currentTestFailed())
        return;
    // A third job is not loaded (the status line names it) and not written.
    const QString third = m_dir.filePath(QStringLiteral("cli-third.zorud"));
    QVERIFY(QFile::copy(base, third));
    const QByteArray thirdBytes = [&] {
        QFile file(third);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    startKorvath({ base, QStringLiteral("-style"), QStringLiteral("fusion"), top, third });
    if (QTest::currentTestFailed())
        return;
    QTest::qWait(1500);
    // Both are loaded: "Update SP" writes both, once told to write a top
    // that was not moved.
    updateAndCloseReport(true);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(python(QString::fromLatin1(readBack), { top, base }),
        QStringLiteral("7.25 12.5 24 36\n7.25 12.5 0 12"));
    QFile thirdAfter(third);
    QVERIFY(thirdAfter.open(QIODevice::ReadOnly));
    QVERIFY(thirdAfter.readAll() == thirdBytes);
    QCOMPARE(stopKorvath(), 0);
}

void TestEndToEnd::badJobFromTheCommandLine()
{
    const QString missing = m_dir.filePath(QStringLiteral("no-such-job.zorud"));
    startKorvath({ missing });
    if (QTest::currentTestFailed())
        return;
    const QString message = waitForWindow(QStringLiteral("^Cannot load the base job$"));
    QVERIFY2(!message.isEmpty(), "no message about the missing job");
    // The window stays beside the message (cleanup ends the program).
    QTest::qWait(1000);
    QVERIFY(windows().contains(m_main));
    QVERIFY(windows().contains(message));
    QVERIFY(m_korvath->state() == QProcess::Running);
}

namespace {

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void TestEndToEnd::refusedBeforeAnyWrite_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("write-protected top") << "protected top";
    QTest::newRow("base deleted after loading") << "deleted base";
}

void TestEndToEnd::refusedBeforeAnyWrite()
{
    QFETCH(QString, fault);
    const QString base = m_dir.filePath(QStringLiteral("refused-base.zorud"));
    const QString top = m_dir.filePath(QStringLiteral("refused-top.zorud"));
    makePair(base, top, QStringLiteral("0,0"), 2);
    if (QTest::currentTestFailed())
        return;
    cleanup();
    startKorvath({ base, top });
    if (QTest::currentTestFailed())
        return;
    QTest::qWait(1500);
    if (fault == QLatin1String("protected top"))
        QVERIFY(QFile::setPermissions(top, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    else
        QVERIFY(QFile::remove(base));
    const QByteArray baseBytes = bytesOf(base);
    const QByteArray topBytes = bytesOf(top);
    // Moved one pixel, then Update SP: refused, neither job touched.
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_main });
    key(QStringLiteral("Right ctrl+s"));
    const QString message = waitForWindow(QStringLiteral("^Update SP cannot write$"));
    QVERIFY2(!message.isEmpty(), "no message");
    QVERIFY(windows(QStringLiteral("^Update SP$")).isEmpty());
    QCOMPARE(bytesOf(base), baseBytes);
    QCOMPARE(bytesOf(top), topBytes);
    QVERIFY(!QFileInfo::exists(top + QStringLiteral(".temp")));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral(".temp")));
    QFile::setPermissions(top, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
}

void TestEndToEnd::registeredPairAsksAndCloseAsks()
{
    // The demo pair registered once, as an operator would.
    const QString base = m_dir.filePath(QStringLiteral("again-base.zorud"));
    const QString top = m_dir.filePath(QStringLiteral("again-top.zorud"));
    makePair(
        base, top, QStringLiteral("40,-25"), 4, { QStringLiteral("--seed"), QStringLiteral("7") });
    if (QTest::currentTestFailed())
        return;
    const QString moves = QStringLiteral(
        "shift+Right shift+Right shift+Right shift+Right shift+Up shift+Up Up Up Up Up Up");
    cleanup();
    startKorvath({ base, top });
    QTest::qWait(1500);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_main });
    key(moves);
    updateAndCloseReport();
    if (QTest::currentTestFailed())
        return;
    // Written: the window closes without a question.
    QCOMPARE(stopKorvath(), 0);

    // Loaded again and moved the same: the offset would be added twice, so
    // Update SP asks; Return is Cancel and writes nothing.
    startKorvath({ base, top });
    QTest::qWait(1500);
    const QByteArray baseBytes = bytesOf(base);
    const QByteArray topBytes = bytesOf(top);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_main });
    key(moves + QStringLiteral(" ctrl+s"));
    const QString question = waitForWindow(QStringLiteral("^Update SP: write anyway\\?$"));
    QVERIFY2(!question.isEmpty(), "no question for a registered pair");
    QTest::qWait(500);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), question });
    key(QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(!windows().contains(question), 10000);
    QVERIFY(windows(QStringLiteral("^Update SP$")).isEmpty());
    QCOMPARE(bytesOf(base), baseBytes);
    QCOMPARE(bytesOf(top), topBytes);

    // Closing with that placement unwritten asks; Esc keeps the window,
    // Alt+D discards and quits.
    closeWindow(m_main);
    QString discard = waitForWindow(QStringLiteral("^Discard the placement\\?$"));
    QVERIFY2(!discard.isEmpty(), "no question on closing");
    QTest::qWait(500);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), discard });
    key(QStringLiteral("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!windows().contains(discard), 10000);
    QTest::qWait(500);
    QVERIFY(windows().contains(m_main));
    QVERIFY(m_korvath->state() == QProcess::Running);
    closeWindow(m_main);
    discard = waitForWindow(QStringLiteral("^Discard the placement\\?$"));
    QVERIFY2(!discard.isEmpty(), "no question on closing again");
    QTest::qWait(500);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), discard });
    key(QStringLiteral("alt+d"));
    QVERIFY(m_korvath->waitForFinished(15000));
    QCOMPARE(m_korvath->exitCode(), 0);
    QCOMPARE(bytesOf(base), baseBytes);
    QCOMPARE(bytesOf(top), topBytes);
}

// The top 11 px off: the fit check's verdict makes Update SP ask. After
// the question, the overview of keys and the report, the keys come back to
// the window by themselves (there is no window manager here). The button
// clicked writes once; Space held afterwards presses nothing. The title's
// mark goes with the write, and a correction right after it is written at
// once.
void TestEndToEnd::misfitAsksKeysStayAndCorrectionsWrite()
{
    const QString base = m_dir.filePath(QStringLiteral("misfit-base.zorud"));
    const QString top = m_dir.filePath(QStringLiteral("misfit-top.zorud"));
    makePair(
        base, top, QStringLiteral("40,-25"), 4, { QStringLiteral("--seed"), QStringLiteral("7") });
    if (QTest::currentTestFailed())
        return;
    cleanup();
    startKorvath({ base, top });
    QTest::qWait(1500);
    const QByteArray baseBytes = bytesOf(base);
    const QByteArray topBytes = bytesOf(top);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_main });
    // 51 right, 25 up: 11 px right of the fit. C checks, Ctrl+S asks.
    key(QStringLiteral("shift+Right shift+Right shift+Right shift+Right shift+Right Right "
                       "shift+Up shift+Up Up Up Up Up Up c"));
    // The check runs on a worker thread (slowly in a sanitizer build): its
    // panel, a dark strip between the view and the status area, shows once
    // it is done.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QImage shot = screenshot(m_main);
            return !shot.isNull() && shot.pixel(770, 525) == qRgb(20, 20, 20);
        }(),
        60000);
    QVERIFY2(title().endsWith(QLatin1Char('*')), qPrintable(title()));
    key(QStringLiteral("ctrl+s"));
    const QString question = waitForWindow(QStringLiteral("^Update SP: write anyway\\?$"));
    QVERIFY2(!question.isEmpty(), "no question for a placement the fit check said is off");
    QTest::qWait(500);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), question });
    key(QStringLiteral("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!windows().contains(question), 10000);
    QCOMPARE(bytesOf(base), baseBytes);
    QCOMPARE(bytesOf(top), topBytes);

    // No focus given by hand from here on: F1 reaches the window.
    QTest::qWait(500);
    key(QStringLiteral("F1"));
    const QString help = waitForWindow(QStringLiteral("^Keys and mouse$"), 5000);
    QVERIFY2(!help.isEmpty(), "F1 did not reach the window after the question");
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), help });
    key(QStringLiteral("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!windows().contains(help), 10000);
    QTest::qWait(500);
    key(QStringLiteral("shift+Left Left")); // to the fit, 40 right

    // The button clicked: written at once.
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("--window"), m_main,
        QStringLiteral("493"), QStringLiteral("23") });
    xdotool({ QStringLiteral("click"), QStringLiteral("1") });
    QString report = waitForWindow(QStringLiteral("^Update SP$"));
    QVERIFY2(!report.isEmpty(), "no report after a click on Update SP");
    QTest::qWait(500);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), report });
    key(QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(!windows().contains(report), 10000);
    QCOMPARE(
        python(QString::fromLatin1(readBack), { top }), QStringLiteral("8.66 13.4 48 60 72 84"));
    QTRY_VERIFY_WITH_TIMEOUT(!title().endsWith(QLatin1Char('*')), 5000);
    const QByteArray written = bytesOf(top);

    // A nudge marks the title again; Space held presses no button.
    QTest::qWait(500);
    key(QStringLiteral("Right"));
    QTRY_VERIFY_WITH_TIMEOUT(title().endsWith(QLatin1Char('*')), 5000);
    xdotool({ QStringLiteral("keydown"), QStringLiteral("space") });
    QTest::qWait(600);
    xdotool({ QStringLiteral("keyup"), QStringLiteral("space") });
    key(QStringLiteral("Return"));
    QTest::qWait(1500);
    QVERIFY(windows(QStringLiteral("^Update SP")).isEmpty());
    QCOMPARE(bytesOf(top), written);

    // The correction: written at once, no question.
    key(QStringLiteral("ctrl+s"));
    report = waitForWindow(QStringLiteral("^Update SP"));
    QVERIFY2(!report.isEmpty(), "no report for the correction");
    QCOMPARE(run(QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), report }, m_display),
        QStringLiteral("Update SP"));
    QTest::qWait(500);
    xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), report });
    key(QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(!windows().contains(report), 10000);
    QCOMPARE(python(QString::fromLatin1(readBack), { top, base }),
        QStringLiteral("8.69525 13.4 48 60 72 84\n8.69525 13.4 0 12 24 36"));
    QTRY_VERIFY_WITH_TIMEOUT(!title().endsWith(QLatin1Char('*')), 5000);
    QCOMPARE(stopKorvath(), 0);
}

QPair<int, int> TestEndToEnd::viewRows(const QImage &shot, int x)
{
    const auto dark = [&](int y) { return qGray(shot.pixel(x, y)) < 100; };
    int top = 0;
    while (top < shot.height() && !dark(top))
        ++top;
    int bottom = shot.height() - 1;
    while (bottom > top && !dark(bottom))
        --bottom;
    return { top, bottom };
}

// The window stays steady and says what it holds: the view keeps its rows
// when the top job, with a long name, is loaded; the title names both jobs
// and marks a placement not written; the arrows move the top after a click
// on the background; a click with a little jitter does not move it; and B
// held through its auto-repeat keeps the top hidden throughout.
void TestEndToEnd::steadyWindowAndVisibleState()
{
    const QString base = m_dir.filePath(
        QStringLiteral("base-job-with-a-rather-long-name-for-the-status-area-2026-12-25.zorud"));
    const QString top = m_dir.filePath(
        QStringLiteral("top-job-with-a-rather-long-name-for-the-status-area-2026-12-25.zorud"));
    makePair(base, top, QStringLiteral("0,0"), 2);
    if (QTest::currentTestFailed())
        return;
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("100"), QStringLiteral("100") });
    loadThroughDialog(QStringLiteral("ctrl+o"), base);
    const QPair<int, int> before = viewRows(screenshot(m_main), 780);
    QVERIFY2(before.second - before.first > 400,
        qPrintable(QStringLiteral("%1..%2").arg(before.first).arg(before.second)));
    loadThroughDialog(QStringLiteral("ctrl+t"), top);
    QCOMPARE(viewRows(screenshot(m_main), 780), before);
    QVERIFY2(title().startsWith(QLatin1String("Korvath - align your ZivevOzad: base-job-with-a-")),
        qPrintable(title()));
    QVERIFY2(title().contains(QLatin1String(" + top-job-with-")), qPrintable(title()));
    QVERIFY2(!title().endsWith(QLatin1Char('*')), qPrintable(title()));

    // A click on the dark background beside the image, then Right: the
    // top moves, and the title marks it; Left brings it back.
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("520"), QStringLiteral("600") });
    xdotool({ QStringLiteral("click"), QStringLiteral("1") });
    QTest::qWait(300);
    key(QStringLiteral("Right"));
    QTRY_VERIFY2_WITH_TIMEOUT(title().endsWith(QLatin1Char('*')), qPrintable(title()), 5000);
    key(QStringLiteral("Left"));
    QTRY_VERIFY2_WITH_TIMEOUT(!title().endsWith(QLatin1Char('*')), qPrintable(title()), 5000);

    // A click on the top with two pixels of jitter leaves it in place.
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("900"), QStringLiteral("560") });
    xdotool({ QStringLiteral("mousedown"), QStringLiteral("1") });
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("901"), QStringLiteral("561") });
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("902"), QStringLiteral("560") });
    xdotool({ QStringLiteral("mouseup"), QStringLiteral("1") });
    QTest::qWait(300);
    QVERIFY2(!title().endsWith(QLatin1Char('*')), qPrintable(title()));

    // B held for two and a half seconds, through the keyboard's auto-repeat:
    // never a picture with the top shown, sampled every few milliseconds.
    const QRect patch(300, (before.first + before.second) / 2 - 40, 200, 80);
    const QImage shown = screenshot(m_main, patch);
    xdotool({ QStringLiteral("keydown"), QStringLiteral("b") });
    QTRY_VERIFY_WITH_TIMEOUT(screenshot(m_main, patch) != shown, 5000);
    QTest::qWait(100); // drawn whole
    const QImage hidden = screenshot(m_main, patch);
    QVERIFY(shown != hidden);
    int flashes = 0, samples = 0;
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 2500) {
        flashes += screenshot(m_main, patch) != hidden;
        ++samples;
    }
    xdotool({ QStringLiteral("keyup"), QStringLiteral("b") });
    QVERIFY2(
        flashes == 0, qPrintable(QStringLiteral("%1 of %2 samples").arg(flashes).arg(samples)));
    QTRY_VERIFY_WITH_TIMEOUT(screenshot(m_main, patch) == shown, 5000);
    QCOMPARE(stopKorvath(), 0);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
