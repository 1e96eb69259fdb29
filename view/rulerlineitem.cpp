/*
 * Draws a measuring line in two stages: the position setters snap each end to a pixel centre and
 * only store it, then draw() hands both ends to the line item and shows it. getLength() uses the
 * stored ends, so it can differ from the drawn line until draw() runs. The strokes keep a fixed
 * screen size, so the bounding rectangle depends on the scale given to setViewScale().
 */
#include "rulerlineitem.h"

#include "viewgeometry.h"

#include <QPainter>

#include <cmath>

namespace {

// Half the length of an end mark, and the outline's extra width, in screen
// pixels.
constexpr double markHalf = 7;
constexpr double outline = 2;

} // namespace

RulerLineItem::RulerLineItem()
{
    setZValue(100);
    pen.setStyle(Qt::SolidLine);
    pen.setWidthF(width);
    pen.setBrush(QColor(255, 0, 255));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCosmetic(true);
    setPen(pen);
}

void RulerLineItem::setStartPosition(const QPointF &point)
{
    const QPointF centre = ViewGeometry::pixelCentre(point);
    x_start = centre.x();
    y_start = centre.y();
}

void RulerLineItem::setEndPosition(const QPointF &point)
{
    const QPointF centre = ViewGeometry::pixelCentre(point);
    x_end = centre.x();
    y_end = centre.y();
}

void RulerLineItem::draw()
{
    setLine(x_start, y_start, x_end, y_end);
    show();
}

double RulerLineItem::getLength(double factorX, double factorY)
{
    length = ViewGeometry::lineLength(
        QPointF(x_start, y_start), QPointF(x_end, y_end), factorX, factorY);
    return length;
}

void RulerLineItem::setViewScale(double scale)
{
    // boundingRect() divides by this scale, so zero and negative values are refused.
    if (scale <= 0 || scale == m_viewScale)
        return;
    // The scene must hear of the new bounds before the margin changes, or its item index goes
    // stale.
    prepareGeometryChange();
    m_viewScale = scale;
}

QRectF RulerLineItem::boundingRect() const
{
    // With the default width this is 12 screen pixels in scene units: 24 units at scale 0.5, 3 at
    // scale 4.
    const double margin = (markHalf + width + outline) / m_viewScale;
    return QRectF(line().p1(), line().p2()).normalized().adjusted(-margin, -margin, margin, margin);
}

QPainterPath RulerLineItem::shape() const
{
    QPainterPath path;
    path.addRect(boundingRect());
    return path;
}

void RulerLineItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    const QLineF l = line();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    // Screen pixels in scene units, the vertical stretch included.
    const QTransform &t = painter->worldTransform();
    const double ux = 1 / std::max(1e-9, std::hypot(t.m11(), t.m12()));
    const double uy = 1 / std::max(1e-9, std::hypot(t.m21(), t.m22()));
    QPointF across(0, 0);
    if (l.length() > 0) {
        // Perpendicular on the screen, a mark's half length long.
        const QPointF d((l.dx()) / ux, (l.dy()) / uy);
        const double n = std::hypot(d.x(), d.y());
        // A quarter turn in screen pixels, then back to scene units: for a horizontal line with uy
        // 0.5 this is (0, 3.5), which shows 7 pixels long.
        across = QPointF(-d.y() / n * markHalf * ux, d.x() / n * markHalf * uy);
    }
    QPen dark(QColor(0, 0, 0));
    dark.setCosmetic(true);
    dark.setWidthF(pen.widthF() + 2 * outline);
    dark.setCapStyle(Qt::RoundCap);
    // Dark goes first, so the coloured strokes cover its middle and leave an edge.
    for (const QPen &p : { dark, pen }) {
        painter->setPen(p);
        painter->drawLine(l);
        if (l.length() > 0) {
            painter->drawLine(l.p1() - across, l.p1() + across);
            painter->drawLine(l.p2() - across, l.p2() + across);
        }
    }
    painter->restore();
}
