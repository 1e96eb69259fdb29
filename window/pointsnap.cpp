/*
 * Finds what a click points at: the nearest set pixel within the slack, then the blob joined to
 * it, whose mean position replaces the click. neighbourhood names the part of the image to cut
 * out; snap takes that part with its top left corner as origin, walks it in its own coordinates
 * and adds origin back for the limits and the result. describe puts the outcome into words.
 * Nothing is kept between calls.
 */
#include "pointsnap.h"

#include <QRect>

#include <cmath>
#include <vector>

namespace {

bool isSet(const QImage &image, int x, int y)
{
    // The mask drops the alpha byte: 0xFF000000 counts as black, 0xFF000100 as set.
    return (image.pixel(x, y) & 0x00FFFFFFu) != 0;
}

} // namespace

QRect PointSnap::neighbourhood(const QSize &imageSize, const QPointF &at)
{
    const int x = static_cast<int>(std::floor(at.x()));
    const int y = static_cast<int>(std::floor(at.y()));
    // One pixel beyond the reach, so that a blob reaching it is seen to.
    return QRect(x - reach - 1, y - reach - 1, 2 * reach + 3, 2 * reach + 3)
        .intersected(QRect(QPoint(0, 0), imageSize));
}

PointSnap::Snap PointSnap::snap(const QImage &part, const QPoint &origin, const QSize &imageSize,
    const QPointF &at, double slack)
{
    Snap result;
    // The early returns below rely on this: they leave the click as it was, with the kind still
    // NoFeature.
    result.point = at;
    const QImage image = part.convertToFormat(QImage::Format_RGB32);
    const int w = image.width(), h = image.height();
    if (w == 0 || h == 0)
        return result;
    // The set pixel nearest the click within the slack (the one under the
    // pointer first).
    const double cx = at.x() - origin.x(), cy = at.y() - origin.y();
    const int r = static_cast<int>(std::ceil(std::max(0.0, slack)));
    int seedX = -1, seedY = -1;
    double best = 0;
    for (int y = static_cast<int>(std::floor(cy)) - r; y <= static_cast<int>(std::floor(cy)) + r;
         ++y)
        for (int x = static_cast<int>(std::floor(cx)) - r;
             x <= static_cast<int>(std::floor(cx)) + r; ++x) {
            if (x < 0 || y < 0 || x >= w || y >= h || !isSet(image, x, y))
                continue;
            // Distance from the click to the pixel's square.
            const double dx = std::max({ 0.0, x - cx, cx - (x + 1) });
            // With cy at 10.3, row 12 is 1.7 away, row 8 (it ends at 9) 1.3, and row 10, which
            // holds the click, 0.
            const double dy = std::max({ 0.0, y - cy, cy - (y + 1) });
            const double d = std::hypot(dx, dy);
            // Of equally near pixels the first met stays: the upper row, then the one further
            // left.
            if (d <= slack && (seedX < 0 || d < best)) {
                seedX = x;
                seedY = y;
                best = d;
            }
        }
    if (seedX < 0)
        return result;

    // The blob, followed through its 8 neighbours; sums in whole numbers so
    // that the centroid does not depend on the order of the walk.
    const QRect whole(QPoint(0, 0), imageSize);
    const QRect searched(origin.x() + static_cast<int>(std::floor(cx)) - reach,
        origin.y() + static_cast<int>(std::floor(cy)) - reach, 2 * reach + 1, 2 * reach + 1);
    // Pixels are marked when pushed, not when popped, so none is stacked twice and the sums count
    // each once.
    std::vector<unsigned char> seen(static_cast<std::size_t>(w) * h, 0);
    std::vector<std::pair<int, int>> stack { { seedX, seedY } };
    seen[static_cast<std::size_t>(seedY) * w + seedX] = 1;
    long long n = 0, sumX = 0, sumY = 0;
    bool atEdge = false, tooLarge = false;
    while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        ++n;
        sumX += x;
        sumY += y;
        const int gx = origin.x() + x, gy = origin.y() + y;
        if (gx == 0 || gy == 0 || gx == whole.right() || gy == whole.bottom())
            atEdge = true;
        if (!searched.contains(gx, gy))
            tooLarge = true;
        for (int ny = y - 1; ny <= y + 1; ++ny)
            for (int nx = x - 1; nx <= x + 1; ++nx) {
                if (nx < 0 || ny < 0 || nx >= w || ny >= h)
                    continue;
                unsigned char &mark = seen[static_cast<std::size_t>(ny) * w + nx];
                if (mark || !isSet(image, nx, ny))
                    continue;
                mark = 1;
                stack.emplace_back(nx, ny);
            }
    }
    result.pixels = n;
    // A blob that is both cut and too large is reported as cut.
    if (atEdge) {
        result.kind = Kind::AtEdge;
        return result;
    }
    if (tooLarge) {
        result.kind = Kind::TooLarge;
        return result;
    }
    result.kind = Kind::Centroid;
    // The 0.5 goes from pixel indices to pixel centres: with origin 100, columns 4 and 5 give 100
    // + 4.5 + 0.5 = 105, the middle of the span 104 to 106.
    result.point = QPointF(origin.x() + static_cast<double>(sumX) / n + 0.5,
        origin.y() + static_cast<double>(sumY) / n + 0.5);
    return result;
}

QString PointSnap::describe(const Snap &snap)
{
    switch (snap.kind) {
    case Kind::Centroid:
        return QStringLiteral("centre of a feature of %1 px").arg(snap.pixels);
    case Kind::NoFeature:
        return QStringLiteral("no feature under the pointer, taken as clicked");
    case Kind::AtEdge:
        return QStringLiteral("feature cut by the image's edge, taken as clicked");
    case Kind::TooLarge:
        return QStringLiteral("feature too large to centre, taken as clicked");
    }
    return {};
}
