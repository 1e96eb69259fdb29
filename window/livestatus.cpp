/*
 * Gathers what the view, the base reader and the loupes hold at this moment into the texts of the
 * status line, and makes the window title from the same content. Nothing is stored between calls,
 * so content() has to be called again after a change, and title() works on its result.
 */
#include "livestatus.h"

#include "gridgeometry.h"
#include "imageoverlap.h"
#include "loupestrip.h"
#include "statustext.h"
#include "topimageitem.h"
#include "zipfilereader.h"

#include <QFileInfo>
#include <QGraphicsPixmapItem>

StatusLine::Content LiveStatus::content(const ImageOverlap &view, const ZipFileReader *base,
    const Registration::StartPosition &baseStart, const LoupeStrip &loupes,
    const QString &lastAction)
{
    StatusLine::Content content;
    if (const TopImageItem *top = view.top_image_item) {
        if (base) {
            // The heights are needed because the offset is measured between the bottom edges,
            // while pos() gives the top-left corner.
            const Registration::PixelChange change = Registration::pixelChange(
                top->pos(), view.pixmap.height(), view._photo->pixmap().height());
            content.offset
                = StatusText::offsetText(Registration::newStartPosition(baseStart, change), change);
        } else {
            content.offset = StatusText::topOnlyText(top->pos().x(), top->pos().y());
        }
    }
    StatusText::ViewState state;
    if (view.hasPhoto() || view.top_image_item) {
        state.zoom = view.getScaleFactor();
        state.difference = view.differenceLook();
        // -1 marks that there is no top image, as opposed to a transparency of 0.
        state.transparency = view.top_image_item ? view.transparency() : -1;
        state.loupes = loupes.isVisible() ? loupes.magnification() : 0;
        state.grid = view._showGrid;
        // Passing true asks only whether this zoom can show a grid; whether the grid is switched
        // on is kept apart in state.grid.
        state.gridShown = GridGeometry::gridVisible(true, state.zoom);
        state.ruler = view.isMeasuring();
        state.drops = view.dropCount();
    }
    content.basePath = base ? base->get_file_path() : QString();
    content.topPath = view.zip_reader ? view.zip_reader->get_file_path() : QString();
    content.state = StatusText::stateText(state);
    content.action = lastAction;
    return content;
}

QString LiveStatus::title(const QString &prefix, const StatusLine::Content &content)
{
    if (content.basePath.isEmpty() && content.topPath.isEmpty())
        return QString();
    const auto name = [](const QString &path, const QString &none) {
        return path.isEmpty() ? none : QFileInfo(path).fileName();
    };
    // Qt replaces [*] in a window title by the mark for unsaved changes, or by nothing, depending
    // on windowModified. With only a base loaded the title reads like "prefix: a.zorud + no
    // top[*]".
    return QStringLiteral("%1: %2 + %3[*]")
        .arg(prefix, name(content.basePath, QStringLiteral("no base")),
            name(content.topPath, QStringLiteral("no top")));
}
