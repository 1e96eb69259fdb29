#ifndef KORVATH_TESTSUPPORT_H
#define KORVATH_TESTSUPPORT_H

#include "jobgenerator.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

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

// A generated job in folder: layers of thicknessUM 11 and separations of
// width x height, its start values group and print, seeded by its name.
QString generatedJob(const QString &folder, const QString &name, double group, double print,
    int layers, int width, int height);

// An info document with layers of the given thicknesses and files
// sep0_i.png / sep1_i.png.
QByteArray simpleInfo(const QList<int> &thicknesses,
    const QString &position = QStringLiteral("{\"GroupAxis\": 7.25, \"PrintAxis\": 12.5}"));

// One entry of an archive written byte by byte, for archives no library
// would write: foreign methods, damaged headers, lying sizes.
struct HandEntry
{
    std::string name;
    QByteArray raw; // the entry's data as stored (compressed or not)
    std::uint16_t method = 0;
    std::uint32_t crc = 0; // of the uncompressed content
    std::uint64_t size = 0; // uncompressed
    std::uint16_t flags = 0;
    QByteArray extra; // extra fields, in the local header and the central record
};

// A ZIP archive of the entries: local headers and data, then the central
// directory and its end record.
QByteArray handZip(const std::vector<HandEntry> &entries);

// An entry of the given content compressed with method (0 stored, 8
// deflate, 12 bzip2, 14 LZMA, 93 zstd, 95 xz).
HandEntry handEntry(const std::string &name, const QByteArray &content, std::uint16_t method = 0);

// Offsets of the entries' local headers and central records in handZip's
// output (or any archive without comments), by entry.
struct ZipLayout
{
    std::vector<std::size_t> local;
    std::vector<std::size_t> central;
};
ZipLayout zipLayout(const QByteArray &archive);
// An archive's bytes with every entry's modification time and date zeroed
// (in local headers and central records): two saves of the same content at
// different times compare equal.
QByteArray withoutTimes(const QString &path);

// A PNG written byte by byte, of any colour type, bit depth, palette and
// tRNS, interlaced or not; samples in file order, one value each (16-bit
// values for depth 16).
struct PngSpec
{
    int width = 1;
    int height = 1;
    int depth = 8;
    int colourType = 0; // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    bool interlaced = false;
    std::vector<std::uint8_t> palette; // RGB triples
    std::vector<std::uint8_t> trns; // the chunk's bytes
    std::vector<int> filters { 0, 1, 2, 3, 4 }; // the rows' filter types, in turn
};
int pngChannels(int colourType);
QByteArray pngBytes(const PngSpec &kind, const std::vector<std::uint16_t> &samples);

} // namespace TestSupport

#endif
