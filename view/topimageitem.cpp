#include "topimageitem.h"

#include "viewgeometry.h"

#include <QApplication>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

TopImageItem::TopImageItem(const QPixmap &pixmap)
    : QGraphicsPixmapItem(pixmap)
{
    setFlag(QGraphicsItem::ItemIsMovable, true);
    setFlag(QGraphicsItem::ItemIsSelectable, true);
    // Without this flag Qt does not send ItemPositionHasChanged, and m_moved would not run.
    setFlag(QGraphicsItem::ItemSendsGeometryChanges, true);
    setZValue(1);
    setOpacity(0.5);
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
}

void TopImageItem::setDifferenceLook(bool on)
{
    if (m_difference == on)
        return;
    m_difference = on;
    setOpacity(on ? 1.0 : m_opacity);
    // The difference is taken against what lies below, which a cache of
    // the item alone cannot hold.
    setCacheMode(on ? QGraphicsItem::NoCache : QGraphicsItem::DeviceCoordinateCache);
    update();
}

void TopImageItem::setLookOpacity(double opacity)
{
    m_opacity = opacity;
    if (!m_difference)
        setOpacity(opacity);
}

void TopImageItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    if (!m_difference) {
        QGraphicsPixmapItem::paint(painter, option, widget);
        return;
    }
    // Matching set pixels cancel out; only the misfit stays bright.
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_Difference);
    QStyleOptionGraphicsItem plain(*option);
    // The base class outlines a selected item; clearing the state in a copy keeps that outline out
    // of the difference.
    plain.state &= ~QStyle::State_Selected;
    QGraphicsPixmapItem::paint(painter, &plain, widget);
    painter->restore();
}

void TopImageItem::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    m_pressPos = pos();
    m_pressScreen = event->screenPos();
    m_dragging = false;
    QGraphicsPixmapItem::mousePressEvent(event);
}

void TopImageItem::mouseMoveEvent(QGraphicsSceneMouseEvent *event)
{
    if (!m_dragging && (event->buttons() & Qt::LeftButton)) {
        // With a drag distance of 10, a move by (4, 5) is swallowed and one by (6, 4) starts the
        // drag.
        if ((event->screenPos() - m_pressScreen).manhattanLength()
            < QApplication::startDragDistance()) {
            event->accept();
            return;
        }
        m_dragging = true;
    }
    // From here the image follows the pointer from where it was pressed.
    QGraphicsPixmapItem::mouseMoveEvent(event);
}

void TopImageItem::mouseReleaseEvent(QGraphicsSceneMouseEvent *event)
{
    QGraphicsPixmapItem::mouseReleaseEvent(event);
    // A drag that ends exactly where it began reports nothing.
    if (pos() != m_pressPos && m_dragged)
        m_dragged();
}

QVariant TopImageItem::itemChange(GraphicsItemChange change, const QVariant &value)
{
    // Every place the top takes, by drag, key or alignment, is held to
    // 0.01 image pixels: what the status line, the question, the report and
    // the documents say of it is then the place itself, not its binary
    // noise.
    if (change == ItemPositionChange)
        return QGraphicsPixmapItem::itemChange(
            change, ViewGeometry::onPlacementGrid(value.toPointF()));
    if (change == ItemPositionHasChanged) {
        // The device-coordinate cache is drawn again at the new place. Kept,
        // it would only be shifted by whole screen pixels, and a move by a
        // fraction of one would put the top's edges a screen pixel away from
        // where drawing it afresh does: the same placement would look
        // different after a blink, the difference look or a nudge and back.
        update();
        if (m_moved)
            m_moved();
    }
    return QGraphicsPixmapItem::itemChange(change, value);
}
