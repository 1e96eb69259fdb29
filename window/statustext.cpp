/*
 * Builds the status texts from plain values and keeps no state. Numbers pass through rounded or
 * zoomText, and offsetText, topOnlyText and stateText put words around them. compose stacks the
 * finished texts into lines, where an empty string means that the part is left out. StatusLine
 * calls both compose and filesText, so their wording also shapes its layout.
 */
#include "statustext.h"

#include "jsonwriter.h"

#include <QFileInfo>

#include <QStringList>

#include <cmath>

// Scales, rounds to a whole number and scales back: 8.65996 with 4 decimals becomes 86599.6, then
// 86600, then 8.66. Halves go away from zero.
QString StatusText::rounded(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    double r = std::round(value * scale) / scale;
    // Negative zero compares equal to 0, so -0.0004 at 3 decimals lands here and loses its sign.
    // directed relies on that.
    if (r == 0)
        r = 0; // -0.0 becomes 0.0
    return QString::fromStdString(JsonWriter::doubleText(r, JsonWriter::NonFinite::Report));
}

namespace {

// "40.0 px right" / "3.5 px left": the size and its direction in words. The
// direction follows the rounded value, so what shows as 0.0 is never "left".
QString directed(double value, const char *positive, const char *negative)
{
    // The sign is read from the text, then dropped: -3.5 gives "3.5 px left". Zero takes the
    // positive word.
    const QString shown = StatusText::rounded(value, 3);
    if (shown.startsWith(QLatin1Char('-')))
        return QStringLiteral("%1 px %2").arg(shown.mid(1), QLatin1String(negative));
    return QStringLiteral("%1 px %2").arg(shown, QLatin1String(positive));
}

} // namespace

QString StatusText::offsetText(
    const Registration::StartPosition &position, const Registration::PixelChange &change)
{
    return QStringLiteral("top %1, %2 of the base -> GroupAxis %3 mm, PrintAxis %4 mm")
        .arg(directed(change.pixels_change_x, "right", "left"),
            directed(change.pixels_change_y, "up", "down"), rounded(position.groupAxis, 4),
            rounded(position.printAxis, 4));
}

// Here y is the plain scene coordinate, so moving the top up lowers it, while the "up" figure in
// offsetText grows.
QString StatusText::topOnlyText(double x, double y)
{
    return QStringLiteral("top at %1, %2 px (x right, y down from the corner); load a base job "
                          "to see the start position")
        .arg(rounded(x, 3), rounded(y, 3));
}

QString StatusText::zoomText(double zoom)
{
    return QString::number(zoom, 'g', 3);
}

QString StatusText::stateText(const ViewState &state)
{
    // Without a zoom the other fields are not looked at, even if tools are on.
    if (state.zoom <= 0)
        return QString();
    QStringList parts { QStringLiteral("zoom %1").arg(zoomText(state.zoom)) };
    if (state.difference)
        parts << QStringLiteral("difference look");
    if (state.loupes > 0)
        parts << QStringLiteral("loupes %1x").arg(QString::number(state.loupes, 'g', 3));
    if (state.grid)
        parts << (state.gridShown ? QStringLiteral("grid") : QStringLiteral("grid (from zoom 2)"));
    if (state.ruler)
        parts << QStringLiteral("ruler");
    // 0 is a real count and shows as "0 drops marked"; only a negative value leaves the part out.
    if (state.drops >= 0)
        parts << (state.drops == 1 ? QStringLiteral("1 drop marked")
                                   : QStringLiteral("%1 drops marked").arg(state.drops));
    return parts.join(QStringLiteral(", "));
}

// StatusLine::relayout measures this text with two empty names and subtracts "none" twice, so a
// new placeholder word must be changed there as well.
QString StatusText::filesText(const QString &baseFile, const QString &topFile)
{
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
    // The state shares the files' line, so it is dropped when neither file is named.
    // StatusLine::relayout builds the same separator itself; keep the two alike.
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
    // The first letter is missing on purpose: alone the sentence starts with "I", after an earlier
    // action it goes on with "; i".
    const QString ignored = QStringLiteral("gnored %1 (only a base and a top job are loaded)")
                                .arg(names.join(QStringLiteral(", ")));
    return lastAction.isEmpty() ? QStringLiteral("I") + ignored
                                : lastAction + QStringLiteral("; i") + ignored;
}
