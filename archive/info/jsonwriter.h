#ifndef KORVATH_JSONWRITER_H
#define KORVATH_JSONWRITER_H

#include <nlohmann/json.hpp>

#include <string>

// Writes the info document in the one text form a save produces, and the
// number text that the report shows. Hand-written because the library's own
// dump() neither indents nor escapes nor formats doubles this way.
namespace JsonWriter {

enum class NonFinite {
    Json, // NaN, Infinity, -Infinity
    Report // nan, inf, -inf
};

// Shortest digit string that reads back as the same double: positional when
// the decimal exponent lies in [-4, 15] (with ".0" appended when integral),
// otherwise scientific with a sign and at least two exponent digits.
// Locale-independent.
std::string doubleText(double value, NonFinite names = NonFinite::Json);

// A number of either kind: integers as plain decimal digits, doubles as above.
std::string numberText(const nlohmann::ordered_json &number, NonFinite names = NonFinite::Json);

// The whole document: 4-space indentation, one member or element per line,
// pure ASCII with \uXXXX escapes, no line break after the top-level value.
std::string serialise(const nlohmann::ordered_json &document);

} // namespace JsonWriter

#endif
