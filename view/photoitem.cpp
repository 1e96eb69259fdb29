#include "photoitem.h"

#include <QPaintEngine>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <cmath>

PhotoItem::PhotoItem()
{
    // Its own drawing is kept instead.
    setCacheMode(QGraphicsItem::NoCache);
}

bool PhotoItem::keptCovers(const QTransform &transform, const QRect &area, QPoint *shift) const
{
    if (m_part.isNull() || m_partKey != pixmap().cacheKey()
        || transform.m11() != m_partTransform.m11() || transform.m22() != m_partTransform.m22())
        return false;
    const double dx = transform.dx() - m_partTransform.dx();
    const double dy = transform.dy() - m_partTransform.dy();
    if (dx != std::round(dx) || dy != std::round(dy) || std::abs(dx) > 1e9 || std::abs(dy) > 1e9)
        return false;
    *shift = QPoint(static_cast<int>(dx), static_cast<int>(dy));
    return m_partArea.translated(*shift).contains(area);
}

void PhotoItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    const QTransform transform = painter->worldTransform();
    const QPixmap &shown = pixmap();
    QRect visible, exposed;
    if (!shown.isNull() && transformationMode() == Qt::FastTransformation
        && !(option->state & QStyle::State_Selected) && painter->paintEngine()
        && painter->paintEngine()->type() == QPaintEngine::Raster && painter->opacity() == 1
        && painter->compositionMode() == QPainter::CompositionMode_SourceOver
        && painter->device()->devicePixelRatioF() == 1
        && (!painter->viewTransformEnabled() || painter->window() == painter->viewport())) {
        const QPaintDevice *device = painter->device();
        // All of the image the device shows, and the part of it to paint now.
        visible = transform.mapRect(QRectF(offset(), QSizeF(shown.size()))).toAlignedRect()
            & QRect(0, 0, device->width(), device->height());
        exposed = painter->hasClipping()
            ? visible & transform.mapRect(painter->clipBoundingRect()).toAlignedRect()
            : visible;
    }
    if (exposed.isEmpty() || !ScaledDraw::suits(transform, visible)) {
        QGraphicsPixmapItem::paint(painter, option, widget);
        return;
    }
    QPoint shift;
    if (painter->renderHints() != m_partHints || !keptCovers(transform, exposed, &shift)) {
        // Drawn into memory kept from the last time where the size is the
        // same: new memory would be faulted in page by page.
        if (m_part.size() != visible.size())
            m_part = QImage(visible.size(), QImage::Format_ARGB32_Premultiplied);
        // A raster pixmap's image shares its pixels.
        m_draw.draw(m_part, visible, transform, offset(), shown.toImage(), painter->renderHints());
        m_partArea = visible;
        m_partTransform = transform;
        m_partKey = shown.cacheKey();
        m_partHints = painter->renderHints();
        shift = QPoint();
    }
    // Not save() and restore(): a painter's saved state is a large block
    // of memory each time.
    painter->setWorldTransform(QTransform());
    painter->drawImage(exposed.topLeft(), m_part,
        exposed.translated(-(m_partArea.topLeft() + shift)));
    painter->setWorldTransform(transform);
}
