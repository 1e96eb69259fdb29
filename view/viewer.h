#ifndef KORVATH_VIEWER_H
#define KORVATH_VIEWER_H

#include "photoitem.h"

#include <QGraphicsView>
#include <QPixmap>

#include <memory>
#include <string>

class QGraphicsItemGroup;
class QGraphicsPixmapItem;
class QGraphicsScene;
class DropGroupItemGroup;
class ImageRelease;
class ZipFileReader;
class DropOutlineItem;
class RulerLineItem;
class trayRectItem;

// The zoomable, pannable view of a job image. Scene units are image pixels:
// the photo item stays at (0, 0) untransformed, so pixel (x, y) covers the
// scene square (x, y) to (x + 1, y + 1). Horizontal is the group axis,
// vertical the print axis; the view stretches the vertical by 36 / 35.25 so
// pixels show in their physical proportions.
class Viewer : public QGraphicsView
{
    Q_OBJECT

public:
    explicit Viewer(QWidget *parent);
    ~Viewer() override;

    bool hasPhoto() const;
    void fitInView();
    void scaleScene(double factor);
    // One wheel step in or out (within the zoom limits), keeping the image
    // point under viewportPos where it is on the screen.
    void zoomStep(bool in, const QPointF &viewportPos);
    // Where keys zoom about: the middle of the view.
    QPointF zoomCentre() const;
    // Screen pixels per image pixel (horizontally), about the view's centre.
    void setZoom(double zoom);
    // Viewport pixels per image pixel, horizontally.
    double getScaleFactor() const;
    void setPhoto(const QPixmap &pixmap = QPixmap());
    void setNewPhoto(const QPixmap &pixmap = QPixmap());
    // The view setNewPhoto() will show a new image of the photo's size in,
    // as it stands now: empty unless the photo is shown fitted, which a new
    // image of that size is too.
    PhotoItem::Outlook nextPhotoOutlook() const;
    // Begins drawing image, which is to be the next photo, in that outlook;
    // any thread may call it. setNewPhoto() then shows that drawing where
    // the view came out as foreseen.
    void drawAhead(const PhotoItem::Outlook &outlook, const QImage &image);
    // A replaced job's reader, let go of off the window's thread.
    void letGo(std::unique_ptr<ZipFileReader> reader);
    // Returns when the replaced images and readers are let go of.
    void waitForReleases();

    static QPoint QPointF2QPoint_floor(const QPointF &point);
    void toggleDragMode();
    // Measuring on: NoDrag; off: ScrollHandDrag. Kept across new photos.
    void setMeasuring(bool on);
    bool isMeasuring() const { return _measuring; }
    // While held (Space), a left drag pans whatever lies under the pointer,
    // as a middle drag always does.
    void setPanKeyHeld(bool held);
    bool panKeyHeld() const { return _panKeyHeld; }
    bool isPanning() const { return _panning; }

    void drawGrid();
    void toggleGrid();
    void drawTray();

    // The photo as an image of 4 bytes per pixel (rows of exactly 4 x width
    // bytes): byte 0 blue, byte 1 green on a little-endian machine.
    QImage getPixmapInPxArray() const;
    // Detects drops in the visible part, writes the bounds line to standard
    // output and marks the drops; returns the line (empty without a photo).
    std::string drawDrop();
    void resetDropItemGroup();
    // The drop markers shown; -1 when none were asked for.
    int dropCount() const { return _dropGroup ? _dropCount : -1; }

    const double _zoomMax;
    const double _zoomMin;
    const double ResolutionInUM_PrintAxis;
    const double ResolutionInUM_GroupAxis;
    bool _empty;
    QGraphicsScene *_scene;
    QGraphicsPixmapItem *_photo;
    QGraphicsItemGroup *_groupGrid;
    RulerLineItem *_RulerLine;
    trayRectItem *_tray;
    bool _showGrid;
    DropGroupItemGroup *_dropGroup = nullptr;
    // The outlines over the markers, the scene's like the markers.
    DropOutlineItem *_dropOutline = nullptr;

signals:
    // Image pixel under the pointer, over the photo only.
    void mousePress(QPoint pos);
    void mouseMove(QPoint pos);
    void mouseRelease(QPoint pos);
    // Every wheel event, before any zoom step.
    void wheel();
    // After every change of the scale (wheel step, fit, new photo).
    void scaleChanged();
    // Every button release, over the photo or not.
    void buttonReleased();
    void photoChanged();
    // After a change of what the status line names: the grid, the ruler,
    // the drop markers, the look.
    void stateChanged();

protected:
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void drawBackground(QPainter *painter, const QRectF &rect) override;
    void resizeEvent(QResizeEvent *event) override;

    // After every change of the measuring state.
    virtual void measuringChanged(bool) { }
    // The cursor the view shows when nothing else asks for one.
    virtual void restoreCursor();
    // Where replaced images go.
    ImageRelease &imageRelease() { return *_release; }

private:
    bool overPhoto(const QPointF &scenePoint) const;
    // The photo item's transform to the viewport's pixels.
    QTransform photoToDevice() const;
    void zoomAbout(const QPointF &viewportPos, double factor);
    // Scrolls so that scenePoint shows at viewportPos, the scene reaching
    // far enough around the image for any such place.
    void keepUnder(const QPointF &scenePoint, const QPointF &viewportPos);
    void applyDragMode();

    bool _measuring = false;
    // A pan by the middle button or Space + left button: the last pointer
    // position, in viewport pixels.
    bool _panning = false;
    bool _panKeyHeld = false;
    QPoint _panLast;
    // A fit asked for while the viewport had no size; done on the next resize.
    bool _fitPending = false;
    // The transform the last fit made: while the view still has it, the view
    // is fitted again when its size changes.
    bool _fitted = false;
    QTransform _fitTransform;
    QPointF _fitOrigin; // where the image's corner showed then
    int _dropCount = 0;
    // The point the last zoom kept in place, kept there when scroll bars
    // come or go and change the viewport's size; cleared by a pan.
    bool _anchored = false;
    QPointF _anchorScene;
    QPointF _anchorViewport;
    std::unique_ptr<ImageRelease> _release;
};

#endif
