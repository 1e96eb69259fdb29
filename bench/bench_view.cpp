// Repainting the view of a tray-sized image with the grid on, the tray
// outline and a half-transparent top image, at the fitted scale, 3 and 30,
// against drawing the same visible part of the image alone; and drawGrid.
#include "benchutil.h"
#include "jobgenerator.h"
#include "layercomposer.h"
#include "topimageitem.h"
#include "trayrectitem.h"
#include "viewer.h"
#include "viewgeometry.h"

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QImage image = LayerComposer::compose(JobGenerator::drawLayer(5674, 5556, 1, 2),
                                                JobGenerator::drawLayer(5674, 5556, 3, 4));
    const QPixmap pixmap = QPixmap::fromImage(image);
    Viewer view(nullptr);
    view.resize(800, 600);
    view.show();
    view.setNewPhoto(pixmap);
    view.toggleGrid();
    auto *top = new TopImageItem(pixmap);
    view.scene()->addItem(top);
    top->setPos(3, 2);
    // Experiments: leave parts out to see what each costs.
    const QStringList leaveOut = app.arguments().mid(1);
    if (leaveOut.contains(QStringLiteral("top"))) top->hide();
    if (leaveOut.contains(QStringLiteral("tray"))) view._tray->hide();
    if (leaveOut.contains(QStringLiteral("photo"))) view._photo->hide();
    const double grid = medianMs(5, [&] { view.drawGrid(); });
    std::printf("%-44s %9.1f ms (target <= 50 ms)\n", "drawGrid, 5674 x 5556 (11232 lines)", grid);

    QImage target(view.viewport()->size(), QImage::Format_RGB32);
    for (double scale : { 0.0, 3.0, 30.0 }) {
        if (scale == 0) {
            view.fitInView();
        } else {
            view.resetTransform();
            view.scale(scale, scale * ViewGeometry::verticalStretch);
            view.centerOn(2837, 2778);
        }
        view.viewport()->render(&target); // warm the caches
        const double repaint = medianMs(31, [&] { view.viewport()->render(&target); });
        const QTransform transform = view.viewportTransform();
        const double floor = medianMs(31, [&] {
            QPainter painter(&target);
            painter.setTransform(transform);
            painter.drawImage(QPointF(0, 0), image);
        });
        char what[80];
        std::snprintf(what, sizeof what, "repaint at scale %.3g (grid %s)", view.getScaleFactor(),
                      view.getScaleFactor() > 2 ? "shown" : "hidden");
        report(what, repaint, "drawImage of the visible part", floor, 2.0);
        std::printf("%-44s %9s    %s\n", "", "", repaint < 16 ? "under 16 ms: ok" : "over 16 ms: MISSED");
    }
    return 0;
}
