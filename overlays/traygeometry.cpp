/*
 * Divides the tray's side by each axis's pitch, which must not be zero; unequal pitches make the
 * square an oblong in pixels.
 */
#include "traygeometry.h"

QRectF TrayGeometry::trayRect(
    double imageWidth, double imageHeight, double groupAxisPitchUM, double printAxisPitchUM)
{
    const double xCenter = imageWidth / 2;
    const double yCenter = imageHeight / 2;
    const double trayWidth = traySideUM / groupAxisPitchUM;
    const double trayHeight = traySideUM / printAxisPitchUM;
    return QRectF(xCenter - trayWidth / 2, yCenter - trayHeight / 2, trayWidth, trayHeight);
}
