#include "separationmask.h"

#include "layercomposer.h"

#include <QBuffer>
#include <QImageReader>

#include <spng.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

struct SpngFree
{
    void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};
using Spng = std::unique_ptr<spng_ctx, SpngFree>;

bool isPng(const char *data, std::size_t size)
{
    static const unsigned char signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    return size >= 8 && std::memcmp(data, signature, 8) == 0;
}

std::string tooLarge(int width, int height)
{
    return "its header declares " + std::to_string(width) + " x " + std::to_string(height)
        + " pixels, more than the " + std::to_string(SeparationMask::maxSide) + " x "
        + std::to_string(SeparationMask::maxSide) + " the tool accepts";
}

// A 16-bit sample is set once Qt's conversion to 8 bits (rounding) gives 1.
inline bool set16(std::uint16_t v)
{
    return v >= 129;
}

// Marks the set pixels of one row of PNG samples (spng's SPNG_FMT_PNG: the
// file's own layout, 16-bit samples in host order, sub-byte samples packed
// from the high bits).
struct RowRule
{
    int colourType = 0;
    int depth = 8;
    bool bigEndian = false;
    bool greyTrns = false;
    std::uint16_t trnsGrey = 0;
    bool paletteSet[256] = {};

    void mark(const unsigned char *row, int count, int y, SeparationMask *mask) const
    {
        // 16-bit samples: in host order from spng, big-endian as stored.
        const auto *row16 = reinterpret_cast<const std::uint16_t *>(row);
        const auto sample16 = [&](int k) -> std::uint16_t {
            if (bigEndian)
                return static_cast<std::uint16_t>((row[2 * k] << 8) | row[2 * k + 1]);
            return row16[k];
        };
        switch (colourType) {
        case 0: // grey
            if (depth == 16) {
                for (int i = 0; i < count; ++i)
                    if (set16(sample16(i)))
                        mask->set(i, y);
            } else if (depth == 8) {
                for (int i = 0; i < count; ++i)
                    if (row[i] && !(greyTrns && row[i] == trnsGrey))
                        mask->set(i, y);
            } else {
                const int perByte = 8 / depth;
                const unsigned maxValue = (1u << depth) - 1;
                for (int i = 0; i < count; ++i) {
                    const unsigned v
                        = (row[i / perByte] >> (8 - depth * (i % perByte + 1))) & maxValue;
                    if (v && !(greyTrns && v == trnsGrey))
                        mask->set(i, y);
                }
            }
            return;
        case 2: // RGB
            if (depth == 16) {
                for (int i = 0; i < count; ++i)
                    if (set16(sample16(3 * i)) || set16(sample16(3 * i + 1))
                        || set16(sample16(3 * i + 2)))
                        mask->set(i, y);
            } else {
                for (int i = 0; i < count; ++i)
                    if (row[3 * i] | row[3 * i + 1] | row[3 * i + 2])
                        mask->set(i, y);
            }
            return;
        case 3: { // palette
            const int perByte = 8 / depth;
            const unsigned maxValue = (1u << depth) - 1;
            for (int i = 0; i < count; ++i) {
                const unsigned index = depth == 8
                    ? row[i]
                    : (row[i / perByte] >> (8 - depth * (i % perByte + 1))) & maxValue;
                if (paletteSet[index])
                    mask->set(i, y);
            }
            return;
        }
        case 4: // grey + alpha
            if (depth == 16) {
                for (int i = 0; i < count; ++i)
                    if (set16(sample16(2 * i)))
                        mask->set(i, y);
            } else {
                for (int i = 0; i < count; ++i)
                    if (row[2 * i])
                        mask->set(i, y);
            }
            return;
        case 6: // RGBA
            if (depth == 16) {
                for (int i = 0; i < count; ++i)
                    if (set16(sample16(4 * i)) || set16(sample16(4 * i + 1))
                        || set16(sample16(4 * i + 2)))
                        mask->set(i, y);
            } else {
                for (int i = 0; i < count; ++i)
                    if (row[4 * i] | row[4 * i + 1] | row[4 * i + 2])
                        mask->set(i, y);
            }
            return;
        default:
            return;
        }
    }
};

