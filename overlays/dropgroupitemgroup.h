#ifndef KORVATH_DROPGROUPITEMGROUP_H
#define KORVATH_DROPGROUPITEMGROUP_H

#include <QBrush>
#include <QGraphicsItemGroup>
#include <QPen>

#include <utility>
#include <vector>

// The markers of one drop detection: a circle per drop, CI drops light grey,
// DI drops amber above them. Positions are (row, column) in image pixels.
class DropGroupItemGroup : public QGraphicsItemGroup
{
public:
    enum { Type = UserType + 3 };
    using DropPosition = std::pair<int, int>;

    DropGroupItemGroup();

    int type() const override { return Type; }

    // The group must be in a scene already.
    void drawCIDrops(const std::vector<DropPosition> &items);
    void drawDIDrops(const std::vector<DropPosition> &items);

    double dropSizeInPixel; // marker diameter, image pixels
    QPen penCI;
    QPen penDI;
    QBrush brushCI;
    QBrush brushDI;

private:
    void drawDrops(const std::vector<DropPosition> &items, const QBrush &brush, const QPen &pen);
};

#endif
