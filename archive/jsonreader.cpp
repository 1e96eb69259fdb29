/*
 * Turns a block of JSON text into an ordered DOM value, or throws a runtime_error with a readable
 * reason. The parser sends each token to CheckedSax, which checks numbers and nesting and then
 * forwards it to the library's builder. A handler that refuses a token stores its message in error
 * and returns false, which ends the parse, and JsonReader::parse throws that message.
 */
#include "jsonreader.h"

#include <cmath>
#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;

// Wraps the library's DOM builder to add the depth and number checks; the
// parser stops as soon as a handler returns false.
class CheckedSax
{
public:
    explicit CheckedSax(Json &result)
        : m_dom(result, false)
    {
    }

    std::string error;

    bool null() { return m_dom.null(); }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &text)
    {
        // The lexer falls back to floating point when an integer overflows 64 bits, so text
        // without a point or exponent, such as 18446744073709551616, would lose digits silently.
        if (text.find_first_of(".eE") == std::string::npos)
            return fail("the integer " + text + " does not fit in 64 bits");
        if (!std::isfinite(value))
            return fail("the number " + text + " is out of range");
        return m_dom.number_float(value, text);
    }
    bool string(Json::string_t &value) { return m_dom.string(value); }
    bool binary(Json::binary_t &value) { return m_dom.binary(value); }
    bool start_object(std::size_t size)
    {
        if (++m_depth > JsonReader::maxDepth)
            return tooDeep();
        return m_dom.start_object(size);
    }
    bool key(Json::string_t &value) { return m_dom.key(value); }
    bool end_object()
    {
        // Makes m_depth count open containers only: [[],[]] peaks at 2, not 3.
        --m_depth;
        return m_dom.end_object();
    }
    bool start_array(std::size_t size)
    {
        if (++m_depth > JsonReader::maxDepth)
            return tooDeep();
        return m_dom.start_array(size);
    }
    bool end_array()
    {
        --m_depth;
        return m_dom.end_array();
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex)
    {
        std::string text = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        const auto close = text.find("] ");
        // Matches any library exception category, not only parse_error.
        if (text.rfind("[json.exception", 0) == 0 && close != std::string::npos)
            text.erase(0, close + 2);
        return fail(text);
    }

private:
    bool fail(const std::string &message)
    {
        // The first message wins; returning false lets handlers pass the result straight on.
        if (error.empty())
            error = message;
        return false;
    }
    bool tooDeep()
    {
        return fail("the document is nested deeper than " + std::to_string(JsonReader::maxDepth)
            + " levels");
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    int m_depth = 0;
};

} // namespace

Json JsonReader::parse(const char *data, std::size_t size)
{
    Json result;
    CheckedSax sax(result);
    // The flags require the whole input to be one value, so "{} x" fails, and reject comments.
    const bool ok = Json::sax_parse(
        data, data + size, &sax, nlohmann::detail::input_format_t::json, true, false);
    if (!ok)
        throw std::runtime_error(sax.error.empty() ? std::string("not valid JSON") : sax.error);
    return result;
}
