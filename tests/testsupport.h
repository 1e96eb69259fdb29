#ifndef KORVATH_TESTSUPPORT_H
#define KORVATH_TESTSUPPORT_H

#include "jobgenerator.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Helpers the tests share: small archives made on the spot, file contents,
// and Python's zipfile and json as an independent reader.
namespace TestSupport {

QByteArray fileBytes(const QString &path);

// A job archive with the given info text and image entries (name, bytes).
void writeJob(const QString &path, const QByteArray &info,
    const std::vector<JobGenerator::Entry> &images = {}, bool infoFirst = true,
    bool deflate = true);

// PNG bytes of an image.
QByteArray png(const QImage &image);

// Runs python3 with the script; argv gets args. Returns stdout; fails the
// calling test (through the return of ok) when it exits non-zero.
QByteArray python(const QString &script, const QStringList &args, bool *ok);

// An info document with layers of the given thicknesses and files
// sep0_i.png / sep1_i.png.
QByteArray simpleInfo(const QList<int> &thicknesses,
    const QString &position = QStringLiteral("{\"GroupAxis\": 7.25, \"PrintAxis\": 12.5}"));

} // namespace TestSupport

#endif
