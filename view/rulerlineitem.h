#ifndef KORVATH_RULERLINEITEM_H
#define KORVATH_RULERLINEITEM_H

#include <QGraphicsLineItem>
#include <QPen>

// The ruler: a magenta line (a colour no job image has: they are black,
// green and yellow) from the centre of the start pixel to the centre of the
// end pixel, 3 device pixels wide at every zoom, outlined in black and with
// a cross-stroke at each end, above everything else (Z 100). Coordinates
// are scene units, image pixels.
class RulerLineItem : public QGraphicsLineItem
{
public:
    enum { Type = UserType + 1 };

    RulerLineItem();

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
    // The view's screen pixels per image pixel, for the end marks' room.
    void setViewScale(double scale);

    void setStartPosition(const QPointF &point);
    void setEndPosition(const QPointF &point);
    // Sets the line from start to end and shows the item.
    void draw();
    // The length with the differences scaled by units per pixel.
    double getLength(double factorX = 1, double factorY = 1);

    int defaultWith = 3;
    int width = defaultWith;
    QPen pen;
    double x_start = 0;
    double y_start = 0;
    double x_end = 0;
    double y_end = 0;
    double length = 0;

private:
    double m_viewScale = 1;
};

#endif
