#include "viewer.h"

#include "dropdetector.h"
#include "dropgroupitemgroup.h"
#include "dropoutlineitem.h"
#include "gridgeometry.h"
#include "imagerelease.h"
#include "photoitem.h"
#include "pixelgridgroup.h"
#include "rulerlineitem.h"
#include "trayrectitem.h"
#include "viewgeometry.h"
#include "zipfilereader.h"

#include <QGraphicsItemGroup>
#include <QGraphicsLineItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPen>
#include <QPixmapCache>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>

Viewer::Viewer(QWidget *parent)
    : QGraphicsView(parent)
    , _zoomMax(30)
    , _zoomMin(0.05)
    , ResolutionInUM_PrintAxis(ViewGeometry::printAxisPitchUM)
    , ResolutionInUM_GroupAxis(ViewGeometry::groupAxisPitchUM)
    , _empty(true)
    , _scene(new QGraphicsScene(this))
    , _photo(new PhotoItem)
    , _groupGrid(new QGraphicsItemGroup)
    , _RulerLine(new RulerLineItem)
    , _tray(new trayRectItem)
    , _showGrid(false)
    , _release(std::make_unique<ImageRelease>())
{
    // The top image and the grid are drawn from device-coordinate caches, the
    // photo from its own: a repaint that does not change the zoom blits them,
    // and a pan draws only the newly exposed strip (the photo's draws what
    // the view shows). Each cache is about the viewport's size, so the
    // pixmap cache gets room for a few of a large screen's.
    QPixmapCache::setCacheLimit(std::max(QPixmapCache::cacheLimit(), 160 * 1024));
    _scene->addItem(_groupGrid);
    _scene->addItem(_photo);
    _scene->addItem(_RulerLine);
    _scene->addItem(_tray);
    setScene(_scene);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorUnderMouse);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setBackgroundBrush(QBrush(QColor(30, 30, 30, 255)));
    setFrameShape(QFrame::NoFrame);
    // drawBackground() paints every pixel the photo leaves uncovered, so the
    // viewport need not be cleared first (opaque, it still scrolls by
    // blitting).
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setDragMode(QGraphicsView::ScrollHandDrag);
    // The cursor read-out needs moves without a pressed button.
    viewport()->setMouseTracking(true);
    connect(
        this, &Viewer::scaleChanged, this, [this] { _RulerLine->setViewScale(getScaleFactor()); });
}

Viewer::~Viewer() = default;

void Viewer::letGo(std::unique_ptr<ZipFileReader> reader)
{
    _release->inBackground(std::move(reader));
}

void Viewer::waitForReleases()
{
    _release->wait();
}

bool Viewer::hasPhoto() const
{
    return !_empty;
}

double Viewer::getScaleFactor() const
{
    return transform().mapRect(QRectF(0, 0, 1, 1)).width();
}

void Viewer::scaleScene(double factor)
{
    scale(factor, factor);
}

void Viewer::zoomStep(bool in, const QPointF &viewportPos)
{
    if (!hasPhoto())
        return;
    // The limits are tested before the step, so a step may end just beyond
    // them.
    if (in ? getScaleFactor() <= _zoomMax : getScaleFactor() >= _zoomMin)
        zoomAbout(viewportPos, in ? ViewGeometry::zoomInStep : ViewGeometry::zoomOutStep);
    emit scaleChanged();
}

QPointF Viewer::zoomCentre() const
{
    // Of the viewport without scroll bars: zooming in and out again comes
    // back to the same view whether they came or not.
    return QRectF(QPointF(0, 0), QSizeF(maximumViewportSize())).center();
}

void Viewer::setZoom(double zoom)
{
    if (!hasPhoto() || zoom <= 0)
        return;
    zoomAbout(zoomCentre(), zoom / getScaleFactor());
    emit scaleChanged();
}

void Viewer::zoomAbout(const QPointF &viewportPos, double factor)
{
    const QPointF scenePoint = viewportTransform().inverted().map(viewportPos);
    const ViewportAnchor anchor = transformationAnchor();
    setTransformationAnchor(QGraphicsView::NoAnchor);
    scaleScene(factor);
    setTransformationAnchor(anchor);
    _anchored = true;
    _anchorScene = scenePoint;
    _anchorViewport = viewportPos;
    keepUnder(scenePoint, viewportPos);
    // Back at the fitted scale, within a pixel of the fitted view: that view
    // exactly, so that the image lies on the same screen pixels as before.
    const QTransform now = transform();
    const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::abs(b); };
    if (_fitted && near(now.m11(), _fitTransform.m11()) && near(now.m22(), _fitTransform.m22())
        && QLineF(viewportTransform().map(QPointF(0, 0)), _fitOrigin).length() <= 1.0)
        fitInView();
}

