#ifndef KORVATH_POINTSNAP_H
#define KORVATH_POINTSNAP_H

#include <QImage>
#include <QPointF>
#include <QString>

// Where a click on a layer's image lands: the centroid of the blob of set
// pixels under the pointer (8-connected, unweighted), sub-pixel, in the
// image's own pixels (pixel (x, y) covers (x, y) to (x + 1, y + 1)). A
// feature is found only when its centre can be known: a blob cut by the
// image's edge, or larger than the search reaches, leaves the click as it is.
namespace PointSnap {

// How far around the click a blob is followed, in image pixels: a blob
// reaching further counts as too large.
constexpr int reach = 400;

enum class Kind {
    Centroid, // snapped to the blob's centroid
    NoFeature, // no set pixel under the pointer
    AtEdge, // the blob is cut by the image's edge
    TooLarge, // the blob reaches beyond the search
};

struct Snap
{
    Kind kind = Kind::NoFeature;
    QPointF point; // the centroid, or the click as it was
    long long pixels = 0; // the blob's size
};

// image: the layer's pixels near the click, in any format where a set pixel
// is one whose colour is not black; origin: where that part lies in the
// whole image, whose size is imageSize; at: the click in the whole image's
// pixels; slack: how far from the click, in image pixels, a set pixel still
// counts as under the pointer (a few screen pixels at the current zoom).
Snap snap(const QImage &image, const QPoint &origin, const QSize &imageSize, const QPointF &at,
    double slack);
// The part of an image of imageSize that snap needs around at.
QRect neighbourhood(const QSize &imageSize, const QPointF &at);

// What the status line says of a snap: "centre of a feature of 52 px", or
// why the click was taken as it is ("no feature under the pointer, taken as
// clicked").
QString describe(const Snap &snap);

} // namespace PointSnap

#endif
