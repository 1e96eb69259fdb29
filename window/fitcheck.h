#ifndef KORVATH_FITCHECK_H
#define KORVATH_FITCHECK_H

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <vector>

// Whether a translation is enough: the local offset of the top against the
// base in a 3 x 3 grid of windows across their overlap (the automatic
// alignment's correlation, each window on its own), and a fit of
// translation, rotation and uniform scale to the reliable ones. Positions
// are in scene units (base-image pixels); "the top is rotated / scaled"
// describes the top's content against the base's.
namespace FitCheck {

// Side of a window, in image pixels, and how far each looks.
constexpr int windowSide = 768;
constexpr int windowRadius = 32;
// Residual arrows are drawn this many times their length.
constexpr double arrowScale = 100;
// Within this, the fit counts as good everywhere.
constexpr double goodPx = 0.3;

struct Window
{
    QPointF centre; // in the scene
    QPointF offset; // how far the top must move there to match, px
    double confidence = 0;
    bool reliable = false; // a match, and not left out as an outlier
    bool outlier = false;
    QPointF residual; // offset less the fitted motion there, px
};

struct Fit
{
    bool judged = false; // enough reliable windows
    QPointF translation; // the move that fits at the overlap's centre, px
    double rotationDeg = 0; // of the top against the base, clockwise on screen
    double scalePpm = 0; // the top's size against the base's, parts per million
    double rotationShiftPx = 0; // what the rotation moves the far corners by
    double rotationShiftUM = 0;
    double scaleShiftPx = 0; // what the scale moves the far corners by
    double worstResidualPx = 0;
    double worstResidualUM = 0;
    int used = 0; // windows in the fit
};

struct Report
{
    QRectF overlap;
    std::vector<Window> windows;
    Fit fit;
    QString verdict; // one line
    QString details; // a few lines of numbers
};

// Fits translation, rotation and scale about centre to the windows'
// offsets; leaves out a window far off the others (one at a time, while
// enough remain) and fills in every window's residual. farRadius: the
// distance from centre to the overlap's far corners.
Fit fitMotion(std::vector<Window> &windows, const QPointF &centre, double farRadius);

// The verdict on the whole placement in words, e.g. "fits everywhere within
// 0.3 px", "off by 11.01 px right, 0.00 px up: a translation fixes it (A
// aligns)" or "the top is rotated 0.050° against the base: 4.9 px at the
// far corners; a translation cannot fix that" (after the offset, when there
// is one too).
QString verdict(const Fit &fit);
// Whether the verdict is that it fits everywhere: the translation still to
// make, rotation, scale and every window within goodPx.
bool fits(const Fit &fit);
QString details(const Fit &fit);

// The whole check of the top image laid at topPosition over the base.
Report check(const QImage &base, const QImage &top, const QPointF &topPosition);

} // namespace FitCheck

#endif