#if defined(__SSE2__)
// Paeth over pixels of BPP bytes (4), the channels of a pixel at once in
// 16-bit lanes; the first pixel is done. a: left, b: up, c: upper left.
template <std::size_t BPP>
void paethPixels(unsigned char *row, const unsigned char *up, std::size_t n)
{
    const __m128i zero = _mm_setzero_si128();
    const auto load = [zero](const unsigned char *p) {
        std::uint32_t v = 0;
        std::memcpy(&v, p, BPP);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), zero);
    };
    __m128i a = load(row), c = load(up);
    for (std::size_t i = BPP; i + BPP <= n; i += BPP) {
        const __m128i b = load(up + i);
        const __m128i bc = _mm_sub_epi16(b, c);
        const __m128i ac = _mm_sub_epi16(a, c);
        const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
        const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
        const __m128i sum = _mm_add_epi16(bc, ac);
        const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
        const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
        const __m128i useA = _mm_cmpeq_epi16(pa, smallest);
        const __m128i useB = _mm_andnot_si128(useA, _mm_cmpeq_epi16(pb, smallest));
        const __m128i useC = _mm_andnot_si128(_mm_or_si128(useA, useB), _mm_set1_epi16(-1));
        const __m128i predictor = _mm_or_si128(
            _mm_and_si128(useA, a), _mm_or_si128(_mm_and_si128(useB, b), _mm_and_si128(useC, c)));
        const __m128i x
            = _mm_and_si128(_mm_add_epi16(load(row + i), predictor), _mm_set1_epi16(0xFF));
        const auto out = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(x, zero)));
        std::memcpy(row + i, &out, BPP);
        a = x;
        c = b;
    }
}
#endif

// PNG rows, unfiltered in place: filtered row, previous (unfiltered) row,
// bytes a pixel (at least 1), bytes a row.
void unfilterRow(
    int type, unsigned char *row, const unsigned char *up, std::size_t bpp, std::size_t n)
{
    switch (type) {
    case 0:
        return;
    case 1:
        for (std::size_t i = bpp; i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
        return;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + up[i]);
        return;
    case 3:
        for (std::size_t i = 0; i < bpp && i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + (up[i] >> 1));
        for (std::size_t i = bpp; i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + ((row[i - bpp] + up[i]) >> 1));
        return;
    case 4:
        break;
    default:
        return;
    }
    // Paeth: the neighbour (left a, up b, upper left c) nearest to a + b - c,
    // ties to a, then b.
    for (std::size_t i = 0; i < bpp && i < n; ++i)
        row[i] = static_cast<unsigned char>(row[i] + up[i]);
#if defined(__SSE2__)
    // RGBA: the four channels at once. (Three-byte pixels are no faster so:
    // their loads and stores do not come whole.)
    if (bpp == 4) {
        paethPixels<4>(row, up, n);
        return;
    }
#endif
    for (std::size_t i = bpp; i < n; ++i) {
        const int a = row[i - bpp], b = up[i], c = up[i - bpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        row[i] = static_cast<unsigned char>(row[i] + predictor);
    }
}

std::uint32_t bigEndian32(const unsigned char *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
        | p[3];
}

} // namespace

namespace {

// Calls mark(x) for every set pixel x < width in row y of image. The fast
// paths read the formats whose layout is known exactly as pixel() does
// (Qt's pixel() returns the stored value for the 32-bit formats and the
// colour-table entry for the indexed ones); every other format goes through
// pixel() itself, so the rule holds for anything Qt decodes.
template <typename Mark>
void forEachSet(const QImage &image, const std::vector<bool> &tableSet, int y, int width, Mark mark)
{
    const uchar *line = image.constScanLine(y);
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: {
        const auto *px = reinterpret_cast<const QRgb *>(line);
        for (int x = 0; x < width; ++x)
            if (px[x] & 0x00FFFFFFu)
                mark(x);
        return;
    }
    case QImage::Format_Grayscale8:
        for (int x = 0; x < width; ++x)
            if (line[x])
                mark(x);
        return;
    case QImage::Format_Indexed8:
        for (int x = 0; x < width; ++x)
            if (tableSet[line[x]])
                mark(x);
        return;
    case QImage::Format_Mono:
        for (int x = 0; x < width; ++x)
            if (tableSet[(line[x >> 3] >> (~x & 7)) & 1])
                mark(x);
        return;
    case QImage::Format_MonoLSB:
        for (int x = 0; x < width; ++x)
            if (tableSet[(line[x >> 3] >> (x & 7)) & 1])
                mark(x);
        return;
    default:
        for (int x = 0; x < width; ++x)
            if (image.pixel(x, y) & 0x00FFFFFFu)
                mark(x);
        return;
    }
}

