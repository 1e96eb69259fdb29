#ifndef KORVATH_GRIDGEOMETRY_H
#define KORVATH_GRIDGEOMETRY_H

#include <QLineF>

#include <vector>

// The pixel grid of an image: one line on every pixel boundary, in scene
// units (image pixels). Vertical lines first (x = 0 ... width), then the
// horizontal ones (y = 0 ... height); each run numbered from 0.
namespace GridGeometry {

constexpr double majorWidth = 0.2;
constexpr double minorWidth = 0.05;

struct GridLine
{
    QLineF line;
    bool major; // every tenth line of its run: 0, 10, 20, ...
};

std::vector<GridLine> gridLines(int width, int height);

// The grid is shown only while wished and zoomed beyond 2 screen pixels per
// image pixel.
inline bool gridVisible(bool wished, double scaleFactor)
{
    return wished && scaleFactor > 2;
}

} // namespace GridGeometry

#endif
