#include "archivesaver.h"
#include "commandline.h"
#include "imageviewer.h"
#include "jobgenerator.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char helpText[] = "Usage: korvath [BASE.zorud [TOP.zorud]]\n"
                        "       korvath COMMAND [ARGUMENTS]\n"
                        "Align one print job on top of another and update its start position.\n"
                        "\n"
                        "The window (it needs a graphical session):\n"
                        "  BASE.zorud   loaded as the base job (the one printed first)\n"
                        "  TOP.zorud    loaded as the top job, laid over the base\n"
                        "  -h, --help     show this text\n"
                        "  -v, --version  show the version\n"
                        "  Other arguments that begin with a dash are Qt's (for example -style).\n"
                        "\n";

const char helpEnd[] = "\nSee korvath(1) for the keys and the numbers it writes.\n";

// The demo pair: the top's first layer fits the base's shown layer laid 40
// pixels right and 25 up of it.
void writeDemo(const QString &base, const QString &top)
{
    JobGenerator::Options options;
    options.layers = 4;
    options.width = 1400;
    options.height = 1100;
    options.groupAxis = 7.25;
    options.printAxis = 12.5;
    options.thicknessUM = 12;
    options.seed = 7;
    JobGenerator::writePair(base, top, options, QPointF(40, -25));
}

// Whether the window could open: a display to show it on, or a platform
// asked for by name.
bool displayAvailable()
{
    const auto set = [](const char *name) {
        const char *value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// While the window's toolkit starts, its messages wait: a platform that
// cannot start (a display named but not reachable) is said in one line of
// our words, not the toolkit's; otherwise they follow once it has started.
QStringList *startupMessagesHeld = nullptr;

void holdStartupMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(CommandLine::noDisplayText()));
        std::_Exit(2);
    }
    if (startupMessagesHeld)
        *startupMessagesHeld << message;
}

} // namespace

int main(int argc, char *argv[])
{
    // A command runs without the window's toolkit.
    if (argc > 1 && CommandLine::isCommand(QString::fromLocal8Bit(argv[1]))) {
        ArchiveSaver::nameLocalTimeZone();
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationVersion(QStringLiteral(KORVATH_VERSION));
        return CommandLine::run(QCoreApplication::arguments().mid(1), writeDemo);
    }
    // Answered before the toolkit starts, so they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(helpText, stdout);
            std::fputs(qPrintable(CommandLine::overview()), stdout);
            std::fputs(helpEnd, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("korvath %s\n", KORVATH_VERSION);
            return 0;
        }
    }
    if (!displayAvailable()) {
        std::fprintf(stderr, "%s\n", qPrintable(CommandLine::noDisplayText()));
        return 2;
    }
    ArchiveSaver::nameLocalTimeZone();
    QStringList held;
    startupMessagesHeld = &held;
    const QtMessageHandler previous = qInstallMessageHandler(holdStartupMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    startupMessagesHeld = nullptr;
    for (const QString &message : held)
        std::fprintf(stderr, "%s\n", qPrintable(message));
    QApplication::setApplicationVersion(QStringLiteral(KORVATH_VERSION));
    ImageViewer window;
    window.setGeometry(500, 300, 800, 600);
    window.setWindowTitle(ImageViewer::windowTitleText);
    // "logo.png" in the application folder: beside the program in a build,
    // ../share/korvath when installed; the copy compiled into the program
    // serves when that file is missing. No icon is not an error.
    const QDir folder(QCoreApplication::applicationDirPath());
    QPixmap logo;
    for (const QString &candidate : { folder.filePath(QStringLiteral("logo.png")),
             folder.filePath(QStringLiteral("../share/korvath/logo.png")),
             QStringLiteral(":/logo.png") })
        if (logo.load(candidate))
            break;
    if (!logo.isNull())
        window.setWindowIcon(QIcon(logo));
    window.show();

    // Job files named on the command line (what is left once Qt took its
    // own options), loaded as through the dialogs once the window shows.
    QStringList jobs;
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 1; i < arguments.size(); ++i)
        if (!arguments[i].startsWith(QLatin1Char('-')))
            jobs << arguments[i];
    if (!jobs.isEmpty())
        QTimer::singleShot(0, &window, [&window, jobs] {
            window.loadBaseJob(jobs[0]);
            if (jobs.size() > 1)
                window.loadTopJob(jobs[1]);
            window.noteIgnoredJobs(jobs.mid(2));
        });
    for (int i = 2; i < jobs.size(); ++i)
        std::fprintf(stderr, "korvath: ignored %s: only a base and a top job are loaded\n",
            qPrintable(jobs[i]));
    return app.exec();
}