void Viewer::keepUnder(const QPointF &scenePoint, const QPointF &viewportPos)
{
    // Where the scene is smaller than the viewport the view centres it, and
    // the point would drift: the scene is made to reach to every side of
    // what the viewport shows without scroll bars. Once they come, the
    // viewport shrinks, and this is done again (resizeEvent).
    const double sx = std::abs(transform().m11()), sy = std::abs(transform().m22());
    if (sx <= 0 || sy <= 0)
        return;
    const QSizeF view = QSizeF(maximumViewportSize());
    const QRectF shown(scenePoint.x() - viewportPos.x() / sx, scenePoint.y() - viewportPos.y() / sy,
        view.width() / sx, view.height() / sy);
    const QRectF image(_photo->pixmap().rect());
    // Rounding must never make it just wider or taller than the viewport
    // (scroll bars would come for nothing): a side within a hundredth of a
    // screen pixel of the viewport's is made a hundredth smaller.
    QRectF scene = image.united(shown);
    const auto trim = [](double side, double room) {
        return side > room - 0.01 && side < room + 0.01 ? room - 0.01 : side;
    };
    const QPointF middle = scene.center();
    scene.setSize(QSizeF(trim(scene.width() * sx, view.width()) / sx,
        trim(scene.height() * sy, view.height()) / sy));
    scene.moveCenter(middle);
    setSceneRect(scene);
    const QPointF now = viewportTransform().map(scenePoint);
    horizontalScrollBar()->setValue(
        horizontalScrollBar()->value() + qRound(now.x() - viewportPos.x()));
    verticalScrollBar()->setValue(verticalScrollBar()->value() + qRound(now.y() - viewportPos.y()));
}

void Viewer::fitInView()
{
    const QRectF rect = QRectF(_photo->pixmap().rect());
    if (rect.isNull())
        return;
    // Set again, it would be laid out again for nothing.
    if (sceneRect() != rect)
        setSceneRect(rect);
    if (!hasPhoto())
        return;
    // The viewport as it is without scroll bars: a fitted image needs none,
    // so a fit from a zoomed view (scroll bars shown) fills the view at once.
    const QRect viewrect(QPoint(), maximumViewportSize());
    if (viewrect.isEmpty()) {
        // No viewport to fit into yet: a factor of 0 would make the view
        // degenerate. Fit once the viewport has a size.
        _fitPending = true;
        return;
    }
    _fitPending = false;
    _fitted = false;
    _anchored = false;
    // Set at once, not scaled back to 1 and then to the fit: a view already
    // fitted to an image of the same size keeps the very same transform, and
    // a new image of that size repaints only itself, not the whole view.
    const double stretch = ViewGeometry::verticalStretch;
    const double factor = ViewGeometry::fitFactor(
        viewrect.size(), QSizeF(rect.width(), rect.height() * stretch));
    setTransform(factor > 0 ? QTransform::fromScale(factor, stretch * factor)
                            : QTransform::fromScale(1, stretch));
    _fitted = true;
    _fitTransform = transform();
    _fitOrigin = viewportTransform().map(QPointF(0, 0));
    emit scaleChanged();
}

void Viewer::resizeEvent(QResizeEvent *event)
{
    QGraphicsView::resizeEvent(event);
    // A fitted view stays fitted when the window, or the lines around the
    // view, change its size; a zoomed one keeps its scale.
    const bool fitted = _fitted && transform() == _fitTransform;
    if ((_fitPending || fitted) && !viewport()->rect().isEmpty())
        fitInView();
    else if (_anchored)
        keepUnder(_anchorScene, _anchorViewport);
}

void Viewer::setPhoto(const QPixmap &pixmap)
{
    QPixmap replaced = _photo->pixmap();
    if (!pixmap.isNull()) {
        _empty = false;
        _photo->setPixmap(pixmap);
        applyDragMode();
    } else {
        _empty = true;
        setDragMode(QGraphicsView::NoDrag);
        _photo->setPixmap(QPixmap());
    }
    _release->inBackground(std::move(replaced));
    resetDropItemGroup();
    emit photoChanged();
}

void Viewer::setNewPhoto(const QPixmap &pixmap)
{
    setPhoto(pixmap);
    drawGrid();
    drawTray();
    fitInView();
    // The fitted view is drawn on the photo's threads while the window says
    // what changed.
    static_cast<PhotoItem *>(_photo)->prepare(photoToDevice(), viewport()->rect(), renderHints());
    emit scaleChanged();
}

PhotoItem::Outlook Viewer::nextPhotoOutlook() const
{
    if (!hasPhoto() || !_fitted || _fitPending || transform() != _fitTransform)
        return {};
    return static_cast<const PhotoItem *>(_photo)->outlook(
        photoToDevice(), viewport()->rect(), renderHints());
}

