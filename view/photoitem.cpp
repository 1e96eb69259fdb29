#include "photoitem.h"

#include <QPaintEngine>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

void PhotoItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    const QTransform transform = painter->worldTransform();
    const QPixmap &shown = pixmap();
    QRect area;
    if (!shown.isNull() && transformationMode() == Qt::FastTransformation
        && !(option->state & QStyle::State_Selected) && painter->paintEngine()
        && painter->paintEngine()->type() == QPaintEngine::Raster && painter->opacity() == 1
        && painter->compositionMode() == QPainter::CompositionMode_SourceOver) {
        QRectF drawn = transform.mapRect(QRectF(offset(), QSizeF(shown.size())));
        if (painter->hasClipping())
            drawn &= transform.mapRect(painter->clipBoundingRect());
        const QPaintDevice *device = painter->device();
        if (device->devicePixelRatioF() == 1)
            area = drawn.toAlignedRect() & QRect(0, 0, device->width(), device->height());
    }
    if (area.isEmpty() || !ScaledDraw::suits(transform, area)) {
        QGraphicsPixmapItem::paint(painter, option, widget);
        return;
    }
    // A raster pixmap's image shares its pixels.
    const QImage source = shown.toImage();
    // Drawn into memory kept from the last time where the size is the same:
    // new memory would be faulted in page by page.
    if (m_part.size() != area.size())
        m_part = QImage(area.size(), QImage::Format_ARGB32_Premultiplied);
    m_draw.draw(m_part, area, transform, offset(), source, painter->renderHints());
    painter->save();
    painter->resetTransform();
    painter->drawImage(area.topLeft(), m_part);
    painter->restore();
}
