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

// The members of one job's info document that an update writes, as they
// stand; null where a member is absent or not a number.
struct WrittenValues
{
    nlohmann::ordered_json groupAxis; // PositionInMM.GroupAxis, mm
    nlohmann::ordered_json printAxis; // PositionInMM.PrintAxis, mm
    nlohmann::ordered_json firstZ; // Layers[0].LayerStartPosZInUM, µm
    nlohmann::ordered_json lastZ; // the last layer's, µm
    std::size_t layers = 0;
};

WrittenValues writtenValues(const nlohmann::ordered_json &info);

// What an update changed, for the lines of the report below its first:
// "Top job top.zorud: GroupAxis 0.0 -> 8.66 mm, PrintAxis 0.0 -> 13.4 mm",
// the top's first and last Z start, and the base job's line.
QString changesText(const QString &topName, const WrittenValues &topBefore,
    const WrittenValues &topAfter, const QString &baseName, const WrittenValues &baseBefore,
    const WrittenValues &baseAfter);

} // namespace Registration

#endif
