/*
 * Lists pixel boundaries, one more per axis than there are pixels: a 2 by 3 image gives 3 vertical
 * and 4 horizontal lines, a negative size none.
 */
#include "gridgeometry.h"

std::vector<GridGeometry::GridLine> GridGeometry::gridLines(int width, int height)
{
    std::vector<GridLine> lines;
    if (width < 0 || height < 0)
        return lines;
    lines.reserve(static_cast<std::size_t>(width) + static_cast<std::size_t>(height) + 2);
    for (int index = 0; index <= width; ++index)
        lines.push_back({ QLineF(index, 0, index, height), index % 10 == 0 });
    for (int index = 0; index <= height; ++index)
        lines.push_back({ QLineF(0, index, width, index), index % 10 == 0 });
    return lines;
}
