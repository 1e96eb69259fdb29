/*
 * Marks the pixels whose byte 0 or byte 1 is set, then looks for 2 x 2 blocks in which all four
 * are marked. findCandidates splits the image into bands of rows, scans them in parallel with
 * scanRows and joins the results in band order. visibleBounds and keepInside turn a view into
 * integer limits and filter a list by them, so a stored list can be narrowed without another scan.
 */
#include "dropdetector.h"

#include "usablecores.h"

#include <algorithm>
#include <system_error>
#include <thread>

DropDetector::Bounds DropDetector::visibleBounds(
    const QPointF &topLeft, const QPointF &pastBottomRight)
{
    // static_cast truncates toward zero: -3.7 gives -3.
    return { static_cast<int>(topLeft.x()), static_cast<int>(topLeft.y()),
        static_cast<int>(pastBottomRight.x()), static_cast<int>(pastBottomRight.y()) };
}

std::string DropDetector::boundsLine(const Bounds &b)
{
    return std::to_string(b.x1) + ' ' + std::to_string(b.y1) + ' ' + std::to_string(b.x2) + ' '
        + std::to_string(b.y2) + '\n';
}

std::vector<DropDetector::DropPosition> DropDetector::keepInside(
    const std::vector<DropPosition> &positions, const Bounds &bounds)
{
    std::vector<DropPosition> kept;
    for (const auto &p : positions)
        if (inside(p, bounds))
            kept.push_back(p);
    return kept;
}

namespace {

// What one band yields. Each band writes to its own Chunk, so the threads need no lock.
struct Chunk
{
    std::vector<DropDetector::DropPosition> ci;
    std::vector<DropDetector::DropPosition> di;
    std::int64_t ciTotal = 0;
    std::int64_t diTotal = 0;
};

// Bit 0: byte 0 of the pixel is not 0 (CI mask); bit 1: byte 1 (DI mask).
void rowMask(const uchar *line, int width, uchar *mask)
{
    const auto *px = reinterpret_cast<const quint32 *>(line);
    for (int c = 0; c < width; ++c) {
        // Memory order of the 4 bytes; on a little-endian machine byte 0 is
        // the low byte of the 32-bit value.
        const uchar *bytes = reinterpret_cast<const uchar *>(px + c);
        mask[c] = static_cast<uchar>((bytes[0] != 0) | ((bytes[1] != 0) << 1));
    }
}

void scanRows(const QImage &image, int begin, int end, const DropDetector::Bounds *keep, Chunk &out)
{
    const int width = image.width();
    std::vector<uchar> previous(static_cast<std::size_t>(width));
    std::vector<uchar> current(static_cast<std::size_t>(width));
    // Row 0 has no row above it. A later band starts by reading the last row of the band before
    // it, so a block across the border is found once, by the band that holds its lower row.
    const int first = std::max(begin, 1);
    if (first >= end)
        return;
    rowMask(image.constScanLine(first - 1), width, previous.data());
    for (int row = first; row < end; ++row) {
        rowMask(image.constScanLine(row), width, current.data());
        const bool rowInside = !keep || (keep->y1 < row && row < keep->y2);
        for (int column = 1; column < width; ++column) {
            // ANDing the masks tests both kinds at once: 3, 3, 1 and 3 give 1, a CI candidate but
            // no DI candidate.
            const uchar window
                = previous[column - 1] & previous[column] & current[column - 1] & current[column];
            if (!window)
                continue;
            const bool kept = rowInside && (!keep || (keep->x1 < column && column < keep->x2));
            if (window & 1) {
                ++out.ciTotal;
                if (kept)
                    out.ci.emplace_back(row, column);
            }
            if (window & 2) {
                ++out.diTotal;
                if (kept)
                    out.di.emplace_back(row, column);
            }
        }
        // The current row becomes the upper row of the next step, so its mask is not computed
        // twice.
        previous.swap(current);
    }
}

} // namespace

DropDetector::Candidates DropDetector::findCandidates(const QImage &source, const Bounds *keep)
{
    // Declared out here because image may point to it until the threads are joined.
    QImage converted;
    const QImage *image = &source;
    const auto format = source.format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32
        && format != QImage::Format_ARGB32_Premultiplied) {
        converted = source.convertToFormat(QImage::Format_RGB32);
        image = &converted;
    }
    Candidates result;
    const int height = image->height();
    if (height < 2 || image->width() < 2)
        return result;

    const int cores = static_cast<int>(UsableCores::count());
    // Bands get at least 128 rows where there is more than one, so small images are scanned
    // without extra threads.
    const int chunks = std::min(cores, std::max(1, height / 128));
    // Rounded up so that the bands cover the last row: 5556 rows in 8 bands give a step of 695,
    // and the last band has 691 rows.
    const int step = (height + chunks - 1) / chunks;
    std::vector<Chunk> parts(static_cast<std::size_t>(chunks));
    std::vector<std::thread> threads;
    for (int i = 1; i < chunks; ++i) {
        // Rounding up can use up the rows early: 25601 rows in 200 bands give a step of 129, and
        // band 199 would begin at 25671.
        const int begin = i * step;
        if (begin >= height)
            break;
        // Where no thread can be started (a process limit), here.
        try {
            threads.emplace_back(scanRows, std::cref(*image), begin, std::min(height, begin + step),
                keep, std::ref(parts[static_cast<std::size_t>(i)]));
        } catch (const std::system_error &) {
            scanRows(*image, begin, std::min(height, begin + step), keep,
                parts[static_cast<std::size_t>(i)]);
        }
    }
    // The calling thread takes the first band itself while the others run.
    scanRows(*image, 0, std::min(height, step), keep, parts[0]);
    for (auto &thread : threads)
        thread.join();

    // Taking the bands from top to bottom keeps both lists row-major, whichever thread finished
    // first.
    for (auto &part : parts) {
        result.ci.insert(result.ci.end(), part.ci.begin(), part.ci.end());
        result.di.insert(result.di.end(), part.di.begin(), part.di.end());
        result.ciTotal += part.ciTotal;
        result.diTotal += part.diTotal;
    }
    return result;
}
