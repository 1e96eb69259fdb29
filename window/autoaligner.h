#ifndef KORVATH_AUTOALIGNER_H
#define KORVATH_AUTOALIGNER_H

#include <QImage>
#include <QPointF>

// Finds where the top image's set pixels best match the base image's set
// pixels, near the operator's placement: cross-correlation of the two masks
// (FFTW), over a window of the top image around its centre, for every shift
// within the search radius, refined to sub-pixel on the peak. Positions are
// in scene units (base-image pixels): the top image's top-left corner.
namespace AutoAligner {

// Image pixels the search looks around the current position, each way.
constexpr int searchRadius = 64;
// Side of the square part of the top image that is compared (smaller
// images are compared whole).
constexpr int windowSide = 1024;
// Below this confidence the match is not taken.
constexpr double reliableConfidence = 0.5;

struct Result
{
    bool found = false; // a peak inside the radius at all
    QPointF position; // the top image's new top-left corner
    QPointF move; // position - start
    double correlation = 0; // normalised correlation at the peak, 0 ... 1
    double confidence = 0; // 0 ... 1: how far the peak stands above the runner-up
    bool reliable() const { return found && confidence >= reliableConfidence; }
};

// A set pixel: any of red, green, blue above 0 (the composites are black
// where nothing is printed).
Result align(
    const QImage &base, const QImage &top, const QPointF &start, int radius = searchRadius);

} // namespace AutoAligner

#endif
