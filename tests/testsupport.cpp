#include "testsupport.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QProcess>

QByteArray TestSupport::fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void TestSupport::writeJob(const QString &path, const QByteArray &info,
    const std::vector<JobGenerator::Entry> &images, bool infoFirst, bool deflate)
{
    std::vector<JobGenerator::Entry> entries;
    if (infoFirst)
        entries.push_back({ "pcbj.info", info });
    for (const auto &entry : images)
        entries.push_back(entry);
    if (!infoFirst)
        entries.push_back({ "pcbj.info", info });
    JobGenerator::writeArchive(path, entries, deflate);
}

QByteArray TestSupport::png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray TestSupport::python(const QString &script, const QStringList &args, bool *ok)
{
    QProcess process;
    QStringList all { QStringLiteral("-c"), script };
    all += args;
    process.start(QStringLiteral("python3"), all);
    process.waitForFinished(60000);
    *ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!*ok)
        qWarning("python3 failed: %s", process.readAllStandardError().constData());
    return process.readAllStandardOutput();
}

QByteArray TestSupport::simpleInfo(const QList<int> &thicknesses, const QString &position)
{
    QString text = QStringLiteral("{\"PositionInMM\": %1, \"Layers\": [").arg(position);
    for (int i = 0; i < thicknesses.size(); ++i) {
        if (i)
            text += QLatin1Char(',');
        text += QStringLiteral(
            "{\"Separations\": [{\"File\": \"sep0_%1.png\", \"LayerThicknessUM\": %2},"
            " {\"File\": \"sep1_%1.png\", \"LayerThicknessUM\": %2}]}")
                    .arg(i)
                    .arg(thicknesses[i]);
    }
    text += QStringLiteral("]}");
    return text.toUtf8();
}
