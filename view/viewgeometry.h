#ifndef KORVATH_VIEWGEOMETRY_H
#define KORVATH_VIEWGEOMETRY_H

#include <QPoint>
#include <QPointF>
#include <QSizeF>

// Arithmetic of the image view. Scene units are image pixels: pixel (x, y)
// covers the scene square (x, y) to (x + 1, y + 1).
namespace ViewGeometry {

// Pixel pitches in µm per pixel: horizontal is the group axis, vertical the
// print axis.
constexpr double groupAxisPitchUM = 35.25;
constexpr double printAxisPitchUM = 36;
// 36 / 35.25: at unit zoom a pixel is shown this many times as tall as wide.
constexpr double verticalStretch = 1.0212765957446808;

constexpr double zoomInStep = 1.25;
constexpr double zoomOutStep = 0.8;
// Above this scale the drop detector is offered.
constexpr double dropScale = 25;

// The factor that makes content (in viewport pixels at the current scale)
// fit into viewport in both directions; 0 when either is empty.
double fitFactor(const QSizeF &viewport, const QSizeF &content);

// The image pixel that contains a scene point, rounding toward -infinity.
QPoint floorToPixel(const QPointF &scenePoint);

// The centre of the image pixel that contains a scene point.
QPointF pixelCentre(const QPointF &scenePoint);

// Length of a line with the two differences scaled by factorX, factorY.
double lineLength(const QPointF &start, const QPointF &end, double factorX = 1, double factorY = 1);

// Every place the top image takes is held to this grid of image pixels: the
// automatic alignment's step, and the precision every offset is shown with.
constexpr double placementStep = 0.01;
// The place on that grid nearest to a scene point.
QPointF onPlacementGrid(const QPointF &scenePoint);

inline bool dropAvailable(bool hasPhoto, double scale)
{
    return hasPhoto && scale > dropScale;
}

} // namespace ViewGeometry

#endif
