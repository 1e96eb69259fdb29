/*
 * Turns lists of drop positions into circles that become children of one group, so they move, hide
 * and are deleted with it. Both public draw calls go through drawDrops() and differ only in the
 * pen and brush they pass. Each call adds circles to those already there, and a later change of
 * pen, brush or size leaves those untouched.
 */
#include "dropgroupitemgroup.h"

#include <QGraphicsEllipseItem>

DropGroupItemGroup::DropGroupItemGroup()
    : QGraphicsItemGroup(nullptr)
    , dropSizeInPixel(2.2)
{
    penCI.setWidthF(0.02);
    penCI.setStyle(Qt::SolidLine);
    penCI.setBrush(Qt::white);
    penDI.setWidthF(0.02);
    penDI.setStyle(Qt::SolidLine);
    penDI.setBrush(Qt::yellow);
    const QColor colorCI(200, 200, 200, 180);
    brushCI.setColor(colorCI);
    brushCI.setStyle(Qt::SolidPattern);
    const QColor colorDI(237, 185, 50, 180);
    brushDI.setColor(colorDI);
    brushDI.setStyle(Qt::SolidPattern);
}

void DropGroupItemGroup::drawDrops(
    const std::vector<DropPosition> &items, const QBrush &brush, const QPen &pen)
{
    for (const auto &item : items) {
        // Centred on the scene point (column, row): the pixel's top-left corner.
        const double x = item.second - dropSizeInPixel / 2;
        const double y = item.first - dropSizeInPixel / 2;
        // With size 2.2, a drop at row 10, column 20 gets its corner at (18.9, 8.9).
        auto *ellipse = new QGraphicsEllipseItem(x, y, dropSizeInPixel, dropSizeInPixel);
        ellipse->setBrush(brush);
        ellipse->setPen(pen);
        addToGroup(ellipse);
    }
}

void DropGroupItemGroup::drawCIDrops(const std::vector<DropPosition> &items)
{
    drawDrops(items, brushCI, penCI);
}

void DropGroupItemGroup::drawDIDrops(const std::vector<DropPosition> &items)
{
    drawDrops(items, brushDI, penDI);
}
