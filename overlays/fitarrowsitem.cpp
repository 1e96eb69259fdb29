/*
 * Paints fit residuals as arrows, crosses and rings over an image. The constructor takes the
 * arrows and computes the bounds once, with the same tip formula as paint(), so a change to one
 * must be made in both.
 */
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
        // A tip left of or above its centre gives a negative size, hence normalized(). A zero
        // residual still gets an 80 by 80 box.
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
    // Each mark twice: a black outline, then its colour, so that it stands
    // out from the black, green and yellow of a job image alike.
    for (const bool outline : { true, false }) {
        for (const Arrow &a : m_arrows) {
            QPen pen;
            pen.setCosmetic(true);
            pen.setWidth(outline ? 5 : 2);
            pen.setCapStyle(Qt::RoundCap);
            const double size = std::hypot(a.residual.x(), a.residual.y());
            // The outlier test comes before the sizes, so an outlier is red however small. A
            // residual of (0.3, 0.4) has size 0.5: magenta.
            const QColor colour = !a.reliable && !a.outlier ? QColor(200, 200, 200)
                : a.outlier || size >= 1                    ? QColor(255, 40, 40)
                : size < 0.3                                ? QColor(0, 220, 255)
                                                            : QColor(255, 0, 255);
            pen.setColor(outline ? QColor(0, 0, 0) : colour);
            painter->setPen(pen);
            painter->setBrush(Qt::NoBrush);
            if (!a.reliable && !a.outlier) {
                // At zoom 4, unit is 0.25, so each arm spans 2 image pixels, 8 on screen.
                const double s = 8 * unit;
                painter->drawLine(a.centre + QPointF(-s, -s), a.centre + QPointF(s, s));
                painter->drawLine(a.centre + QPointF(-s, s), a.centre + QPointF(s, -s));
                continue;
            }
            if (a.outlier)
                painter->drawEllipse(a.centre, 10 * unit, 10 * unit);
            const QPointF tip = a.centre + a.residual * m_scale;
            painter->drawEllipse(a.centre, 3 * unit, 3 * unit);
            painter->drawLine(a.centre, tip);
            // A zero residual has no direction, and normalising it would divide by zero.
            if (size > 1e-9) {
                // The head: two short strokes back from the tip.
                const QPointF back
                    = (a.centre - tip) / std::hypot((a.centre - tip).x(), (a.centre - tip).y());
                // Perpendicular to back: for an arrow pointing right, back is (-1, 0) and side (0,
                // -1).
                const QPointF side(-back.y(), back.x());
                painter->drawLine(tip, tip + (back * 8 + side * 4) * unit);
                painter->drawLine(tip, tip + (back * 8 - side * 4) * unit);
            }
        }
    }
    painter->restore();
}
