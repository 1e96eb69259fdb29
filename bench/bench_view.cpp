// Repainting the view of a tray-sized image with the grid on, the tray
// outline and a half-transparent top image, at the fitted scale, 3 and 30,
// against drawing the same visible part of the image alone; and drawGrid.
#include "benchutil.h"
#include "jobgenerator.h"
#include "layercomposer.h"
#include "loupestrip.h"
#include "topimageitem.h"
#include "trayrectitem.h"
#include "viewer.h"
#include "viewgeometry.h"

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QScrollBar>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QImage image = LayerComposer::compose(
        JobGenerator::drawLayer(5674, 5556, 1, 2), JobGenerator::drawLayer(5674, 5556, 3, 4));
    const QPixmap pixmap = QPixmap::fromImage(image);
    Viewer view(nullptr);
    view.resize(800, 600);
    view.show();
    view.setNewPhoto(pixmap);
    view.toggleGrid();
    auto *top = new TopImageItem(pixmap);
    view.scene()->addItem(top);
    top->setPos(3, 2);
    // Experiments: "top", "tray", "photo" leave that part out, "nocache"
    // draws every item directly, "large" makes the viewport full HD,
    // "profile" repaints at scale 3 many times, "save" writes each frame.
    if (app.arguments().contains(QStringLiteral("large")))
        view.resize(1920, 1080);
    const QStringList leaveOut = app.arguments().mid(1);
    if (leaveOut.contains(QStringLiteral("top")))
        top->hide();
    if (leaveOut.contains(QStringLiteral("tray")))
        view._tray->hide();
    if (leaveOut.contains(QStringLiteral("photo")))
        view._photo->hide();
    const bool noCache = leaveOut.contains(QStringLiteral("nocache"));
    if (leaveOut.contains(QStringLiteral("nophotocache")))
        view._photo->setCacheMode(QGraphicsItem::NoCache);
    if (noCache) {
        top->setCacheMode(QGraphicsItem::NoCache);
        view._photo->setCacheMode(QGraphicsItem::NoCache);
    }
    const double grid = medianMs(5, [&] { view.drawGrid(); });
    if (noCache)
        view._groupGrid->setCacheMode(QGraphicsItem::NoCache);
    std::printf("%-44s %9.1f ms (target <= 50 ms)\n", "drawGrid, 5674 x 5556 (11232 lines)", grid);

    QImage target(view.viewport()->size(), QImage::Format_RGB32);
    for (double scale : { 0.0, 3.0, 30.0 }) {
        const auto place = [&](double dx) {
            if (scale == 0) {
                view.fitInView();
            } else {
                view.resetTransform();
                view.scale(scale, scale * ViewGeometry::verticalStretch);
                view.centerOn(2837 + dx, 2778);
            }
        };
        place(0);
        view.viewport()->render(&target); // warm the caches
        if (leaveOut.contains(QStringLiteral("save")))
            target.save(QStringLiteral("frame-%1.png").arg(scale));
        if (scale == 3 && leaveOut.contains(QStringLiteral("profile")))
            for (int i = 0; i < 5000; ++i)
                view.viewport()->render(&target);
        const double repaint = medianMs(101, [&] { view.viewport()->render(&target); });
        const QTransform transform = view.viewportTransform();
        const double floor = medianMs(101, [&] {
            QPainter painter(&target);
            painter.setTransform(transform);
            painter.drawImage(QPointF(0, 0), image);
        });
        char what[80];
        std::snprintf(what, sizeof what, "repaint at scale %.3g (grid %s)", view.getScaleFactor(),
            view.getScaleFactor() > 2 ? "shown" : "hidden");
        report(what, repaint, "drawImage of the visible part", floor, 2.0);
        std::printf(
            "%-44s %9s    %s\n", "", "", repaint < 16 ? "under 16 ms: ok" : "over 16 ms: MISSED");
        if (scale == 0)
            continue;
        // Frames while the operator pans (the view moves 8 device pixels a
        // frame) and the first frame after a zoom step (every cache redrawn).
        int step = 0;
        const double pan = medianMs(31, [&] {
            view.horizontalScrollBar()->setValue(
                view.horizontalScrollBar()->value() + ((step++ / 8) % 2 ? -8 : 8));
            view.viewport()->render(&target);
        });
        // The same on screen: the viewport moves what it shows and repaints
        // only the strip that came into view.
        const double panOnScreen = medianMs(31, [&] {
            view.horizontalScrollBar()->setValue(
                view.horizontalScrollBar()->value() + ((step++ / 8) % 2 ? -8 : 8));
            QCoreApplication::processEvents();
        });
        int zooms = 0;
        const double zoom = medianMs(15, [&] {
            view.resetTransform();
            const double s = scale * (zooms++ % 2 ? 1.0 : 1.25);
            view.scale(s, s * ViewGeometry::verticalStretch);
            view.centerOn(2837, 2778);
            view.viewport()->render(&target);
        });
        std::printf("%-44s %9.1f ms%s\n", "  a frame while panning", pan,
            pan < 16 ? "" : " (over 16 ms: MISSED)");
        std::printf("%-44s %9.1f ms%s\n", "  a frame while panning, on screen", panOnScreen,
            panOnScreen < 16 ? "" : " (over 16 ms: MISSED)");
        std::printf("%-44s %9.1f ms%s\n", "  the first frame after a zoom step", zoom,
            zoom < 16 ? "" : " (over 16 ms: MISSED)");
    }
    // The corner loupes: a move of the top image, then the four loupes
    // painted again (their own viewports, 8 times magnified).
    {
        LoupeStrip strip(view.scene());
        strip.resize(170, 480);
        strip.show();
        strip.setOverlap(QRectF(3, 2, 5671, 5554));
        QImage target(strip.size(), QImage::Format_RGB32);
        double dx = 1;
        const double loupes = medianMs(101, [&] {
            top->moveBy(dx, 0);
            dx = -dx;
            strip.setOverlap(
                QRectF(top->pos(), QSizeF(pixmap.size())).intersected(QRectF(pixmap.rect())));
            QPainter painter(&target);
            strip.render(&painter);
        });
        std::printf(
            "%-44s %9.1f ms (target <= 4 ms)\n", "corner loupes, a move and a repaint", loupes);
    }
    return 0;
}
