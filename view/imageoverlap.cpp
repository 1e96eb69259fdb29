/*
 * Lays the top job's image over the photo and lets drags, arrow keys and callers move it,
 * recording those placements in _history for undo and redo. load_top_file() reads an archive and
 * hands over to setTopJob(), which replaces item, reader and pixmap together. Transparency,
 * difference look and measuring state outlive an item, so they are applied again to each new one.
 * While picking, plain left presses are caught before the base view gets them, and their releases
 * become pointClicked.
 */
#include "imageoverlap.h"

#include "imagerelease.h"
#include "topimageitem.h"
#include "zipfilereader.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>
#include <utility>

ImageOverlap::ImageOverlap(QWidget *parent)
    : Viewer(parent)
{
}

ImageOverlap::~ImageOverlap() = default;

void ImageOverlap::load_top_file(const QString &file_path)
{
    // Both are locals until the image is read, so an exception here leaves the members untouched.
    auto reader = std::make_unique<ZipFileReader>(file_path);
    const QPixmap image = reader->read_first_image();
    setTopJob(std::move(reader), image);
}

void ImageOverlap::setTopJob(std::unique_ptr<ZipFileReader> reader, const QPixmap &image)
{
    // An empty list only removes the old job's arrows; the scale goes unused.
    setFitArrows({}, 1);
    if (top_image_item) {
        // removeItem() hands ownership back to the caller, hence the delete.
        scene()->removeItem(top_image_item);
        delete top_image_item;
        top_image_item = nullptr;
    }
    letGo(std::exchange(zip_reader, std::move(reader)));
    // The old item is deleted before this, since a pixmap it still held would keep the pixels
    // alive past the release.
    imageRelease().inBackground(std::exchange(pixmap, image));
    top_image_item = new TopImageItem(pixmap);
    top_image_item->setLookOpacity(1.0 - _transparency / 100.0);
    top_image_item->setDifferenceLook(_difference);
    // While the ruler measures, a drag over the top image only measures.
    top_image_item->setFlag(QGraphicsItem::ItemIsMovable, !isMeasuring());
    scene()->addItem(top_image_item);
    scene()->clearSelection();
    top_image_item->setSelected(true);
    _selectedBeforeHide = true;
    _history.reset(top_image_item->pos());
    // The callbacks are set last, so the set-up above does not reach them; topMoved is emitted by
    // hand to announce the starting place, after topLoaded.
    top_image_item->setMovedCallback([this] { emit topMoved(); });
    top_image_item->setDraggedCallback([this] { _history.record(top_image_item->pos()); });
    emit topLoaded();
    emit topMoved();
}

void ImageOverlap::nudgeTop(double dx, double dy)
{
    if (!top_image_item)
        return;
    top_image_item->moveBy(dx, dy);
    _history.record(top_image_item->pos());
}

void ImageOverlap::placeTop(const QPointF &position)
{
    if (!top_image_item)
        return;
    top_image_item->setPos(position);
    _history.record(top_image_item->pos());
}

bool ImageOverlap::undoPlacement()
{
    if (!top_image_item || !_history.canUndo())
        return false;
    // Not passed to record(): stepping through the history must not add placements to it.
    top_image_item->setPos(_history.undo());
    return true;
}

bool ImageOverlap::redoPlacement()
{
    if (!top_image_item || !_history.canRedo())
        return false;
    top_image_item->setPos(_history.redo());
    return true;
}

void ImageOverlap::setTopHidden(bool hidden)
{
    // The early return also protects _selectedBeforeHide: a second hide would overwrite it with
    // the hidden item's lost selection.
    if (!top_image_item || top_image_item->isVisible() == !hidden)
        return;
    if (hidden) {
        // A hidden item loses its selection; it is given back on showing.
        _selectedBeforeHide = top_image_item->isSelected();
        top_image_item->setVisible(false);
    } else {
        top_image_item->setVisible(true);
        top_image_item->setSelected(_selectedBeforeHide);
    }
}

bool ImageOverlap::isTopSelected() const
{
    if (!top_image_item)
        return false;
    // While hidden, the remembered selection answers, so the arrow keys go on moving the top
    // image.
    return top_image_item->isVisible() ? top_image_item->isSelected() : _selectedBeforeHide;
}

QRectF ImageOverlap::overlapRect() const
{
    if (!top_image_item || !hasPhoto())
        return QRectF();
    // One image pixel is one scene unit. With both images 400 x 300 and the top at (10, -5), the
    // overlap starts at (10, 0) and is 390 x 295.
    const QRectF top(top_image_item->pos(), QSizeF(pixmap.size()));
    return QRectF(_photo->pixmap().rect()).intersected(top);
}

