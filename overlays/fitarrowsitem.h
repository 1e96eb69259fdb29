#ifndef KORVATH_FITARROWSITEM_H
#define KORVATH_FITARROWSITEM_H

#include <QGraphicsItem>
#include <QPointF>

#include <vector>

// The fit check's windows over the image: each reliable window's residual
// (what is left once translation, rotation and scale are fitted, or a
// translation alone) as an arrow from its centre, lengthened by a stated
// factor and coloured by size (cyan within 0.3 px, magenta within 1 px, red
// beyond), outlined in black; a window without a match as a grey cross, one
// left out of the fit as a red ring. Scene units: image pixels; the pens
// keep their width on screen.
class FitArrowsItem : public QGraphicsItem
{
public:
    enum { Type = UserType + 5 };

    struct Arrow
    {
        QPointF centre;
        QPointF residual; // px
        bool reliable = false;
        bool outlier = false;
    };

    FitArrowsItem(std::vector<Arrow> arrows, double scale);

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    const std::vector<Arrow> &arrows() const { return m_arrows; }

private:
    std::vector<Arrow> m_arrows;
    double m_scale;
    QRectF m_bounds;
};

#endif
