#include "rulerlineitem.h"

#include "viewgeometry.h"

RulerLineItem::RulerLineItem()
{
    setZValue(100);
    pen.setStyle(Qt::SolidLine);
    pen.setWidthF(width);
    pen.setBrush(Qt::yellow);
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