// For the indexed formats: which of the 256 possible indices are set. An
// index beyond the colour table reads as 0 in pixel(), so it is not set.
std::vector<bool> colourTableSet(const QImage &image)
{
    std::vector<bool> set(256, false);
    const QVector<QRgb> table = image.colorTable();
    for (int i = 0; i < table.size() && i < 256; ++i)
        set[static_cast<std::size_t>(i)] = (table[i] & 0x00FFFFFFu) != 0;
    return set;
}

} // namespace

SeparationMask::SeparationMask(int width, int height)
    : m_width(width)
    , m_height(height)
    , m_words((static_cast<std::size_t>(width) + 63) / 64)
    , m_bits(m_words * static_cast<std::size_t>(height), 0)
{
}

bool SeparationMask::declaredSize(const char *data, std::size_t size, int *width, int *height)
{
    if (isPng(data, size)) {
        // IHDR is the first chunk: width and height right after its type.
        if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0)
            return false;
        const auto *p = reinterpret_cast<const unsigned char *>(data) + 16;
        const std::uint32_t w = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        const std::uint32_t h = (std::uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
        *width = w > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(w);
        *height = h > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(h);
        return true;
    }
    QByteArray bytes = QByteArray::fromRawData(data, static_cast<int>(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize declared = reader.size();
    if (!declared.isValid())
        return false;
    *width = declared.width();
    *height = declared.height();
    return true;
}

// Non-interlaced PNGs: the chunks read here, the image data inflated with
// zlib a row at a time and unfiltered by the code above. Written by hand
// because Debian's libspng (0.7.3) and libpng unfilter these images no
// faster than one after the other would need: the Paeth filter that Qt's
// writer and most others choose takes most of their time, which pixels at a
// time in SSE2 lanes cut several times. Anything unusual (interlacing, an
// unknown critical chunk, damage) is left to libspng and then Qt.
bool SeparationMask::decodePngRows(const char *data, std::size_t size, SeparationMask *mask)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::size_t at = 8;
    const auto chunk = [&](std::uint32_t *length, const unsigned char **type) {
        if (at + 12 > size)
            return false;
        *length = bigEndian32(bytes + at);
        *type = bytes + at + 4;
        return *length <= size - at - 12;
    };
    std::uint32_t length = 0;
    const unsigned char *type = nullptr;
    if (!chunk(&length, &type) || std::memcmp(type, "IHDR", 4) != 0 || length != 13)
        return false;
    const unsigned char *ihdr = bytes + at + 8;
    const std::uint32_t width = bigEndian32(ihdr), height = bigEndian32(ihdr + 4);
    RowRule rule;
    rule.depth = ihdr[8];
    rule.colourType = ihdr[9];
    rule.bigEndian = true;
    if (width == 0 || height == 0 || width > std::uint32_t(maxSide)
        || height > std::uint32_t(maxSide) || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
        return false;
    const int depth = rule.depth;
    int channels = 0;
    switch (rule.colourType) {
    case 0:
        channels = (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) ? 1 : 0;
        break;
    case 3:
        channels = (depth == 1 || depth == 2 || depth == 4 || depth == 8) ? 1 : 0;
        break;
    case 2:
    case 4:
    case 6:
        channels = (depth == 8 || depth == 16) ? (rule.colourType == 2 ? 3
                           : rule.colourType == 4                      ? 2
                                                                       : 4)
                                               : 0;
        break;
    default:
        break;
    }
    if (!channels)
        return false;
    at += 12 + length;

    bool palette = false;
    std::vector<const unsigned char *> idat;
    std::vector<std::uint32_t> idatLength;
    for (;;) {
        if (!chunk(&length, &type))
            return false;
        const unsigned char *body = bytes + at + 8;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            idat.push_back(body);
            idatLength.push_back(length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        } else if (!idat.empty() && !(type[0] & 0x20)) {
            return false; // a critical chunk after the image data
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            if (length % 3 || length > 768)
                return false;
            for (std::uint32_t i = 0; i < length / 3; ++i)
                rule.paletteSet[i] = body[3 * i] || body[3 * i + 1] || body[3 * i + 2];
            palette = true;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            // As the row rule wants it: only 2- to 8-bit grey's level counts.
            if (rule.colourType == 0 && depth >= 2 && depth <= 8 && length == 2) {
                rule.greyTrns = true;
                rule.trnsGrey = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
            }
        } else if (!(type[0] & 0x20)) {
            return false; // an unknown critical chunk
        }
        at += 12 + length;
    }
    if (idat.empty() || (rule.colourType == 3 && !palette))
        return false;

    const std::size_t bpp
        = std::max<std::size_t>(1, static_cast<std::size_t>(channels * depth / 8));
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * channels * depth + 7) / 8;
    const std::size_t stride = rowBytes + 1; // with the filter type byte
    // Inflated about a megabyte at a time: zlib is much faster filling large
    // buffers than single rows.
    const std::size_t batch = std::max<std::size_t>(1, (std::size_t(1) << 20) / stride);
    std::vector<unsigned char> zeros(stride, 0), last(stride, 0);
    SeparationMask result(static_cast<int>(width), static_cast<int>(height));

    // The zlib header checked here and the data inflated raw: the archive's
    // CRC already vouched for the bytes, so the Adler-32 at the end is not
    // computed again.
    const unsigned char *z = idat[0];
    if (idatLength[0] < 2 || (z[0] & 0x0F) != 8 || ((z[0] << 8) | z[1]) % 31 != 0 || (z[1] & 0x20))
        return false;
    z_stream stream {};
    if (inflateInit2(&stream, -15) != Z_OK)
        return false;
    struct End
    {
        z_stream *stream;
        ~End() { inflateEnd(stream); }
    } end { &stream };
    stream.next_in = const_cast<unsigned char *>(z + 2);
    stream.avail_in = idatLength[0] - 2;

    // Inflating (zlib), unfiltering and marking run on three threads, one
    // after the other over batches of rows handed on through a few buffers:
    // a tray-sized image takes about as long as the slowest of the three.
    constexpr int slotCount = 4;
    std::vector<unsigned char> buffers[slotCount];
    std::size_t rowsIn[slotCount] = {};
    std::uint32_t firstRow[slotCount] = {};
    for (auto &b : buffers)
        b.resize(batch * stride);
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> spare { 0, 1, 2, 3 }, inflated, unfiltered;
    bool failed = false;
    // Waits for a slot on queue; -1 once the work failed.
    const auto take = [&](std::deque<int> &queue) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return failed || !queue.empty(); });
        if (failed)
            return -1;
        const int slot = queue.front();
        queue.pop_front();
        return slot;
    };
    const auto hand = [&](std::deque<int> &queue, int slot, bool ok) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ok)
            queue.push_back(slot);
        else
            failed = true;
        changed.notify_all();
    };

    std::thread inflater([&] {
        bool ended = false;
        std::size_t chunkIndex = 0;
        for (std::uint32_t y = 0; y < height;) {
            const int slot = take(spare);
            if (slot < 0)
                return;
            const std::size_t rows = std::min<std::size_t>(batch, height - y);
            stream.next_out = buffers[slot].data();
            stream.avail_out = static_cast<uInt>(rows * stride);
            bool ok = true;
            while (ok && stream.avail_out > 0) {
                if (ended) {
                    ok = false; // the data end before the image does
                } else if (stream.avail_in == 0) {
                    if (++chunkIndex == idat.size()) {
                        ok = false;
                    } else {
                        stream.next_in = const_cast<unsigned char *>(idat[chunkIndex]);
                        stream.avail_in = idatLength[chunkIndex];
                    }
                } else {
                    const int ret = inflate(&stream, Z_NO_FLUSH);
                    if (ret == Z_STREAM_END)
                        ended = true;
                    else if (ret != Z_OK && !(ret == Z_BUF_ERROR && stream.avail_in == 0))
                        ok = false;
                }
            }
            rowsIn[slot] = rows;
            firstRow[slot] = y;
            hand(inflated, slot, ok);
            if (!ok)
                return;
            y += static_cast<std::uint32_t>(rows);
        }
    });
    std::thread unfilterer([&] {
        for (std::uint32_t y = 0; y < height;) {
            const int slot = take(inflated);
            if (slot < 0)
                return;
            unsigned char *first = buffers[slot].data();
            bool ok = true;
            for (std::size_t r = 0; ok && r < rowsIn[slot]; ++r, ++y) {
                unsigned char *row = first + r * stride;
                const unsigned char *up
                    = r > 0 ? row - stride : (y > 0 ? last.data() : zeros.data());
                ok = row[0] <= 4;
                if (ok)
                    unfilterRow(row[0], row + 1, up + 1, bpp, rowBytes);
            }
            if (ok)
                std::memcpy(last.data(), first + (rowsIn[slot] - 1) * stride, stride);
            hand(unfiltered, slot, ok);
            if (!ok)
                return;
        }
    });
    for (std::uint32_t done = 0; done < height;) {
        const int slot = take(unfiltered);
        if (slot < 0)
            break;
        const unsigned char *first = buffers[slot].data();
        for (std::size_t r = 0; r < rowsIn[slot]; ++r)
            rule.mark(first + r * stride + 1, static_cast<int>(width),
                static_cast<int>(firstRow[slot] + r), &result);
        done += static_cast<std::uint32_t>(rowsIn[slot]);
        hand(spare, slot, true);
    }
    inflater.join();
    unfilterer.join();
    if (failed)
        return false;
    *mask = std::move(result);
    return true;
}

