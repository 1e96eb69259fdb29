#ifndef KORVATH_IMAGEOVERLAP_H
#define KORVATH_IMAGEOVERLAP_H

#include "fitarrowsitem.h"
#include "placementhistory.h"
#include "viewer.h"

#include <QPixmap>

#include <memory>
#include <vector>

class TopImageItem;
class ZipFileReader;

// The main window's view: a Viewer that also holds the top job, whose first
// layer lies over the photo as a movable, half-transparent item.
class ImageOverlap : public Viewer
{
    Q_OBJECT

public:
    explicit ImageOverlap(QWidget *parent = nullptr);
    ~ImageOverlap() override;

    // Opens the archive and shows its first layer at (0, 0). Throws
    // ArchiveError; on failure the previous top job stays as it was.
    void load_top_file(const QString &file_path);
    // The same with a reader and image made elsewhere (a worker thread).
    void setTopJob(std::unique_ptr<ZipFileReader> reader, const QPixmap &image);

    // Moves the top image by whole image pixels, keeping its fraction.
    void nudgeTop(double dx, double dy);
    // Puts the top image at a place (scene units) as one step of its history.
    void placeTop(const QPointF &position);
    // Back and forward through the top image's placements; false when there
    // is nothing to undo or redo. A new top job starts a new history.
    bool undoPlacement();
    bool redoPlacement();
    // Hiding (blink) keeps the selection, and so the nudging keys, as it was.
    void setTopHidden(bool hidden);
    bool isTopSelected() const;
    // Where the top image and the photo overlap, in scene units; empty
    // without both.
    QRectF overlapRect() const;
    // The fit check's arrows over the image; none clears them.
    void setFitArrows(std::vector<FitArrowsItem::Arrow> arrows, double scale);
    FitArrowsItem *fitArrows() const { return _fitArrows; }
    void setDifferenceLook(bool on);
    bool differenceLook() const { return _difference; }
    // How transparent the top is in its see-through look, in per cent: 50
    // (the default), steps of 10 from 10 to 90, or 0 (opaque); kept for the
    // next top job. False when it is at the end already.
    bool stepTransparency(bool more);
    int transparency() const { return _transparency; }
    // Picking points: a left click anywhere (the top image's included) is
    // said by pointClicked and moves nothing; dragging and panning by Space
    // or the middle button stay as they are.
    void setPicking(bool on);
    bool isPicking() const { return _picking; }

    TopImageItem *top_image_item = nullptr;
    std::unique_ptr<ZipFileReader> zip_reader;
    QPixmap pixmap;

signals:
    void topMoved();
    void topLoaded();
    // "Align automatically" / "Check the fit" chosen from the top image's
    // context menu.
    void alignRequested();
    void fitCheckRequested();
    // A left click while picking, in scene units.
    void pointClicked(const QPointF &scenePos);

protected:
    void measuringChanged(bool on) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void restoreCursor() override;

private:
    bool _difference = false;
    int _transparency = 50;
    bool _selectedBeforeHide = false;
    bool _picking = false;
    bool _pickPressed = false;
    QPoint _pickPress; // viewport pixels
    PlacementHistory _history;
    FitArrowsItem *_fitArrows = nullptr;
};

#endif
