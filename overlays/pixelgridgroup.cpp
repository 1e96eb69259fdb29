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
    struct Axis
    {
        double scale, shift; // device = scale * scene + shift
        int first, last; // the lines' positions drawn along this axis
        int size; // the image's extent along it
        double deviceLow, deviceHigh; // the exposed part, in device pixels
    };
    const Axis xAxis { t.m11(), t.dx(), x0, x1, m_width, device.left(), device.right() };
    const Axis yAxis { t.m22(), t.dy(), y0, y1, m_height, device.top(), device.bottom() };
    // The lines of one pen at positions on across, running along the other
    // axis: vertical lines for across = x.
    const auto fillLines = [&](const QPen &pen, bool major, const Axis &across, const Axis &along) {
        const double w = pen.widthF();
        const QBrush brush = pen.brush();
        // Square caps where the lines really end.
        const double start = along.first == 0 ? -w / 2 : along.first;
        const double end = along.last == along.size ? along.size + w / 2 : along.last;
        int b0, b1;
        coveredPixels(std::max(along.scale * start + along.shift, along.deviceLow - 1),
            std::min(along.scale * end + along.shift, along.deviceHigh + 1), &b0, &b1);
        const double half = std::max(w * across.scale, 1.0) / 2;
        for (int at = across.first; at <= across.last; ++at) {
            if ((at % 10 == 0) != major)
                continue;
            const double centre = across.scale * at + across.shift;
            int a0, a1;
            coveredPixels(centre - half, centre + half, &a0, &a1);
            if (a1 < a0 || b1 < b0)
                continue;
            painter->fillRect(&across == &xAxis ? QRect(a0, b0, a1 - a0 + 1, b1 - b0 + 1)
                                                : QRect(b0, a0, b1 - b0 + 1, a1 - a0 + 1),
                brush);
        }
    };
    painter->save();
    painter->resetTransform();
    fillLines(pen2, false, xAxis, yAxis);
    fillLines(pen2, false, yAxis, xAxis);
    fillLines(pen1, true, xAxis, yAxis);
    fillLines(pen1, true, yAxis, xAxis);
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
