#include "imageviewer.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>

int main(int argc, char *argv[])
{
    // Without TZ glibc looks at the time-zone file again for every local
    // time it converts, which a save does for each entry; naming the file
    // it would read anyway makes it read it once.
    if (!qEnvironmentVariableIsSet("TZ") && QFileInfo::exists(QStringLiteral("/etc/localtime")))
        qputenv("TZ", ":/etc/localtime");
    QApplication app(argc, argv);
    ImageViewer window;
    window.setGeometry(500, 300, 800, 600);
    window.setWindowTitle(QStringLiteral("Korvath - align your ZivevOzad"));
    // "logo.png" in the application folder; the copy compiled into the
    // program serves when that file is missing. No icon is not an error.
    const QString beside
        = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("logo.png"));
    QPixmap logo(beside);
    if (logo.isNull())
        logo.load(QStringLiteral(":/logo.png"));
    if (!logo.isNull())
        window.setWindowIcon(QIcon(logo));
    window.show();
    return app.exec();
}
