/*
 * Styles a rectangle item once and sizes it on request. setImageSize() only stores the size;
 * draw() computes the rectangle from it and the current pitches, so call draw() after changing
 * either, or the old outline stays.
 */
#include "trayrectitem.h"

#include "traygeometry.h"

trayRectItem::trayRectItem()
    : QGraphicsRectItem(nullptr)
    , ResolutionInUM_PrintAxis(36)
    , ResolutionInUM_GroupAxis(35.25)
{
    pen.setWidth(20); // image pixels: not cosmetic, it scales with the zoom
    pen.setStyle(Qt::SolidLine);
    pen.setBrush(Qt::gray);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    setPen(pen);
    setZValue(-1);
    brush.setStyle(Qt::NoBrush);
    brush.setColor(Qt::gray);
    setBrush(brush);
}

void trayRectItem::setImageSize(double imageWidth, double imageHeight)
{
    width = imageWidth;
    height = imageHeight;
}

void trayRectItem::draw()
{
    setRect(
        TrayGeometry::trayRect(width, height, ResolutionInUM_GroupAxis, ResolutionInUM_PrintAxis));
}
