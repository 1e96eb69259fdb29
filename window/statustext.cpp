/*
 * Turns values the caller has already worked out into the sentences of the status line. It keeps
 * no state and reads no widget, so a text depends on its arguments alone. Pixels and millimetres
 * are written by UnitText, zooms by zoomText, so a number looks the same in each sentence. An
 * empty string means there is nothing to say, and compose leaves out the line for it.
 */
#include "statustext.h"

#include "unittext.h"

#include <QFileInfo>

#include <QStringList>

#include <cmath>

QString StatusText::offsetText(
    const Registration::StartPosition &position, const Registration::PixelChange &change)
{
    // The four texts go in with one arg call, in the order of the placeholders. A positive y
    // change reads "up", so the caller must pass changes that grow upwards, not image rows.
    return QStringLiteral("top %1, %2 of the base -> GroupAxis %3 mm, PrintAxis %4 mm")
        .arg(UnitText::directedPx(change.pixels_change_x, "right", "left"),
            UnitText::directedPx(change.pixels_change_y, "up", "down"),
            UnitText::mm(position.groupAxis), UnitText::mm(position.printAxis));
}

QString StatusText::topOnlyText(double x, double y)
{
    return QStringLiteral("top at %1, %2 px (x right, y down from the corner); load a base job "
                          "to see the start position")
        .arg(UnitText::px(x), UnitText::px(y));
}

QString StatusText::zoomText(double zoom)
{
    // The 'g' format counts significant digits and drops trailing zeros: 0.142857 gives "0.143"
    // and 30.0 gives "30".
    return QString::number(zoom, 'g', 3);
}

QString StatusText::stateText(const ViewState &state)
{
    // Zoom 0 is the default of ViewState, so a state nobody filled in gives no text, whatever its
    // other fields hold.
    if (state.zoom <= 0)
        return QString();
    QStringList parts { QStringLiteral("zoom %1").arg(zoomText(state.zoom)) };
    // At most one of these three is said. The difference look wins over the transparency, 0 per
    // cent has words of its own, and -1 (no top) matches no branch and adds nothing.
    if (state.difference)
        parts << QStringLiteral("difference look");
    else if (state.transparency == 0)
        parts << QStringLiteral("top opaque");
    else if (state.transparency > 0)
        parts << QStringLiteral("top %1 % transparent").arg(state.transparency);
    if (state.loupes > 0)
        parts << QStringLiteral("loupes %1x").arg(QString::number(state.loupes, 'g', 3));
    // The switch can be on while the zoom is too small to draw the grid; the text then names the
    // zoom it needs, so that "grid" alone means it is visible.
    if (state.grid)
        parts << (state.gridShown ? QStringLiteral("grid") : QStringLiteral("grid (from zoom 2)"));
    if (state.ruler)
        parts << QStringLiteral("ruler");
    // Zero is a real count and reads "0 drops marked"; only a negative value leaves the part out.
    if (state.drops >= 0)
        parts << (state.drops == 1 ? QStringLiteral("1 drop marked")
                                   : QStringLiteral("%1 drops marked").arg(state.drops));
    return parts.join(QStringLiteral(", "));
}

QString StatusText::filesText(const QString &baseFile, const QString &topFile)
{
    // Both names go in with one arg call: chained calls would take a "%2" inside the base's file
    // name for the placeholder of the top.
    return QStringLiteral("Base: %1    Top: %2")
        .arg(baseFile.isEmpty() ? QStringLiteral("none") : baseFile,
            topFile.isEmpty() ? QStringLiteral("none") : topFile);
}

QString StatusText::compose(const QString &offset, const QString &baseFile, const QString &topFile,
    const QString &lastAction, const QString &state)
{
    QStringList lines;
    if (!offset.isEmpty())
        lines << offset;
    // The state shares the line of the files, so it is dropped when neither file is loaded, even
    // if it is not empty.
    if (!baseFile.isEmpty() || !topFile.isEmpty())
        lines << filesText(baseFile, topFile)
                + (state.isEmpty() ? QString() : QStringLiteral("    | ") + state);
    if (!lastAction.isEmpty())
        lines << lastAction;
    return lines.join(QLatin1Char('\n'));
}

QString StatusText::withIgnored(const QString &lastAction, const QStringList &paths)
{
    QStringList names;
    for (const QString &path : paths)
        names << QFileInfo(path).fileName();
    // The first letter is missing on purpose: the return adds "I" when this is the whole text, or
    // "; i" when it follows the last action.
    const QString ignored = QStringLiteral("gnored %1 (only a base and a top job are loaded)")
                                .arg(names.join(QStringLiteral(", ")));
    return lastAction.isEmpty() ? QStringLiteral("I") + ignored
                                : lastAction + QStringLiteral("; i") + ignored;
}

QString StatusText::gridText(bool hasPhoto, bool on, bool shown, double zoom)
{
    if (!hasPhoto)
        return QStringLiteral("The grid is %1; it shows over a base job (Ctrl+O)")
            .arg(on ? QStringLiteral("on") : QStringLiteral("off"));
    // With a base job loaded, only a grid that is on but not visible needs words. Off, or on and
    // visible, falls through to the empty text.
    if (on && !shown)
        return QStringLiteral("Grid on: the grid shows from zoom 2 (now %1); zoom in with the "
                              "wheel or +")
            .arg(zoomText(zoom));
    return QString();
}

QString StatusText::dropText(
    bool hasPhoto, bool available, bool cleared, int count, const QString &keys, double zoom)
{
    // The order decides which reason is given: clearing is reported even without a base job or at
    // a small zoom, and a missing job comes before the zoom. The count is used only when all three
    // tests have passed.
    if (cleared)
        return QStringLiteral("Drop markers cleared");
    if (!hasPhoto)
        return QStringLiteral("Drops are marked on a base job: load one first (Ctrl+O)");
    if (!available)
        return QStringLiteral("Drops are marked from zoom 25 (now %1); zoom in with the wheel or +")
            .arg(zoomText(zoom));
    return QStringLiteral("Marked %1 in the visible part (%2 again clears them)")
        .arg(count == 1 ? QStringLiteral("1 drop") : QStringLiteral("%1 drops").arg(count), keys);
}
