#include "separationmask.h"

#include "parallelrows.h"

#include <vector>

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

SeparationMask SeparationMask::fromImage(const QImage &image)
{
    SeparationMask mask(image.width(), image.height());
    if (mask.isNull())
        return mask;
    const std::vector<bool> table = colourTableSet(image);
    const int width = image.width();
    ParallelRows::run(image.height(), [&](int begin, int end) {
        // Rows of 64-bit words: threads write rows of their own.
        for (int y = begin; y < end; ++y)
            forEachSet(image, table, y, width, [&mask, y](int x) { mask.set(x, y); });
    });
    return mask;
}
