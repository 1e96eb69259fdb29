/*
 * Draws an outline round each drop centre held in two lists, circles for one and squares for the
 * other. The constructor fixes the bounding rectangle from both lists, and paint() tests each
 * centre against the exposed part before drawing.
 */
#include "dropoutlineitem.h"

#include <QPainter>
#include <QPen>
#include <QStyleOptionGraphicsItem>

DropOutlineItem::DropOutlineItem(
    std::vector<DropPosition> ci, std::vector<DropPosition> di, double size)
    : m_ci(std::move(ci))
    , m_di(std::move(di))
    , m_size(size)
{
    // Positions are (row, column), so second gives x. Reaching a full size each way leaves half a
    // size for the pen: size 10 at column 30 bounds x 20 to 40, the outline spans 25 to 35.
    for (const auto *drops : { &m_ci, &m_di })
        for (const DropPosition &drop : *drops)
            m_bounds |= QRectF(drop.second - size, drop.first - size, 2 * size, 2 * size);
}

QRectF DropOutlineItem::boundingRect() const
{
    return m_bounds;
}

void DropOutlineItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    // Widened because centres are tested below, and an outline centred just outside still reaches
    // in.
    const QRectF exposed = option->exposedRect.adjusted(-m_size, -m_size, m_size, m_size);
    const double half = m_size / 2;
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    // A black edge, then the colour on it; cosmetic, so as wide at any zoom.
    for (const auto &[width, edge] : { std::pair<double, bool> { 4, true }, { 2, false } }) {
        QPen pen(edge ? QColor(Qt::black) : QColor(0, 255, 255), width);
        pen.setCosmetic(true);
        painter->setPen(pen);
        for (const DropPosition &drop : m_ci)
            if (exposed.contains(drop.second, drop.first))
                painter->drawEllipse(QPointF(drop.second, drop.first), half, half);
        pen.setColor(edge ? QColor(Qt::black) : QColor(255, 0, 255));
        painter->setPen(pen);
        for (const DropPosition &drop : m_di)
            if (exposed.contains(drop.second, drop.first))
                painter->drawRect(QRectF(drop.second - half, drop.first - half, m_size, m_size));
    }
}
