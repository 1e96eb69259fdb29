#include "archivesaver.h"
#include "imageviewer.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

const char helpText[] = "Usage: korvath [BASE.zorud [TOP.zorud]]\n"
                        "Align one print job on top of another and update its start position.\n"
                        "\n"
                        "  BASE.zorud   loaded as the base job (the one printed first)\n"
                        "  TOP.zorud    loaded as the top job, laid over the base\n"
                        "  -h, --help     show this text\n"
                        "  -v, --version  show the version\n"
                        "\n"
                        "Other arguments that begin with a dash are Qt's (for example -style).\n"
                        "See korvath(1) for the keys and the numbers it writes.\n";

} // namespace

int main(int argc, char *argv[])
{
    // Answered before the toolkit starts, so they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(helpText, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("korvath %s\n", KORVATH_VERSION);
            return 0;
        }
    }
    ArchiveSaver::nameLocalTimeZone();
    QApplication app(argc, argv);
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
