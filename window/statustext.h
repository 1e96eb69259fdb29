#ifndef KORVATH_STATUSTEXT_H
#define KORVATH_STATUSTEXT_H

#include "registration.h"

#include <QString>
#include <QStringList>

// The texts of the status line along the bottom of the main window, without
// widgets: where the top image lies in words, and what the whole line says.
namespace StatusText {

// Where the top image lies against the base and what "Update SP" would
// write, e.g. "top 40.00 px right, 25.00 px up of the base -> GroupAxis 8.66
// mm, PrintAxis 13.4 mm". Right and up are those of the screen: the
// directions in which the changes grow (y counts up from the bottom edge,
// unlike the rows of "Cursor Position:"). Numbers as UnitText writes them.
QString offsetText(
    const Registration::StartPosition &position, const Registration::PixelChange &change);

// Without a base job only the pixels are known: "top at 12.00, 5.00 px (x
// right, y down from the corner)".
QString topOnlyText(double x, double y);

// What the view shows and which tools are on.
struct ViewState
{
    double zoom = 0; // screen pixels per image pixel; 0: nothing shown
    bool difference = false;
    int transparency = -1; // the top's, per cent; -1: no top
    double loupes = 0; // their magnification; 0: off
    bool grid = false;
    bool gridShown = false; // on, and the zoom is enough for it
    bool ruler = false;
    int drops = -1; // markers shown; -1: none asked for
};

// A zoom (screen pixels per image pixel) as the status line shows it:
// three significant digits, "0.143", "2.5", "30".
QString zoomText(double zoom);

// "zoom 0.143, top 50 % transparent, loupes 8x, grid, ruler, 12 drops
// marked" (the difference look in place of the transparency while it is
// on);
// empty without a zoom.
QString stateText(const ViewState &state);

// The lines: the offset, the loaded files with the view's state, and the
// last action's result, each when there is one.
QString compose(const QString &offset, const QString &baseFile, const QString &topFile,
    const QString &lastAction, const QString &state = QString());
// The files part of the second line, "Base: a.zorud    Top: none".
QString filesText(const QString &baseFile, const QString &topFile);

// The last action's words with the job files named on the command line that
// were not loaded: "...; ignored c.zorud, d.zorud (only a base and a top
// job are loaded)".
QString withIgnored(const QString &lastAction, const QStringList &paths);

// What the grid's switch says, empty when the grid shows as asked: off or on
// without a base job, or on below the zoom it shows from (shown false).
QString gridText(bool hasPhoto, bool on, bool shown, double zoom);
// What the drop button did or why it did nothing: markers cleared
// (cleared), drops marked (count), or no base job, or a zoom too small
// (available false).
QString dropText(
    bool hasPhoto, bool available, bool cleared, int count, const QString &keys, double zoom);

} // namespace StatusText

#endif
