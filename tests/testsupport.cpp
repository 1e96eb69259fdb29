/*
 * Builds archives and PNG images in memory field by field, runs Python, and reads files back for
 * comparison. An archive starts as content that handEntry compresses. A test may then falsify the
 * entry's fields, and handZip writes them as they stand, working out only lengths, offsets and
 * counts. zipLayout goes the other way, from finished bytes to header offsets, which withoutTimes
 * needs to blank the timestamps. No state is kept between calls. Neither the readers of archive
 * bytes nor the PNG writer check their input, so callers must pass well-formed layouts and enough
 * samples.
 */
#include "testsupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>

#include <algorithm>
#include <cstdlib>

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zstd.h>

// A file that cannot be opened gives an empty array, just as an empty file does; a caller that
// must tell the two apart has to check for existence itself.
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
    // The images keep the order given; infoFirst only decides on which side of them pcbj.info
    // lands.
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
    // With -c the script itself is argv[0], so the caller's first argument is sys.argv[1].
    QStringList all { QStringLiteral("-c"), script };
    all += args;
    process.start(QStringLiteral("python3"), all);
    process.waitForFinished(60000);
    *ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!*ok)
        qWarning("python3 failed: %s", process.readAllStandardError().constData());
    // Output is returned on failure too, so a caller can show what the script printed before it
    // stopped.
    return process.readAllStandardOutput();
}

QByteArray TestSupport::simpleInfo(const QList<int> &thicknesses, const QString &position)
{
    // The position is spliced in as JSON text without quoting, so it must be a valid JSON value
    // itself.
    QString text = QStringLiteral("{\"PositionInMM\": %1, \"Layers\": [").arg(position);
    for (int i = 0; i < thicknesses.size(); ++i) {
        if (i)
            text += QLatin1Char(',');
        // Each placeholder occurs twice and arg fills both: thicknesses 10 and 20 give layer 1 the
        // files sep0_1.png and sep1_1.png, both 20 thick.
        text += QStringLiteral(
            "{\"Separations\": [{\"File\": \"sep0_%1.png\", \"LayerThicknessUM\": %2},"
            " {\"File\": \"sep1_%1.png\", \"LayerThicknessUM\": %2}]}")
                    .arg(i)
                    .arg(thicknesses[i]);
    }
    text += QStringLiteral("]}");
    return text.toUtf8();
}

namespace {

// Little-endian, as ZIP wants. Bits above the low 16 are dropped, so 0x10005 is written as 05 00.
void put16(QByteArray &out, std::uint32_t v)
{
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>((v >> 8) & 0xFF));
}

void put32(QByteArray &out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Reads through unsigned char, because a byte from 0x80 up would otherwise extend its sign over
// the higher bytes. There is no bounds check: the four bytes from at must exist.
std::uint32_t get32(const QByteArray &in, std::size_t at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(in.constData()) + at;
    // The top byte is widened to unsigned before the shift, since 0x80 << 24 does not fit a signed
    // int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t get16(const QByteArray &in, std::size_t at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(in.constData()) + at;
    return p[0] | (p[1] << 8);
}

} // namespace

namespace {

// The fields a local header and a central record share, from the flags to
// the extra field's length (0).
void putCommon(QByteArray &out, const TestSupport::HandEntry &e)
{
    put16(out, e.flags);
    put16(out, e.method);
    // Time and date are constants, so the same entries give the same bytes on every run.
    put16(out, 0);
    put16(out, 0x5521);
    put32(out, e.crc);
    // The compressed size is the real length of raw, while the uncompressed size and the CRC come
    // from the entry's fields. That lets a test make a header lie about its content and still have
    // the next header found.
    put32(out, static_cast<std::uint32_t>(e.raw.size()));
    put32(out, static_cast<std::uint32_t>(e.size));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(e.extra.size()));
}

} // namespace

