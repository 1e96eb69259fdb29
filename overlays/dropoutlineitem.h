#ifndef KORVATH_DROPOUTLINEITEM_H
#define KORVATH_DROPOUTLINEITEM_H

#include <QGraphicsItem>

#include <utility>
#include <vector>

// Outlines that make the drop markers stand out from the green and yellow
// ink they lie on: a cyan ring round each CI drop, a magenta square round
// each DI drop, each on a black edge, a few screen pixels wide at every zoom.
// Drawn over the markers of the same detection. Positions are (row,
// column) in image pixels, the marker's centre.
class DropOutlineItem : public QGraphicsItem
{
public:
    enum { Type = UserType + 6 };
    using DropPosition = std::pair<int, int>;

    DropOutlineItem(std::vector<DropPosition> ci, std::vector<DropPosition> di, double size);

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    std::vector<DropPosition> m_ci;
    std::vector<DropPosition> m_di;
    double m_size;
    QRectF m_bounds;
};

#endif
