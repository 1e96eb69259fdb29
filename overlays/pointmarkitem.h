#ifndef KORVATH_POINTMARKITEM_H
#define KORVATH_POINTMARKITEM_H

#include <QColor>
#include <QGraphicsItem>
#include <QString>

// A point the operator picked: a ring with a cross through its middle and
// a number beside it, the same few screen pixels at every zoom, on a black
// edge so that it shows on any ink. Its position is the point itself; the
// label stands above the right arm, or below it, so that two marks on one
// point both read.
class PointMarkItem : public QGraphicsItem
{
public:
    enum { Type = UserType + 7 };

    PointMarkItem(const QString &label, const QColor &colour, bool labelBelow);

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
    QString label() const { return m_label; }

private:
    QString m_label;
    QColor m_colour;
    bool m_below;
};

#endif