bool SeparationMask::decodePng(const char *data, std::size_t size, SeparationMask *mask)
{
    // The archive's CRC already vouched for these bytes: the PNG's own
    // checksums need not be checked again.
    Spng ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!ctx)
        return false;
    spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
    if (spng_set_png_buffer(ctx.get(), data, size) != 0)
        return false;
    spng_ihdr ihdr;
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0)
        return false;
    RowRule rule;
    rule.colourType = ihdr.color_type;
    rule.depth = ihdr.bit_depth;
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte;
        if (spng_get_plte(ctx.get(), &plte) != 0)
            return false; // a palette image without palette: Qt decides
        for (std::uint32_t i = 0; i < plte.n_entries && i < 256; ++i)
            rule.paletteSet[i]
                = plte.entries[i].red || plte.entries[i].green || plte.entries[i].blue;
    }
    spng_trns trns;
    // Qt makes the tRNS level of 2- to 8-bit grey transparent black; at 1
    // bit it keeps the colour (black or white), at 16 bits too.
    if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth >= 2 && ihdr.bit_depth <= 8
        && spng_get_trns(ctx.get(), &trns) == 0) {
        rule.greyTrns = true;
        rule.trnsGrey = trns.gray;
    }
    std::size_t imageBytes = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &imageBytes) != 0)
        return false;
    const int width = static_cast<int>(ihdr.width);
    const int height = static_cast<int>(ihdr.height);
    SeparationMask result(width, height);
    const std::size_t rowBytes = imageBytes / ihdr.height;
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
        // Interlaced (rare in jobs): decoded whole, then read row by row.
        std::vector<std::uint16_t> image(imageBytes / 2 + 1);
        if (spng_decode_image(ctx.get(), image.data(), imageBytes, SPNG_FMT_PNG, 0) != 0)
            return false;
        const auto *bytes = reinterpret_cast<const unsigned char *>(image.data());
        for (int y = 0; y < height; ++y)
            rule.mark(bytes + static_cast<std::size_t>(y) * rowBytes, width, y, &result);
        *mask = std::move(result);
        return true;
    }
    if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0)
        return false;
    // 16-bit samples are read as uint16_t: the row must be aligned.
    std::vector<std::uint16_t> row((rowBytes + 1) / 2 + 1);
    auto *bytes = reinterpret_cast<unsigned char *>(row.data());
    for (;;) {
        spng_row_info info;
        if (spng_get_row_info(ctx.get(), &info) != 0)
            return false;
        const int ret = spng_decode_row(ctx.get(), bytes, rowBytes);
        if (ret != 0 && ret != SPNG_EOI)
            return false;
        rule.mark(bytes, width, static_cast<int>(info.row_num), &result);
        if (ret == SPNG_EOI)
            break;
    }
    *mask = std::move(result);
    return true;
}

