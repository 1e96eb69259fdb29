/*
 * Paints a ring, four arms and a label in screen pixels about the item's own origin, which the
 * scene position places on the marked point. The constants below feed both boundingRect() and
 * paint(), so a change to either must still fit the other.
 */
#include "pointmarkitem.h"

#include <QFont>
#include <QPainter>
#include <QPen>

namespace {

constexpr double ring = 9; // screen pixels
constexpr double arm = 14;
constexpr double labelWidth = 60;

} // namespace

PointMarkItem::PointMarkItem(const QString &label, const QColor &colour, bool labelBelow)
    : m_label(label)
    , m_colour(colour)
    , m_below(labelBelow)
{
    // Screen pixels, whatever the zoom.
    setFlags(ItemIgnoresTransformations);
    // Presses go on to whatever lies beneath the mark.
    setAcceptedMouseButtons(Qt::NoButton);
    setZValue(10);
}

QRectF PointMarkItem::boundingRect() const
{
    // With these constants x runs from -17 to 77 and y from -17 to 17. The label's shifted copy
    // ends at x 73 and, when below, at y 17.
    return QRectF(-arm - 3, -arm - 3, 2 * arm + 6 + labelWidth, 2 * arm + 6);
}

void PointMarkItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    // Arms run from 4.5 to 14 pixels, crossing the ring at 9 and leaving the centre open.
    for (const bool edge : { true, false }) {
        QPen pen(edge ? QColor(Qt::black) : m_colour, edge ? 4 : 2);
        painter->setPen(pen);
        painter->drawEllipse(QPointF(0, 0), ring, ring);
        painter->drawLine(QPointF(-arm, 0), QPointF(-ring / 2, 0));
        painter->drawLine(QPointF(ring / 2, 0), QPointF(arm, 0));
        painter->drawLine(QPointF(0, -arm), QPointF(0, -ring / 2));
        painter->drawLine(QPointF(0, ring / 2), QPointF(0, arm));
    }
    QFont font = painter->font();
    font.setBold(true);
    painter->setFont(font);
    const QRectF text(arm - 2, m_below ? 2 : -arm - 2, labelWidth, arm);
    painter->setPen(Qt::black);
    painter->drawText(text.translated(1, 1), Qt::AlignLeft | Qt::AlignVCenter, m_label);
    painter->setPen(m_colour);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, m_label);
}
