#ifndef KORVATH_PHOTOITEM_H
#define KORVATH_PHOTOITEM_H

#include "scaleddraw.h"

#include <QGraphicsPixmapItem>
#include <QTransform>

#include <mutex>

// The base job's composed layer. Drawn as a pixmap item draws itself, but a
// large scaled view of it (a fitted view, a new zoom) is drawn in stripes on
// several threads, and kept: the part of the view it covers is drawn again
// from what was kept while the scale stays, also after a pan by whole
// pixels, as a device-coordinate cache would (without its second copy).
// The view of a next image can be begun before it is the photo, on any
// thread (drawAhead()): the photo it becomes takes that drawing if it is
// the very view prepare() then asks for.
class PhotoItem : public QGraphicsPixmapItem
{
public:
    // A view the photo is shown in: transform the item's to the device,
    // visible the part of the device an image of the photo's size covers in
    // it, hints the painter's. Empty where nothing would be drawn ahead.
    struct Outlook
    {
        QTransform transform;
        QRect visible;
        QPainter::RenderHints hints;
        QPointF offset;
        QSize size;
    };

    PhotoItem();
    ~PhotoItem() override;

    // The view the photo would be shown in as transform and device say, for
    // an image of the photo's size.
    Outlook outlook(const QTransform &transform, const QRect &device,
        QPainter::RenderHints hints) const;
    // Begins drawing image in outlook on the threads, if it is of the size
    // the outlook is for; any thread may call it. image's pixels must stay
    // unchanged until the next prepare().
    void drawAhead(const Outlook &outlook, const QImage &image);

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
    // Whether the drawing begun ahead is of the pixmap now shown, in this
    // view; it is then the kept drawing.
    bool takeAhead(const QTransform &transform, const QRect &visible, QPainter::RenderHints hints);
    // Says what m_part now holds: the pixmap shown, in this view.
    void keepAs(const QTransform &transform, const QRect &visible, QPainter::RenderHints hints);
    static QImage::Format partFormat(QPainter::RenderHints hints);

    // m_draw and the drawing ahead are shared with the thread that draws
    // ahead.
    std::mutex m_drawLock;
    ScaledDraw m_draw;
    QImage m_part; // the last drawing, of m_partArea in device pixels
    QRect m_partArea;
    QTransform m_partTransform;
    qint64 m_partKey = 0; // the pixmap's it was drawn of
    QPainter::RenderHints m_partHints;
    QImage m_ahead; // drawn ahead, of m_aheadSource in m_aheadOutlook
    QImage m_aheadSource;
    Outlook m_aheadOutlook;
};

#endif