SeparationMask SeparationMask::decode(const char *data, std::size_t size)
{
    int width = 0, height = 0;
    if (declaredSize(data, size, &width, &height) && (width > maxSide || height > maxSide))
        throw std::length_error(tooLarge(width, height));
    SeparationMask mask;
    if (isPng(data, size) && (decodePngRows(data, size, &mask) || decodePng(data, size, &mask)))
        return mask;
    const QImage image
        = QImage::fromData(reinterpret_cast<const uchar *>(data), static_cast<int>(size));
    if (image.isNull())
        throw std::runtime_error("cannot be decoded");
    if (image.width() > maxSide || image.height() > maxSide)
        throw std::length_error(tooLarge(image.width(), image.height()));
    return fromImage(image);
}

SeparationMask SeparationMask::fromImage(const QImage &image)
{
    SeparationMask mask(image.width(), image.height());
    if (mask.isNull())
        return mask;
    const std::vector<bool> table = colourTableSet(image);
    const int width = image.width();
    LayerComposer::parallelRows(image.height(), [&](int begin, int end) {
        // Rows of 64-bit words: threads write rows of their own.
        for (int y = begin; y < end; ++y)
            forEachSet(image, table, y, width, [&mask, y](int x) { mask.set(x, y); });
    });
    return mask;
}