QTransform Viewer::photoToDevice() const
{
    return _photo->deviceTransform(viewportTransform());
}

void Viewer::drawAhead(const PhotoItem::Outlook &outlook, const QImage &image)
{
    static_cast<PhotoItem *>(_photo)->drawAhead(outlook, image);
}

QPoint Viewer::QPointF2QPoint_floor(const QPointF &point)
{
    return ViewGeometry::floorToPixel(point);
}

bool Viewer::overPhoto(const QPointF &scenePoint) const
{
    return !_photo->pixmap().isNull() && _photo->contains(_photo->mapFromScene(scenePoint));
}

void Viewer::wheelEvent(QWheelEvent *event)
{
    emit wheel();
    if (!hasPhoto())
        return;
    // One event is one step, whatever its size.
    zoomStep(event->angleDelta().y() > 0, event->position());
}

void Viewer::setPanKeyHeld(bool held)
{
    if (_panKeyHeld == held)
        return;
    _panKeyHeld = held;
    if (_panning)
        return;
    if (held)
        viewport()->setCursor(Qt::OpenHandCursor);
    else
        restoreCursor();
}

void Viewer::mousePressEvent(QMouseEvent *event)
{
    _anchored = false; // a drag may pan
    if (hasPhoto()
        && (event->button() == Qt::MiddleButton
            || (event->button() == Qt::LeftButton && _panKeyHeld))) {
        // Not passed on: neither the top image nor the ruler takes it.
        _panning = true;
        _panLast = event->pos();
        viewport()->setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    const QPointF point = mapToScene(event->pos());
    if (overPhoto(point)) {
        _RulerLine->setStartPosition(point);
        emit mousePress(QPointF2QPoint_floor(point));
    }
    QGraphicsView::mousePressEvent(event);
}

void Viewer::mouseMoveEvent(QMouseEvent *event)
{
    if (_panning) {
        const QPoint delta = event->pos() - _panLast;
        _panLast = event->pos();
        horizontalScrollBar()->setValue(
            horizontalScrollBar()->value() + (isRightToLeft() ? delta.x() : -delta.x()));
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
        event->accept();
        return;
    }
    const QPointF point = mapToScene(event->pos());
    if (overPhoto(point)) {
        _RulerLine->setEndPosition(point);
        emit mouseMove(QPointF2QPoint_floor(point));
    }
    QGraphicsView::mouseMoveEvent(event);
}

void Viewer::mouseReleaseEvent(QMouseEvent *event)
{
    if (_panning) {
        if (event->buttons() & (Qt::MiddleButton | Qt::LeftButton))
            return; // the other pan button is still down
        _panning = false;
        if (_panKeyHeld)
            viewport()->setCursor(Qt::OpenHandCursor);
        else
            restoreCursor();
        emit buttonReleased();
        event->accept();
        return;
    }
    const QPointF point = mapToScene(event->pos());
    if (overPhoto(point)) {
        emit mouseRelease(QPointF2QPoint_floor(point));
        viewport()->update();
    }
    emit buttonReleased();
    QGraphicsView::mouseReleaseEvent(event);
}

void Viewer::paintEvent(QPaintEvent *event)
{
    const bool visible = GridGeometry::gridVisible(_showGrid, getScaleFactor());
    if (_groupGrid->isVisible() != visible)
        _groupGrid->setVisible(visible);
    QGraphicsView::paintEvent(event);
}

void Viewer::drawBackground(QPainter *painter, const QRectF &rect)
{
    // Where the photo covers all that is repainted, the background would be
    // painted over at once: the composed photos are opaque.
    const QPixmap &pixmap = _photo->pixmap();
    const QTransform toDevice = painter->worldTransform();
    if (!_photo->isVisible() || pixmap.isNull() || pixmap.hasAlphaChannel()
        || toDevice.type() > QTransform::TxScale) {
        QGraphicsView::drawBackground(painter, rect);
        return;
    }
    const QRectF photo = _photo->mapRectToScene(QRectF(pixmap.rect()));
    if (photo.contains(rect))
        return;
    // Elsewhere only around it: every device pixel whose middle lies inside
    // the photo is the photo's.
    const QRectF onDevice = toDevice.mapRect(photo);
    const QRect inner(QPoint(static_cast<int>(std::ceil(onDevice.left())),
                          static_cast<int>(std::ceil(onDevice.top()))),
        QPoint(static_cast<int>(std::floor(onDevice.right())) - 1,
            static_cast<int>(std::floor(onDevice.bottom())) - 1));
    const QRect all = toDevice.mapRect(rect).toAlignedRect();
    const QRect in = all & inner;
    painter->setWorldTransform(QTransform());
    if (in.isEmpty()) {
        painter->fillRect(all, backgroundBrush());
    } else {
        // The bands above and below it, and beside it between them.
        const QRect around[] = {
            QRect(QPoint(all.left(), all.top()), QPoint(all.right(), in.top() - 1)),
            QRect(QPoint(all.left(), in.bottom() + 1), QPoint(all.right(), all.bottom())),
            QRect(QPoint(all.left(), in.top()), QPoint(in.left() - 1, in.bottom())),
            QRect(QPoint(in.right() + 1, in.top()), QPoint(all.right(), in.bottom())),
        };
        for (const QRect &part : around)
            if (!part.isEmpty())
                painter->fillRect(part, backgroundBrush());
    }
    painter->setWorldTransform(toDevice);
}

void Viewer::toggleDragMode()
{
    if (dragMode() == QGraphicsView::ScrollHandDrag)
        setDragMode(QGraphicsView::NoDrag);
    else if (!_photo->pixmap().isNull())
        setDragMode(QGraphicsView::ScrollHandDrag);
}

void Viewer::setMeasuring(bool on)
{
    _measuring = on;
    applyDragMode();
    measuringChanged(on);
    emit stateChanged();
}

void Viewer::applyDragMode()
{
    setDragMode(_measuring ? QGraphicsView::NoDrag : QGraphicsView::ScrollHandDrag);
}

void Viewer::restoreCursor()
{
    // The cursor the drag mode gives (setDragMode() sets it only on a change).
    if (dragMode() == QGraphicsView::ScrollHandDrag)
        viewport()->setCursor(Qt::OpenHandCursor);
    else
        viewport()->unsetCursor();
}

void Viewer::drawGrid()
{
    const QRectF rect = QRectF(_photo->pixmap().rect());
    // A new image of the same size has the same grid.
    if (const auto *grid = qgraphicsitem_cast<PixelGridGroup *>(_groupGrid);
        grid && grid->imageWidth() == rect.width() && grid->imageHeight() == rect.height()) {
        _groupGrid->hide();
        return;
    }
    _scene->removeItem(_groupGrid);
    delete _groupGrid;
    _groupGrid
        = new PixelGridGroup(static_cast<int>(rect.width()), static_cast<int>(rect.height()));
    _scene->addItem(_groupGrid);
    _groupGrid->hide();
}

void Viewer::toggleGrid()
{
    _showGrid = !_showGrid;
    viewport()->update();
    emit stateChanged();
}

void Viewer::drawTray()
{
    _tray->ResolutionInUM_PrintAxis = ResolutionInUM_PrintAxis;
    _tray->ResolutionInUM_GroupAxis = ResolutionInUM_GroupAxis;
    const QRectF rect = QRectF(_photo->pixmap().rect());
    _tray->setImageSize(rect.width(), rect.height());
    _tray->draw();
}

QImage Viewer::getPixmapInPxArray() const
{
    QImage image = _photo->pixmap().toImage();
    const auto format = image.format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32
        && format != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_RGB32);
    return image;
}

