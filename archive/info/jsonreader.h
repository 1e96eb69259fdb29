#ifndef KORVATH_JSONREADER_H
#define KORVATH_JSONREADER_H

#include <nlohmann/json.hpp>

#include <string>

// Parses the info document into an ordered_json, which keeps member order
// and tells integers from doubles. Beyond what the library checks, it refuses
// what the document could not carry through a save unchanged: nesting deeper
// than maxDepth, integers beyond 64 bits (the library would silently turn
// them into doubles) and numbers that overflow to infinity.
namespace JsonReader {

constexpr int maxDepth = 1000;

// Throws std::runtime_error with a message that says what is wrong and where.
nlohmann::ordered_json parse(const char *data, std::size_t size);

} // namespace JsonReader

#endif
