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
    ~PhotoItem() override;

    // Begins drawing, on the threads, the view the next paint will likely
    // ask for: transform the item's to the device, device its rectangle,
    // hints the painter's. The paint then waits for it, and uses it if it
    // is what it asks for.
    void prepare(const QTransform &transform, const QRect &device, QPainter::RenderHints hints);

    void paint(
        QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    // Whether the kept drawing was made under transform (but for a shift by
    // whole pixels) and hints, of the pixmap now shown, and covers area; its
    // offset from area's frame then.
    bool keptCovers(const QTransform &transform, QPainter::RenderHints hints, const QRect &area,
        QPoint *shift) const;
    // All of the image a device of that rectangle shows under transform;
    // empty where the threads would not pay.
    QRect visibleArea(const QTransform &transform, const QRect &device) const;
    // Draws the kept view anew; or begins to, where not `wait`.
    void drawPart(const QTransform &transform, const QRect &visible, QPainter::RenderHints hints,
        bool wait);

    ScaledDraw m_draw;
    QImage m_part; // the last drawing, of m_partArea in device pixels
    QRect m_partArea;
    QTransform m_partTransform;
    qint64 m_partKey = 0; // the pixmap's it was drawn of
    QPainter::RenderHints m_partHints;
};

#endif