// Two passes: the first writes headers and data and notes where each entry starts, the second
// repeats the shared fields in the directory with those offsets.
QByteArray TestSupport::handZip(const std::vector<HandEntry> &entries)
{
    QByteArray out;
    std::vector<std::uint32_t> offsets;
    for (const HandEntry &e : entries) {
        // Taken before the signature is appended, so it points at the header's first byte.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        put32(out, 0x04034b50);
        put16(out, 63);
        putCommon(out, e);
        // The explicit length keeps a name with a NUL byte whole.
        out.append(e.name.data(), static_cast<int>(e.name.size()));
        out.append(e.extra);
        out.append(e.raw);
    }
    const auto directory = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const HandEntry &e = entries[i];
        put32(out, 0x02014b50);
        // The high byte 3 names Unix as the host system, which is what makes the file mode in the
        // external attributes below meaningful.
        put16(out, (3 << 8) | 63);
        put16(out, 63);
        putCommon(out, e);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        // Unix mode of a regular file, rw-r--r--, in the upper half of the external attributes.
        put32(out, 0100644u << 16);
        put32(out, offsets[i]);
        out.append(e.name.data(), static_cast<int>(e.name.size()));
        out.append(e.extra);
    }
    // Must be computed before the end record is appended, or that record's bytes would count as
    // directory.
    const auto size = static_cast<std::uint32_t>(out.size()) - directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, size);
    put32(out, directory);
    // No comment, so the end record is exactly 22 bytes, which zipLayout relies on.
    put16(out, 0);
    return out;
}

TestSupport::HandEntry TestSupport::handEntry(
    const std::string &name, const QByteArray &content, std::uint16_t method)
{
    HandEntry e;
    e.name = name;
    e.method = method;
    e.size = static_cast<std::uint64_t>(content.size());
    e.crc = libdeflate_crc32(0, content.constData(), static_cast<std::size_t>(content.size()));
    const auto *in = reinterpret_cast<const uint8_t *>(content.constData());
    const std::size_t n = static_cast<std::size_t>(content.size());
    // Twice the content plus 1024 bytes leaves room for data that does not shrink and for the
    // headers of empty content; the final resize cuts it to the real length.
    QByteArray raw(static_cast<int>(n * 2 + 1024), '\0');
    // Must start at 0: the xz encoder takes it as the position to write at and advances it.
    std::size_t length = 0;
    switch (method) {
    case 0:
        raw = content;
        length = n;
        break;
    case 8: {
        libdeflate_compressor *c = libdeflate_alloc_compressor(6);
        // Raw deflate without a zlib header, the form ZIP stores.
        length = libdeflate_deflate_compress(c, in, n, raw.data(), raw.size());
        libdeflate_free_compressor(c);
        break;
    }
    case 93:
        length = ZSTD_compress(raw.data(), raw.size(), in, n, 3);
        break;
    case 12: {
        // Goes in as the buffer's capacity and comes back as the compressed length.
        unsigned int out = static_cast<unsigned int>(raw.size());
        BZ2_bzBuffToBuffCompress(raw.data(), &out, const_cast<char *>(content.constData()),
            static_cast<unsigned>(n), 9, 0, 0);
        length = out;
        break;
    }
    case 95:
        lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in, n,
            reinterpret_cast<uint8_t *>(raw.data()), &length, raw.size());
        break;
    case 14: {
        // ZIP's LZMA: version, properties' length, properties, data (with an
        // end marker: flag bit 1). The .lzma format's 13-byte header is
        // properties and size.
        QByteArray alone(static_cast<int>(n * 2 + 1024), '\0');
        lzma_options_lzma options;
        lzma_lzma_preset(&options, 6);
        lzma_stream stream = LZMA_STREAM_INIT;
        if (lzma_alone_encoder(&stream, &options) != LZMA_OK)
            return e;
        stream.next_in = in;
        stream.avail_in = n;
        stream.next_out = reinterpret_cast<uint8_t *>(alone.data());
        stream.avail_out = static_cast<std::size_t>(alone.size());
        // One call suffices, because the whole input and an output buffer with room to spare are
        // given together with LZMA_FINISH.
        if (lzma_code(&stream, LZMA_FINISH) != LZMA_STREAM_END)
            return e;
        const std::size_t total = static_cast<std::size_t>(alone.size()) - stream.avail_out;
        lzma_end(&stream);
        raw.clear();
        raw.append(char(9));
        raw.append(char(20));
        raw.append(char(5));
        raw.append(char(0));
        raw.append(alone.constData(), 5);
        // Skips the 8-byte size after the 5 property bytes, as ZIP keeps the size in its own
        // headers.
        raw.append(alone.constData() + 13, static_cast<int>(total - 13));
        length = static_cast<std::size_t>(raw.size());
        e.flags |= 0x2;
        break;
    }
    // An unknown method number is kept with the content stored as it is, which gives an entry
    // whose label and data disagree.
    default:
        raw = content;
        length = n;
        break;
    }
    raw.resize(static_cast<int>(length));
    e.raw = raw;
    return e;
}

