#include "fitarrowsitem.h"

#include <QPainter>

#include <cmath>

FitArrowsItem::FitArrowsItem(std::vector<Arrow> arrows, double scale)
    : m_arrows(std::move(arrows))
    , m_scale(scale)
{
    setZValue(50); // over the top image, under the ruler
    for (const Arrow &a : m_arrows) {
        const QPointF tip = a.centre + a.residual * m_scale;
        m_bounds |= QRectF(a.centre, tip).normalized().adjusted(-40, -40, 40, 40);
    }
}

QRectF FitArrowsItem::boundingRect() const
{
    return m_bounds;
}

void FitArrowsItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    // Sizes in screen pixels whatever the zoom.
    const double unit = 1 / std::max(1e-9, painter->worldTransform().m11());
    for (const Arrow &a : m_arrows) {
        QPen pen;
        pen.setCosmetic(true);
        pen.setWidth(2);
        if (!a.reliable && !a.outlier) {
            pen.setColor(QColor(160, 160, 160));
            painter->setPen(pen);
            const double s = 8 * unit;
            painter->drawLine(a.centre + QPointF(-s, -s), a.centre + QPointF(s, s));
            painter->drawLine(a.centre + QPointF(-s, s), a.centre + QPointF(s, -s));
            continue;
        }
        const double size = std::hypot(a.residual.x(), a.residual.y());
        pen.setColor(a.outlier ? QColor(255, 60, 60)
                : size < 0.3   ? QColor(80, 220, 90)
                : size < 1     ? QColor(255, 180, 40)
                               : QColor(255, 60, 60));
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        if (a.outlier)
            painter->drawEllipse(a.centre, 10 * unit, 10 * unit);
        const QPointF tip = a.centre + a.residual * m_scale;
        painter->drawEllipse(a.centre, 3 * unit, 3 * unit);
        painter->drawLine(a.centre, tip);
        if (size > 1e-9) {
            // The head: two short strokes back from the tip.
            const QPointF back
                = (a.centre - tip) / std::hypot((a.centre - tip).x(), (a.centre - tip).y());
            const QPointF side(-back.y(), back.x());
            painter->drawLine(tip, tip + (back * 8 + side * 4) * unit);
            painter->drawLine(tip, tip + (back * 8 - side * 4) * unit);
        }
    }
    painter->restore();
}
