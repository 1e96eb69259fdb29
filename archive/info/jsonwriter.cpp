/*
 * Turns a JSON document into text by walking it recursively and appending to a single string.
 * Containers write their own brackets, commas and indentation and call back into the walk for each
 * child, while strings are escaped byte by byte and numbers go through the public number
 * functions. Those functions can also be called alone, with another spelling for non-finite
 * values. Nothing is kept between calls.
 */
#include "jsonwriter.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace {

using Json = nlohmann::ordered_json;

void appendHex4(std::string &out, unsigned value)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(value >> shift) & 0xF];
}

// The library has already rejected invalid UTF-8 on reading, and the system
// only ever adds ASCII keys, so the decoding below may assume valid input.
void appendString(std::string &out, const std::string &text)
{
    out += '"';
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            ++p;
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                // DEL is escaped along with the control characters below 0x20; other ASCII, the
                // slash included, goes out as it is.
                if (c < 0x20 || c == 0x7F)
                    appendHex4(out, c);
                else
                    out += static_cast<char>(c);
            }
            continue;
        }
        int extra = 0;
        unsigned cp = 0;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else {
            cp = c & 0x07;
            extra = 3;
        }
        ++p;
        // The test against end keeps a sequence cut short from reading past the text.
        for (int i = 0; i < extra && p < end; ++i, ++p)
            cp = (cp << 6) | (*p & 0x3F);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            appendHex4(out, 0xD800 + (cp >> 10));
            appendHex4(out, 0xDC00 + (cp & 0x3FF));
        } else {
            appendHex4(out, cp);
        }
    }
    out += '"';
}

void appendIndent(std::string &out, int level)
{
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 4, ' ');
}

// Recursion depth is bounded: documents come from JsonReader, which refuses
// more than JsonReader::maxDepth levels, and the system adds none.
void appendValue(std::string &out, const Json &value, int level)
{
    // Each case starts where the caller left the line, and only containers break it: children go
    // one level deeper and the closing bracket returns to the container's own level. An empty
    // container stays on one line.
    switch (value.type()) {
    case Json::value_t::object:
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        {
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first)
                    out += ',';
                first = false;
                appendIndent(out, level + 1);
                appendString(out, it.key());
                out += ": ";
                appendValue(out, it.value(), level + 1);
            }
        }
        appendIndent(out, level);
        out += '}';
        return;
    case Json::value_t::array:
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i)
                out += ',';
            appendIndent(out, level + 1);
            appendValue(out, value[i], level + 1);
        }
        appendIndent(out, level);
        out += ']';
        return;
    case Json::value_t::string:
        appendString(out, value.get_ref<const std::string &>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        out += JsonWriter::numberText(value);
        return;
    case Json::value_t::binary:
        out += "null";
        return;
    }
}

} // namespace

std::string JsonWriter::doubleText(double value, NonFinite names)
{
    const bool report = names == NonFinite::Report;
    // Non-finite values must leave here, since their text has no exponent for the code below to
    // find. The sign of a NaN is dropped.
    if (std::isnan(value))
        return report ? "nan" : "NaN";
    if (std::isinf(value))
        return value > 0 ? (report ? "inf" : "Infinity") : (report ? "-inf" : "-Infinity");

    // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)XX.
    char buffer[64];
    // The longest such text has 24 characters, as in -1.2345678901234567e-308, so the buffer
    // cannot run out.
    const auto result
        = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string raw(buffer, result.ptr);
    std::string out;
    std::size_t pos = 0;
    // The sign is taken from the text rather than by comparing with zero, so negative zero keeps
    // it and becomes -0.0.
    if (raw[0] == '-') {
        out += '-';
        pos = 1;
    }
    const std::size_t e = raw.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e; ++i)
        if (raw[i] != '.')
            digits += raw[i];
    int exponent = 0;
    // from_chars accepts a minus but no plus, so a plus is skipped: e+03 is read from 03, e-05
    // from -05.
    std::from_chars(
        raw.data() + e + (raw[e + 1] == '+' ? 2 : 1), raw.data() + raw.size(), exponent);

    if (exponent >= -4 && exponent <= 15) {
        if (exponent >= 0) {
            const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
            // Too few digits to reach the decimal point are filled up with zeros: 1.5e+03 has
            // digits 15 and four integer places, giving 1500.0. The .0 keeps the value a double
            // when it is read again.
            if (digits.size() <= intDigits) {
                out += digits;
                out.append(intDigits - digits.size(), '0');
                out += ".0";
            } else {
                // 1.2345e+02 has three integer places, so 12345 is split into 123.45.
                out += digits.substr(0, intDigits);
                out += '.';
                out += digits.substr(intDigits);
            }
        } else {
            // The leading digit stands at place -exponent after the point: 1e-04 gets three zeros
            // and becomes 0.0001.
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // Pads to two exponent digits: 1.5e-07, but 1e+100.
    if (magnitude < 10)
        out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::string JsonWriter::numberText(const Json &number, NonFinite names)
{
    // This test must come first, because is_number_integer() is also true for unsigned values, and
    // 18446744073709551615 read as signed would come out as -1.
    if (number.is_number_unsigned())
        return std::to_string(number.get<std::uint64_t>());
    if (number.is_number_integer())
        return std::to_string(number.get<std::int64_t>());
    return doubleText(number.get<double>(), names);
}

std::string JsonWriter::serialise(const Json &document)
{
    std::string out;
    appendValue(out, document, 0);
    return out;
}
