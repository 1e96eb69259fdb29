/*
 * Converts between scene points, image pixels and placement steps, and works out zoom factors and
 * line lengths, holding no state.
 */
#include "viewgeometry.h"

#include <algorithm>
#include <cmath>

double ViewGeometry::fitFactor(const QSizeF &viewport, const QSizeF &content)
{
    // Written as negated comparisons so that a NaN size also gives 0.
    if (!(viewport.width() > 0) || !(viewport.height() > 0) || !(content.width() > 0)
        || !(content.height() > 0))
        return 0;
    return std::min(viewport.width() / content.width(), viewport.height() / content.height());
}

QPoint ViewGeometry::floorToPixel(const QPointF &p)
{
    // A bare cast truncates toward zero: -0.5 would land in pixel 0 instead of -1.
    return QPoint(static_cast<int>(std::floor(p.x())), static_cast<int>(std::floor(p.y())));
}

QPointF ViewGeometry::pixelCentre(const QPointF &p)
{
    return QPointF(std::floor(p.x()) + 0.5, std::floor(p.y()) + 0.5);
}

double ViewGeometry::lineLength(
    const QPointF &start, const QPointF &end, double factorX, double factorY)
{
    const double dx = (start.x() - end.x()) * factorX;
    const double dy = (start.y() - end.y()) * factorY;
    return std::sqrt(dx * dx + dy * dy);
}

QPointF ViewGeometry::onPlacementGrid(const QPointF &scenePoint)
{
    // Rounds in whole steps, 100 to a pixel: 1.234 becomes 123.4, then 123, then 1.23.
    const double perPixel = 1 / placementStep;
    // + 0.0: a place that rounds to zero from below is 0, not -0.
    return QPointF(std::round(scenePoint.x() * perPixel) / perPixel + 0.0,
        std::round(scenePoint.y() * perPixel) / perPixel + 0.0);
}
