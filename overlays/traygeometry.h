#ifndef KORVATH_TRAYGEOMETRY_H
#define KORVATH_TRAYGEOMETRY_H

#include <QRectF>

namespace TrayGeometry {

// Side of the square tray, in µm.
constexpr double traySideUM = 200000.0;

// The tray outline in scene units (image pixels), centred on the centre of
// an image of the given size: horizontally the group-axis pitch, vertically
// the print-axis pitch (µm per pixel).
QRectF trayRect(
    double imageWidth, double imageHeight, double groupAxisPitchUM, double printAxisPitchUM);

} // namespace TrayGeometry

#endif