void ImageOverlap::setFitArrows(std::vector<FitArrowsItem::Arrow> arrows, double scale)
{
    if (_fitArrows) {
        scene()->removeItem(_fitArrows);
        delete _fitArrows;
        _fitArrows = nullptr;
    }
    if (arrows.empty())
        return;
    _fitArrows = new FitArrowsItem(std::move(arrows), scale);
    scene()->addItem(_fitArrows);
}

void ImageOverlap::measuringChanged(bool on)
{
    // Covers the item present now; setTopJob() asks isMeasuring() for one loaded later.
    if (top_image_item)
        top_image_item->setFlag(QGraphicsItem::ItemIsMovable, !on);
}

bool ImageOverlap::stepTransparency(bool more)
{
    // From 50, more gives 60 and so an opacity of 0.4. From 90 the clamp turns 100 back into 90,
    // which counts as no change.
    const int next = std::clamp(_transparency + (more ? 10 : -10), 0, 90);
    if (next == _transparency)
        return false;
    _transparency = next;
    if (top_image_item)
        top_image_item->setLookOpacity(1.0 - _transparency / 100.0);
    emit stateChanged();
    return true;
}

void ImageOverlap::setDifferenceLook(bool on)
{
    // Kept even without a top image, for setTopJob() to apply.
    _difference = on;
    if (top_image_item)
        top_image_item->setDifferenceLook(on);
    emit stateChanged();
}

void ImageOverlap::contextMenuEvent(QContextMenuEvent *event)
{
    if (!top_image_item
        || !top_image_item->contains(top_image_item->mapFromScene(mapToScene(event->pos())))) {
        Viewer::contextMenuEvent(event);
        return;
    }
    QMenu menu(this);
    QAction *align = menu.addAction(QStringLiteral("Align automatically"));
    align->setShortcut(QKeySequence(Qt::Key_A));
    connect(align, &QAction::triggered, this, [this] { emit alignRequested(); });
    QAction *check = menu.addAction(QStringLiteral("Check the fit"));
    check->setShortcut(QKeySequence(Qt::Key_C));
    connect(check, &QAction::triggered, this, [this] { emit fitCheckRequested(); });
    menu.exec(event->globalPos());
}

void ImageOverlap::setPicking(bool on)
{
    _picking = on;
    // Forgets a press still held, so that its release is not taken for a pick.
    _pickPressed = false;
    restoreCursor();
}

void ImageOverlap::restoreCursor()
{
    if (_picking)
        viewport()->setCursor(Qt::CrossCursor);
    else
        Viewer::restoreCursor();
}

void ImageOverlap::mousePressEvent(QMouseEvent *event)
{
    // With the pan key held, the left button is left to the base view.
    if (_picking && event->button() == Qt::LeftButton && !panKeyHeld()) {
        // Neither the top image nor the view's own drag takes it.
        _pickPressed = true;
        _pickPress = event->pos();
        event->accept();
        return;
    }
    Viewer::mousePressEvent(event);
}

void ImageOverlap::mouseReleaseEvent(QMouseEvent *event)
{
    if (_pickPressed && event->button() == Qt::LeftButton) {
        // Tests the caught press, not _picking, and clears it before emitting, so a slot may call
        // setPicking() at once.
        _pickPressed = false;
        // The inverse transform takes the event's fractional position, where mapToScene() would
        // need whole pixels. With a drag distance of 10, a move of 6 across and 4 down is already
        // a drag.
        event->accept();
        // A drag is not a click.
        if ((event->pos() - _pickPress).manhattanLength() < QApplication::startDragDistance())
            emit pointClicked(viewportTransform().inverted().map(event->localPos()));
        // Said after a drag too, because Viewer::mouseReleaseEvent() is not reached on this path.
        emit buttonReleased();
        return;
    }
    Viewer::mouseReleaseEvent(event);
}

void ImageOverlap::keyPressEvent(QKeyEvent *event)
{
    if (isTopSelected()) {
        const double step = (event->modifiers() & Qt::ShiftModifier) ? 10 : 1;
        switch (event->key()) {
        case Qt::Key_Left:
            nudgeTop(-step, 0);
            return;
        case Qt::Key_Right:
            nudgeTop(step, 0);
            return;
        case Qt::Key_Up:
            nudgeTop(0, -step);
            return;
        case Qt::Key_Down:
            nudgeTop(0, step);
            return;
        default:
            break;
        }
    }
    Viewer::keyPressEvent(event);
}
