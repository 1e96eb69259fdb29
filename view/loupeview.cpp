/*
 * Shows the scene magnified around m_centre, with a cross on m_corner and a label painted over it.
 * The centre is stored because a new transform or size can shift the view, so both are followed by
 * centring again. The wheel changes nothing here: wheelStep leaves the new magnification to
 * whoever listens.
 */
#include "loupeview.h"

#include "viewgeometry.h"

#include <QPainter>
#include <QWheelEvent>

LoupeView::LoupeView(QGraphicsScene *scene, const QString &label, QWidget *parent)
    : QGraphicsView(scene, parent)
    , m_label(label)
{
    // The scene is shared, so mouse input here must not select or move its items.
    setInteractive(false);
    setAccessibleName(QStringLiteral("Loupe, %1 corner of the overlap").arg(label));
    setAccessibleDescription(QStringLiteral(
        "The %1 corner where the top overlaps the base, magnified; the wheel changes the "
        "magnification")
                                 .arg(label));
    // Free to centre anywhere, even on a corner at the scene's edge.
    setSceneRect(QRectF(-100000, -100000, 200000, 200000));
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setBackgroundBrush(QBrush(QColor(30, 30, 30)));
    setTransformationAnchor(QGraphicsView::AnchorViewCenter);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    // The cross and label sit in viewport pixels, so scrolling old content along would leave stale
    // copies of them.
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    setToolTip(QStringLiteral("%1 of the overlap; the wheel changes the magnification").arg(label));
}

void LoupeView::setMagnification(double magnification)
{
    // Replaces the transform instead of multiplying it, so repeated calls do not add up.
    setTransform(
        QTransform::fromScale(magnification, magnification * ViewGeometry::verticalStretch));
    centerOn(m_centre);
}

void LoupeView::setTarget(const QPointF &centre, const QPointF &corner)
{
    m_centre = centre;
    m_corner = corner;
    centerOn(centre);
    // centerOn() may not scroll at all when only the corner changed, yet the cross has to move.
    viewport()->update();
}

void LoupeView::resizeEvent(QResizeEvent *event)
{
    QGraphicsView::resizeEvent(event);
    centerOn(m_centre);
}

void LoupeView::wheelEvent(QWheelEvent *event)
{
    emit wheelStep(event->angleDelta().y());
    // The base handler is not called, as it would scroll the loupe off its target.
    event->accept();
}

void LoupeView::drawForeground(QPainter *painter, const QRectF &)
{
    painter->save();
    // In viewport pixels from here on.
    const QPointF at = mapFromScene(m_corner);
    painter->resetTransform();
    QPen pen(QColor(255, 255, 255, 220));
    pen.setCosmetic(true);
    pen.setWidth(1);
    painter->setPen(pen);
    painter->drawLine(QPointF(at.x() - 9, at.y()), QPointF(at.x() + 9, at.y()));
    painter->drawLine(QPointF(at.x(), at.y() - 9), QPointF(at.x(), at.y() + 9));
    // Only the size of this box is used, since its origin is relative to the text's baseline. A
    // text of 60 x 15 gets a 66 x 17 background.
    const QRect box = painter->fontMetrics().boundingRect(m_label).adjusted(-3, -1, 3, 1);
    const QRect labelRect(QPoint(2, 2), box.size());
    painter->fillRect(labelRect, QColor(0, 0, 0, 170));
    painter->drawText(labelRect, Qt::AlignCenter, m_label);
    painter->restore();
}