TestSupport::ZipLayout TestSupport::zipLayout(const QByteArray &archive)
{
    ZipLayout layout;
    // Takes the last 22 bytes as the end record, so the archive must be at least that long and
    // have no comment.
    const std::size_t end = static_cast<std::size_t>(archive.size()) - 22;
    const std::size_t count = get16(archive, end + 10);
    std::size_t at = get32(archive, end + 16);
    for (std::size_t i = 0; i < count; ++i) {
        layout.central.push_back(at);
        layout.local.push_back(get32(archive, at + 42));
        // A record is 46 fixed bytes plus name, extra field and comment: "pcbj.info" without the
        // others takes 46 + 9 = 55.
        at += 46 + get16(archive, at + 28) + get16(archive, at + 30) + get16(archive, at + 32);
    }
    return layout;
}

int TestSupport::pngChannels(int colourType)
{
    switch (colourType) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    // Grey and palette images have one sample per pixel; for a palette it is the index.
    default:
        return 1;
    }
}

namespace {

void putBE32(QByteArray &out, std::uint32_t v)
{
    out.append(static_cast<char>(v >> 24));
    out.append(static_cast<char>(v >> 16));
    out.append(static_cast<char>(v >> 8));
    out.append(static_cast<char>(v));
}

void pngChunk(QByteArray &out, const char *type, const QByteArray &data)
{
    putBE32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers type and data but not the length, hence the joined copy.
    const QByteArray typed = QByteArray(type, 4) + data;
    out += typed;
    putBE32(out, libdeflate_crc32(0, typed.constData(), static_cast<std::size_t>(typed.size())));
}

} // namespace