void Viewer::resetDropItemGroup()
{
    if (!_dropGroup)
        return;
    if (_dropGroup->scene())
        _dropGroup->scene()->removeItem(_dropGroup);
    delete _dropGroup;
    _dropGroup = nullptr;
    delete _dropOutline; // leaves the scene as it goes
    _dropOutline = nullptr;
    emit stateChanged();
}

std::string Viewer::drawDrop()
{
    resetDropItemGroup();
    if (!hasPhoto())
        return std::string();
    const QRect viewrect = viewport()->rect();
    const QPointF point1 = mapToScene(viewrect.x(), viewrect.y());
    const QPointF point2
        = mapToScene(viewrect.x() + viewrect.width(), viewrect.y() + viewrect.height());
    const DropDetector::Bounds bounds = DropDetector::visibleBounds(point1, point2);
    const QImage img = getPixmapInPxArray();
    const DropDetector::Candidates found = DropDetector::findCandidates(img, &bounds);

    const std::string line = DropDetector::boundsLine(bounds);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    _dropGroup = new DropGroupItemGroup;
    _scene->addItem(_dropGroup);
    _dropGroup->drawCIDrops(found.ci);
    _dropGroup->drawDIDrops(found.di);
    // Over the markers, so that they stand out from the ink.
    _dropOutline = new DropOutlineItem(found.ci, found.di, _dropGroup->dropSizeInPixel);
    _scene->addItem(_dropOutline);
    _dropCount = static_cast<int>(found.ci.size() + found.di.size());
    emit stateChanged();
    return line;
}
