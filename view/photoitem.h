#ifndef KORVATH_PHOTOITEM_H
#define KORVATH_PHOTOITEM_H

#include "scaleddraw.h"

#include <QGraphicsPixmapItem>

// The base job's composed layer. Drawn as a pixmap item draws itself, but a
// large scaled part of it (a fitted view, a new zoom) is drawn in stripes on
// several threads, into the view's cache of it.
class PhotoItem : public QGraphicsPixmapItem
{
public:
    PhotoItem() = default;

    void paint(
        QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    ScaledDraw m_draw;
    QImage m_part; // the last part drawn, the size of the view's cache of it
};

#endif
