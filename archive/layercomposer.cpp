#include "layercomposer.h"

#include <QColor>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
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

void LayerComposer::parallelRows(int rows, const std::function<void(int, int)> &work)
{
    if (rows <= 0)
        return;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Below a few hundred rows the threads cost more than they save.
    const int chunks = std::min(cores, std::max(1, rows / 256));
    if (chunks == 1) {
        work(0, rows);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(chunks - 1));
    const int step = (rows + chunks - 1) / chunks;
    for (int begin = step; begin < rows; begin += step)
        threads.emplace_back(work, begin, std::min(rows, begin + step));
    work(0, std::min(rows, step));
    for (auto &thread : threads)
        thread.join();
}

QImage LayerComposer::blackImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 0));
    return image;
}

bool LayerComposer::isSetPixel(const QImage &image, int x, int y)
{
    const QColor colour(image.pixel(x, y));
    return colour.red() > 0 || colour.green() > 0 || colour.blue() > 0;
}

QImage LayerComposer::compose(const QImage &image1, const QImage &image2)
{
    const int width = image1.width();
    const int height = image1.height();
    QImage combined(width, height, QImage::Format_RGB32);
    if (combined.isNull())
        return combined;
    const std::vector<bool> table1 = colourTableSet(image1);
    const std::vector<bool> table2 = colourTableSet(image2);
    const int width2 = std::min(width, image2.width());
    const int height2 = std::min(height, image2.height());

    // bits() once, here: scanLine() on a non-const image may touch shared
    // bookkeeping, which the row threads must not race on.
    uchar *const bits = combined.bits();
    const qsizetype stride = combined.bytesPerLine();
    parallelRows(height, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            auto *out = reinterpret_cast<QRgb *>(bits + y * stride);
            std::fill(out, out + width, black);
            forEachSet(image1, table1, y, width, [out](int x) { out[x] = green; });
            if (y < height2)
                forEachSet(image2, table2, y, width2, [out](int x) { out[x] = yellow; });
        }
    });
    return combined;
}

QImage LayerComposer::composeByPainting(const QImage &image1, const QImage &image2)
{
    QImage combined(image1.width(), image1.height(), QImage::Format_RGB32);
    combined.fill(QColor(0, 0, 0));
    QPainter painter(&combined);
    for (int x = 0; x < image1.width(); ++x)
        for (int y = 0; y < image1.height(); ++y)
            if (isSetPixel(image1, x, y)) {
                painter.setPen(QColor(0, 255, 0, 255));
                painter.drawPoint(x, y);
            }
    for (int x = 0; x < image2.width(); ++x)
        for (int y = 0; y < image2.height(); ++y)
            if (isSetPixel(image2, x, y)) {
                painter.setPen(QColor(255, 255, 0, 255));
                painter.drawPoint(x, y);
            }
    painter.end();
    return combined;
}