// Lays out rows, filters and compresses them, then wraps the result in chunks. samples needs width
// * height * channels values, interlaced or not, and filters must not be empty.
QByteArray TestSupport::pngBytes(const PngSpec &s, const std::vector<std::uint16_t> &samples)
{
    const int channels = pngChannels(s.colourType);
    QByteArray raw;
    // The filter types in turn, row by row (as encoders mix them), each
    // against the previous row of the same pass.
    const std::size_t bpp = static_cast<std::size_t>(std::max(1, channels * s.depth / 8));
    QByteArray previous;
    int rowIndex = 0;
    // One row of the pixels x0, x0 + dx, ... of row y.
    const auto emitRow = [&](int y, int x0, int dx) {
        QByteArray row;
        std::uint32_t bits = 0, used = 0;
        for (int x = x0; x < s.width; x += dx)
            for (int c = 0; c < channels; ++c) {
                const std::uint16_t v
                    = samples[static_cast<std::size_t>((y * s.width + x) * channels + c)];
                if (s.depth == 16) {
                    row.append(static_cast<char>(v >> 8));
                    row.append(static_cast<char>(v));
                } else if (s.depth == 8) {
                    row.append(static_cast<char>(v));
                } else {
                    // Packs from the high bits down: at depth 2 the samples 1, 2, 3, 0 become
                    // 0x6C. A sample wider than the depth would spill into its neighbours.
                    bits = (bits << s.depth) | v;
                    used += static_cast<std::uint32_t>(s.depth);
                    if (used == 8) {
                        row.append(static_cast<char>(bits));
                        bits = used = 0;
                    }
                }
            }
        // Pads a partly filled last byte on the right: 1, 0, 1 at depth 1 becomes 0xA0.
        if (used)
            row.append(static_cast<char>(bits << (8 - used)));
        // The first row of a pass has no row above it and is predicted from zeros.
        if (previous.size() != row.size())
            previous = QByteArray(row.size(), '\0');
        // The row count runs on across interlace passes, so a pass need not begin with the first
        // filter.
        const int type = s.filters[static_cast<std::size_t>(rowIndex++) % s.filters.size()];
        raw.append(static_cast<char>(type));
        const auto at = [](const QByteArray &r, std::size_t i) {
            return static_cast<int>(static_cast<unsigned char>(r[static_cast<int>(i)]));
        };
        for (std::size_t i = 0; i < static_cast<std::size_t>(row.size()); ++i) {
            const int x = at(row, i), b = at(previous, i);
            const int a = i >= bpp ? at(row, i - bpp) : 0, c = i >= bpp ? at(previous, i - bpp) : 0;
            int predictor = 0;
            if (type == 1)
                predictor = a;
            else if (type == 2)
                predictor = b;
            else if (type == 3)
                predictor = (a + b) / 2;
            else if (type == 4) {
                // Paeth: picks the neighbour closest to a + b - c, ties going to a, then b. With a
                // = 10, b = 20, c = 15 the estimate is 15, so c wins.
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                          pc = std::abs(p - c);
                predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            }
            // Differences wrap modulo 256, so 5 - 10 is stored as 251 and a decoder's addition
            // restores 5.
            raw.append(static_cast<char>((x - predictor) & 0xFF));
        }
        // Keeps the unfiltered bytes, since those are what a decoder has when it undoes the next
        // row.
        previous = row;
    };
    if (!s.interlaced) {
        for (int y = 0; y < s.height; ++y)
            emitRow(y, 0, 1);
    } else {
        // Adam7: start and step of each of the seven passes, across and down.
        static const int sx[7] = { 0, 4, 0, 2, 0, 1, 0 }, sy[7] = { 0, 0, 4, 0, 2, 0, 1 };
        static const int dx[7] = { 8, 8, 4, 4, 2, 2, 1 }, dy[7] = { 8, 8, 8, 4, 4, 2, 2 };
        for (int p = 0; p < 7; ++p) {
            // A pass without pixels writes nothing, not even a filter byte; at width 4 the second
            // pass, starting at x = 4, is left out.
            if (sx[p] >= s.width || sy[p] >= s.height)
                continue;
            // Needed because two passes can have rows of equal length, and the size check in
            // emitRow would then keep the last row of the pass before.
            previous.clear();
            for (int y = sy[p]; y < s.height; y += dy[p])
                emitRow(y, sx[p], dx[p]);
        }
    }
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    putBE32(header, static_cast<std::uint32_t>(s.width));
    putBE32(header, static_cast<std::uint32_t>(s.height));
    header.append(static_cast<char>(s.depth));
    header.append(static_cast<char>(s.colourType));
    header.append('\0');
    header.append('\0');
    header.append(static_cast<char>(s.interlaced ? 1 : 0));
    pngChunk(out, "IHDR", header);
    // PNG requires the palette before tRNS, and both before the image data.
    if (!s.palette.empty())
        pngChunk(out, "PLTE",
            QByteArray(reinterpret_cast<const char *>(s.palette.data()),
                static_cast<int>(s.palette.size())));
    if (!s.trns.empty())
        pngChunk(out, "tRNS",
            QByteArray(
                reinterpret_cast<const char *>(s.trns.data()), static_cast<int>(s.trns.size())));
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(6);
    QByteArray z(raw.size() + 1024, '\0');
    z.resize(static_cast<int>(libdeflate_zlib_compress(compressor, raw.constData(),
        static_cast<std::size_t>(raw.size()), z.data(), static_cast<std::size_t>(z.size()))));
    libdeflate_free_compressor(compressor);
    pngChunk(out, "IDAT", z);
    pngChunk(out, "IEND", QByteArray());
    return out;
}

QString TestSupport::generatedJob(const QString &folder, const QString &name, double group,
    double print, int layers, int width, int height)
{
    JobGenerator::Options options;
    options.layers = layers;
    options.width = width;
    options.height = height;
    options.groupAxis = group;
    options.printAxis = print;
    options.thicknessUM = 11;
    // The seed depends on the name alone, so jobs of one name and equal settings get the same seed
    // in any folder.
    options.seed = static_cast<std::uint32_t>(qHash(name));
    const QString path = QDir(folder).filePath(name);
    JobGenerator::writeJob(path, options);
    return path;
}

QByteArray TestSupport::withoutTimes(const QString &path)
{
    QByteArray bytes = fileBytes(path);
    const ZipLayout layout = zipLayout(bytes);
    // Time and date are the 4 bytes at offset 10 of a local header. A central record has one more
    // version field before them, hence 12 below. Replacing 4 bytes by 4 keeps the offsets in
    // layout valid.
    for (const std::size_t at : layout.local)
        bytes.replace(static_cast<int>(at) + 10, 4, QByteArray(4, '\0'));
    for (const std::size_t at : layout.central)
        bytes.replace(static_cast<int>(at) + 12, 4, QByteArray(4, '\0'));
    return bytes;
}
