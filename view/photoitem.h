#ifndef KORVATH_PHOTOITEM_H
#define KORVATH_PHOTOITEM_H

#include "scaleddraw.h"

#include <QGraphicsPixmapItem>
#include <QTransform>

// The base job's composed layer. Drawn as a pixmap item draws itself, but a
// large scaled view of it (a fitted view, a new zoom) is drawn in stripes on
// several threads, and kept: the part of the view it covers is drawn again
// from what was kept while the scale stays, also after a pan by whole
// pixels, as a device-coordinate cache would (without its second copy).
class PhotoItem : public QGraphicsPixmapItem
{
public:
    PhotoItem();

    void paint(
        QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    // Whether the kept drawing was made under transform (but for a shift by
    // whole pixels) of the pixmap now shown, and covers area; its offset
    // from area's frame then.
    bool keptCovers(const QTransform &transform, const QRect &area, QPoint *shift) const;

    ScaledDraw m_draw;
    QImage m_part; // the last drawing, of m_partArea in device pixels
    QRect m_partArea;
    QTransform m_partTransform;
    qint64 m_partKey = 0; // the pixmap's it was drawn of
    QPainter::RenderHints m_partHints;
};

#endif
