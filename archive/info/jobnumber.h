#ifndef KORVATH_JOBNUMBER_H
#define KORVATH_JOBNUMBER_H

#include <nlohmann/json.hpp>

// Arithmetic on info-document numbers that keeps their kind: the sum of two
// integers is an integer, a sum with a double is a double.
namespace JobNumber {

// Throws std::range_error when an integer sum leaves the signed 64-bit range
// or a double sum is not finite: either could not be written back as what
// it is, or read back right by a reader that takes integers as signed.
nlohmann::ordered_json add(const nlohmann::ordered_json &a, const nlohmann::ordered_json &b);

bool isFinite(const nlohmann::ordered_json &number);

} // namespace JobNumber

#endif
