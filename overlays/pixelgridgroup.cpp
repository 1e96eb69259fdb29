#include "pixelgridgroup.h"

#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QVector>

#include <algorithm>
#include <cmath>

PixelGridGroup::PixelGridGroup(int width, int height)
    : m_width(std::max(0, width))
    , m_height(std::max(0, height))
{
    pen1.setStyle(Qt::SolidLine);
    pen1.setBrush(Qt::white);
    pen1.setWidthF(GridGeometry::majorWidth);
    pen2.setStyle(Qt::SolidLine);
    pen2.setBrush(Qt::white);
    pen2.setWidthF(GridGeometry::minorWidth);
    // paint() gets the exposed part, not the whole rectangle, and draws into
    // a device-coordinate cache (the cache mode each line had as an item of
    // its own), so only a new zoom or a newly exposed strip redraws lines.
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption, true);
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
}

QRectF PixelGridGroup::boundingRect() const
{
    // Half the widest pen, and its square caps, beyond the image.
    const double margin = GridGeometry::majorWidth;
    return QRectF(0, 0, m_width, m_height).adjusted(-margin, -margin, margin, margin);
}

std::vector<GridGeometry::GridLine> PixelGridGroup::lines() const
{
    return GridGeometry::gridLines(m_width, m_height);
}

namespace {

// The device pixels a line covers across (or along) its length: those whose
// centres lie in (low, high]. A line narrower than a device pixel is widened
// to one, centred on its position, so it shows as a hairline (as a thin pen
// draws it) and lands in the pixel its position falls in.
void coveredPixels(double low, double high, int *first, int *last)
{
    *first = static_cast<int>(std::floor(low - 0.5)) + 1;
    *last = static_cast<int>(std::floor(high - 0.5));
}

} // namespace

void PixelGridGroup::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    const QRectF exposed = option->exposedRect.adjusted(-1, -1, 1, 1);
    const int x0 = std::max(0, static_cast<int>(std::floor(exposed.left())));
    const int x1 = std::min(m_width, static_cast<int>(std::ceil(exposed.right())));
    const int y0 = std::max(0, static_cast<int>(std::floor(exposed.top())));
    const int y1 = std::min(m_height, static_cast<int>(std::ceil(exposed.bottom())));
    if (x0 > x1 || y0 > y1)
        return;
    const QTransform t = painter->deviceTransform();
    if (t.type() > QTransform::TxScale || t.m11() <= 0 || t.m22() <= 0) {
        paintStroked(painter, x0, x1, y0, y1);
        return;
    }
    // The view only scales and moves, so every line is an axis-parallel
    // rectangle in device pixels: filled as such, a frame costs a fraction
    // of stroking a few hundred pens of fractional width.
    const QRectF device = t.mapRect(exposed);
    const auto fillLines = [&](const QPen &pen, bool major) {
        const double w = pen.widthF();
        const QBrush brush = pen.brush();
        for (int x = x0; x <= x1; ++x) {
            if ((x % 10 == 0) != major)
                continue;
            const double centre = t.m11() * x + t.dx();
            const double half = std::max(w * t.m11(), 1.0) / 2;
            // Square caps where the line really ends.
            const double top = y0 == 0 ? -w / 2 : y0;
            const double bottom = y1 == m_height ? m_height + w / 2 : y1;
            int c0, c1, r0, r1;
            coveredPixels(centre - half, centre + half, &c0, &c1);
            coveredPixels(std::max(t.m22() * top + t.dy(), device.top() - 1),
                          std::min(t.m22() * bottom + t.dy(), device.bottom() + 1), &r0, &r1);
            if (c1 >= c0 && r1 >= r0)
                painter->fillRect(QRect(c0, r0, c1 - c0 + 1, r1 - r0 + 1), brush);
        }
        for (int y = y0; y <= y1; ++y) {
            if ((y % 10 == 0) != major)
                continue;
            const double centre = t.m22() * y + t.dy();
            const double half = std::max(w * t.m22(), 1.0) / 2;
            const double left = x0 == 0 ? -w / 2 : x0;
            const double right = x1 == m_width ? m_width + w / 2 : x1;
            int c0, c1, r0, r1;
            coveredPixels(centre - half, centre + half, &r0, &r1);
            coveredPixels(std::max(t.m11() * left + t.dx(), device.left() - 1),
                          std::min(t.m11() * right + t.dx(), device.right() + 1), &c0, &c1);
            if (c1 >= c0 && r1 >= r0)
                painter->fillRect(QRect(c0, r0, c1 - c0 + 1, r1 - r0 + 1), brush);
        }
    };
    painter->save();
    painter->resetTransform();
    fillLines(pen2, false);
    fillLines(pen1, true);
    painter->restore();
}

void PixelGridGroup::paintStroked(QPainter *painter, int x0, int x1, int y0, int y1) const
{
    // Lines are cut to the exposed part (plus a pixel); where it reaches an
    // end of a line, the line keeps its true end and cap.
    QVector<QLineF> major, minor;
    for (int x = x0; x <= x1; ++x)
        (x % 10 == 0 ? major : minor) << QLineF(x, y0, x, y1);
    for (int y = y0; y <= y1; ++y)
        (y % 10 == 0 ? major : minor) << QLineF(x0, y, x1, y);
    painter->setPen(pen2);
    painter->drawLines(minor);
    painter->setPen(pen1);
    painter->drawLines(major);
}
