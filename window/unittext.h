#ifndef KORVATH_UNITTEXT_H
#define KORVATH_UNITTEXT_H

#include <QString>
#include <nlohmann/json.hpp>

// The one way each kind of number reaches the operator: in the status line,
// the questions, the report's lines, the fit check and the messages alike.
// None shows "-0".
namespace UnitText {

// Image pixels to 0.01 px, always two decimals: "40.00", "-7.01".
QString px(double value);
// "40.00 px right" / "3.50 px left": the size and its direction in words,
// the direction that of the rounded value (what shows as 0.00 is never
// "left").
QString directedPx(double value, const char *positive, const char *negative);
// Millimetres to 0.01 µm: five decimals, trailing zeros dropped: "8.66",
// "8.69349", "7".
QString mm(double value);
// Micrometres to 0.01 µm, trailing zeros dropped: "48", "1234.5".
QString um(double value);
// Any other number (degrees, ppm, a confidence) to a fixed number of
// decimals: "0.050", "-12".
QString fixed(double value, int decimals);
// A number of the info document in mm or µm, "none" where it is not one.
QString mm(const nlohmann::ordered_json &value);
QString um(const nlohmann::ordered_json &value);

} // namespace UnitText

#endif
