#ifndef KORVATH_REGISTRATION_H
#define KORVATH_REGISTRATION_H

#include <QPointF>
#include <QString>
#include <nlohmann/json.hpp>

#include <string>

// The arithmetic of "Update SP": from the top image's place on the base
// image (scene units, base-image pixels) to the new start position (mm).
// Horizontal is the group axis (35.25 µm per pixel), vertical the print axis
// (36 µm per pixel), as everywhere in the view.
namespace Registration {

constexpr double groupAxisPitchMM = 0.03525;
constexpr double printAxisPitchMM = 0.036;

struct PixelChange
{
    // Positive when the top's left edge lies right of the base's left edge.
    double pixels_change_x = 0;
    // Positive when the top's bottom edge lies above the base's bottom edge.
    double pixels_change_y = 0;
};

struct StartPosition
{
    double groupAxis = 0; // mm, written to PositionInMM.GroupAxis
    double printAxis = 0; // mm, written to PositionInMM.PrintAxis
};

// The bottom-left corners: the top's at (x, y + topHeight), the base's at
// (0, baseHeight). No rounding: fractional positions give fractional changes.
PixelChange pixelChange(const QPointF &topPosition, double topHeight, double baseHeight);

StartPosition newStartPosition(const StartPosition &base, const PixelChange &change);

// "Updating start position to (<group>, <print>) based on a pixel change of
// (<x>, <y>) and set the Z start position to <z> ", numbers in their
// shortest round-trip form.
std::string reportText(
    const StartPosition &position, const PixelChange &change, const nlohmann::ordered_json &zStart);

// The live read-out while the top image moves, e.g.
// "Offset 100.0, 41.0 px -> GroupAxis 10.775 mm, PrintAxis 13.976 mm".
QString liveText(const StartPosition &position, const PixelChange &change);

} // namespace Registration

#endif
