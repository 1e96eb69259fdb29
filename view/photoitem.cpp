#include "photoitem.h"

#include <QPaintEngine>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <cmath>
#include <utility>

PhotoItem::PhotoItem()
{
    // Its own drawing is kept instead.
    setCacheMode(QGraphicsItem::NoCache);
}

PhotoItem::~PhotoItem()
{
    // The threads may still be drawing into m_part or m_ahead.
    const std::lock_guard<std::mutex> lock(m_drawLock);
    m_draw.finish();
}

QImage::Format PhotoItem::partFormat(QPainter::RenderHints hints)
{
    // Opaque where it can be, so that showing it is a copy, not a blend
    // (an antialiased painter may leave edge pixels partly covered).
    return hints & QPainter::Antialiasing ? QImage::Format_ARGB32_Premultiplied
                                          : QImage::Format_RGB32;
}

PhotoItem::Outlook PhotoItem::outlook(
    const QTransform &transform, const QRect &device, QPainter::RenderHints hints) const
{
    const QRect visible = visibleArea(transform, device);
    if (visible.isEmpty())
        return {};
    return { transform, visible, hints, offset(), pixmap().size() };
}

void PhotoItem::drawAhead(const Outlook &outlook, const QImage &image)
{
    if (outlook.visible.isEmpty() || image.isNull() || image.size() != outlook.size)
        return;
    const std::lock_guard<std::mutex> lock(m_drawLock);
    const QImage::Format format = partFormat(outlook.hints);
    if (m_ahead.size() != outlook.visible.size() || m_ahead.format() != format)
        m_ahead = QImage(outlook.visible.size(), format);
    m_draw.start(m_ahead, outlook.visible, outlook.transform, outlook.offset, image, outlook.hints);
    // Held, so that no other image can come to lie where this one does
    // before prepare() compares them.
    m_aheadSource = image;
    m_aheadOutlook = outlook;
}

bool PhotoItem::takeAhead(
    const QTransform &transform, const QRect &visible, QPainter::RenderHints hints)
{
    if (m_aheadSource.isNull())
        return false;
    const QImage source = std::exchange(m_aheadSource, QImage());
    // The photo is the image drawn ahead where it shares its pixels: a
    // raster pixmap made of an image of its own format keeps the image's.
    const QImage shown = pixmap().toImage();
    if (shown.constBits() != source.constBits() || shown.format() != source.format()
        || shown.size() != source.size() || offset() != m_aheadOutlook.offset
        || transform != m_aheadOutlook.transform || visible != m_aheadOutlook.visible
        || hints != m_aheadOutlook.hints)
        return false;
    // The threads may still be drawing it: into the same pixels.
    m_part.swap(m_ahead);
    keepAs(transform, visible, hints);
    return true;
}

void PhotoItem::keepAs(
    const QTransform &transform, const QRect &visible, QPainter::RenderHints hints)
{
    m_partArea = visible;
    m_partTransform = transform;
    m_partKey = pixmap().cacheKey();
    m_partHints = hints;
}

bool PhotoItem::keptCovers(const QTransform &transform, QPainter::RenderHints hints,
    const QRect &area, QPoint *shift) const
{
    if (m_part.isNull() || m_partKey != pixmap().cacheKey() || hints != m_partHints
        || transform.m11() != m_partTransform.m11() || transform.m22() != m_partTransform.m22())
        return false;
    const double dx = transform.dx() - m_partTransform.dx();
    const double dy = transform.dy() - m_partTransform.dy();
    if (dx != std::round(dx) || dy != std::round(dy) || std::abs(dx) > 1e9 || std::abs(dy) > 1e9)
        return false;
    *shift = QPoint(static_cast<int>(dx), static_cast<int>(dy));
    return m_partArea.translated(*shift).contains(area);
}

QRect PhotoItem::visibleArea(const QTransform &transform, const QRect &device) const
{
    const QPixmap &shown = pixmap();
    if (shown.isNull() || transformationMode() != Qt::FastTransformation)
        return QRect();
    const QRect visible
        = transform.mapRect(QRectF(offset(), QSizeF(shown.size()))).toAlignedRect() & device;
    return ScaledDraw::suits(transform, visible) ? visible : QRect();
}

void PhotoItem::drawPart(
    const QTransform &transform, const QRect &visible, QPainter::RenderHints hints, bool wait)
{
    m_draw.finish();
    // Drawn into memory kept from the last time where the size is the
    // same: new memory would be faulted in page by page.
    const QImage::Format format = partFormat(hints);
    if (m_part.size() != visible.size() || m_part.format() != format)
        m_part = QImage(visible.size(), format);
    // A raster pixmap's image shares its pixels.
    if (wait)
        m_draw.draw(m_part, visible, transform, offset(), pixmap().toImage(), hints);
    else
        m_draw.start(m_part, visible, transform, offset(), pixmap().toImage(), hints);
    keepAs(transform, visible, hints);
}

void PhotoItem::prepare(
    const QTransform &transform, const QRect &device, QPainter::RenderHints hints)
{
    const QRect visible = visibleArea(transform, device);
    const std::lock_guard<std::mutex> lock(m_drawLock);
    if (takeAhead(transform, visible, hints))
        return;
    QPoint shift;
    if (!visible.isEmpty() && !keptCovers(transform, hints, visible, &shift))
        drawPart(transform, visible, hints, false);
}

void PhotoItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    const std::lock_guard<std::mutex> lock(m_drawLock);
    m_draw.finish();
    const QTransform transform = painter->worldTransform();
    QRect visible, exposed;
    if (!(option->state & QStyle::State_Selected) && painter->paintEngine()
        && painter->paintEngine()->type() == QPaintEngine::Raster && painter->opacity() == 1
        && painter->compositionMode() == QPainter::CompositionMode_SourceOver
        && painter->device()->devicePixelRatioF() == 1
        && (!painter->viewTransformEnabled() || painter->window() == painter->viewport())) {
        const QPaintDevice *device = painter->device();
        // All of the image the device shows, and the part of it to paint now.
        visible = visibleArea(transform, QRect(0, 0, device->width(), device->height()));
        exposed = painter->hasClipping()
            ? visible & transform.mapRect(painter->clipBoundingRect()).toAlignedRect()
            : visible;
    }
    if (exposed.isEmpty()) {
        QGraphicsPixmapItem::paint(painter, option, widget);
        return;
    }
    QPoint shift;
    if (!keptCovers(transform, painter->renderHints(), exposed, &shift)) {
        drawPart(transform, visible, painter->renderHints(), true);
        shift = QPoint();
    }
    if (!m_part.hasAlphaChannel()) {
        // Only the pixels the image covers are its: those whose middle lies
        // inside it, as a painter rounds an image's edges.
        const QRectF drawn = transform.mapRect(QRectF(offset(), QSizeF(pixmap().size())));
        exposed &= QRect(QPoint(qRound(drawn.left()), qRound(drawn.top())),
            QPoint(qRound(drawn.right()) - 1, qRound(drawn.bottom()) - 1));
    }
    // Not save() and restore(): a painter's saved state is a large block
    // of memory each time.
    painter->setWorldTransform(QTransform());
    painter->drawImage(exposed.topLeft(), m_part,
        exposed.translated(-(m_partArea.topLeft() + shift)));
    painter->setWorldTransform(transform);
}
