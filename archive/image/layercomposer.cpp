#include "layercomposer.h"

#include "parallelrows.h"
#include "separationmask.h"

#include <QColor>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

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
    if (image1.isNull())
        return QImage();
    return compose(SeparationMask::fromImage(image1), SeparationMask::fromImage(image2));
}

void LayerComposer::faultIn(QImage *image)
{
    uchar *const bits = image->bits();
    const std::size_t bytes = static_cast<std::size_t>(image->sizeInBytes());
    constexpr std::size_t page = 4096;
    ParallelRows::run(static_cast<int>((bytes + page - 1) / page), [&](int begin, int end) {
        for (std::size_t at = std::size_t(begin) * page; at < std::min(bytes, std::size_t(end) * page);
             at += page)
            bits[at] = 0;
    });
}

QImage LayerComposer::compose(const SeparationMask &mask1, const SeparationMask &mask2)
{
    QImage combined(mask1.width(), mask1.height(), QImage::Format_RGB32);
    if (!combined.isNull())
        composeInto(mask1, mask2, &combined);
    return combined;
}

void LayerComposer::composeInto(
    const SeparationMask &mask1, const SeparationMask &mask2, QImage *image)
{
    QImage &combined = *image;
    const int width = mask1.width();
    const int height = mask1.height();
    const int width2 = std::min(width, mask2.width());
    const int height2 = std::min(height, mask2.height());

    // bits() once, here: scanLine() on a non-const image may touch shared
    // bookkeeping, which the row threads must not race on.
    uchar *const bits = combined.bits();
    const qsizetype stride = combined.bytesPerLine();
    ParallelRows::run(height, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            auto *out = reinterpret_cast<QRgb *>(bits + y * stride);
            const std::uint64_t *row1 = mask1.row(y);
            const std::uint64_t *row2 = y < height2 ? mask2.row(y) : nullptr;
            for (int x0 = 0; x0 < width; x0 += 64) {
                const std::uint64_t word1 = row1[x0 >> 6];
                std::uint64_t word2 = row2 && x0 < width2 ? row2[x0 >> 6] : 0;
                if (row2 && width2 - x0 < 64 && x0 < width2)
                    word2 &= (std::uint64_t(1) << (width2 - x0)) - 1; // clipped
                const int n = std::min(64, width - x0);
                if (!(word1 | word2)) {
                    std::fill(out + x0, out + x0 + n, black);
                    continue;
                }
                for (int k = 0; k < n; ++k)
                    out[x0 + k] = (word2 >> k) & 1 ? yellow : (word1 >> k) & 1 ? green : black;
            }
        }
    });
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
