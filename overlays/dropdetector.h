#ifndef KORVATH_DROPDETECTOR_H
#define KORVATH_DROPDETECTOR_H

#include <QImage>
#include <QPointF>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Finds CI and DI drops in a 4-byte-per-pixel image: CI drops in byte 0 of
// each pixel (blue in Format_RGB32 on a little-endian machine), DI drops in
// byte 1 (green).
namespace DropDetector {

// (row, column) in image pixels.
using DropPosition = std::pair<int, int>;

// The visible part of the image in scene units, truncated toward zero.
struct Bounds
{
    int x1 = 0;
    int y1 = 0;
    int x2 = 0;
    int y2 = 0;
};

Bounds visibleBounds(const QPointF &topLeft, const QPointF &pastBottomRight);

// "x1 y1 x2 y2\n".
std::string boundsLine(const Bounds &bounds);

// Strictly inside: y1 < row < y2 and x1 < column < x2.
inline bool inside(const DropPosition &p, const Bounds &b)
{
    return b.y1 < p.first && p.first < b.y2 && b.x1 < p.second && p.second < b.x2;
}

struct Candidates
{
    std::vector<DropPosition> ci; // row-major
    std::vector<DropPosition> di; // row-major
    std::int64_t ciTotal = 0; // candidates in the whole image, kept or not
    std::int64_t diTotal = 0;
};

// Scans the whole image. A position (row, column) is a candidate of a mask
// when the 2 x 2 window of rows row - 1 and row and columns column - 1 and
// column lies inside the image and all four mask values are 1 (the window
// sum with the 2 x 2 kernel of ones equals 4). The marker, centred on the
// top-left corner of pixel (row, column), thus sits in the middle of the
// block; row 0 and column 0 never qualify.
//
// With keep given, only candidates inside it are listed (the totals still
// count all), so a mostly-set image does not fill memory with positions
// nobody will see. Images not in a 4-byte format are converted to
// Format_RGB32 first.
Candidates findCandidates(const QImage &image, const Bounds *keep = nullptr);

std::vector<DropPosition> keepInside(
    const std::vector<DropPosition> &positions, const Bounds &bounds);

} // namespace DropDetector

#endif
