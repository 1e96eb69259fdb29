#include "separationmask.h"

#include "layercomposer.h"

#include <QBuffer>
#include <QImageReader>

#include <spng.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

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
    bool greyTrns = false;
    std::uint16_t trnsGrey = 0;
    bool paletteSet[256] = {};

    void mark(const unsigned char *row, int count, int y, SeparationMask *mask) const
    {
        const auto *row16 = reinterpret_cast<const std::uint16_t *>(row);
        switch (colourType) {
        case 0: // grey
            if (depth == 16) {
                for (int i = 0; i < count; ++i)
                    if (set16(row16[i]))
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
                    if (set16(row16[3 * i]) || set16(row16[3 * i + 1]) || set16(row16[3 * i + 2]))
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
                    if (set16(row16[2 * i]))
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
                    if (set16(row16[4 * i]) || set16(row16[4 * i + 1]) || set16(row16[4 * i + 2]))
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
    if (isPng(data, size) && decodePng(data, size, &mask))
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
