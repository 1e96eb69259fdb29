#include "jsonreader.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Line and column (from 1) of a byte offset of the text.
std::string lineAndColumn(const char *data, std::size_t size, std::size_t offset)
{
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < size; ++i) {
        if (data[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// What the parser expected, in plain words, from the library's message
// ("syntax error while parsing object key - invalid literal; last read:
// '3,<U+000A> J'; expected string literal").
std::string plainWords(const std::string &message)
{
    const auto has = [&](const char *text) { return message.find(text) != std::string::npos; };
    if (has("; expected end of input"))
        return "the document goes on after its end";
    std::string found;
    if (has("unexpected end of input"))
        found = "the text ends too early";
    else if (has("invalid string: control character"))
        found = "a line break or control character inside a string (it must be escaped)";
    else if (has("UTF-8"))
        found = "text that is not valid UTF-8";
    else if (has("invalid string"))
        found = "a string with a bad escape (a backslash must be followed by \", \\, /, b, f, n, "
                "r, t or u and four hex digits)";
    else if (has("number overflow"))
        return "a number too large for a double";
    else if (has("invalid number"))
        found = "a number that is not valid";
    else if (has("invalid literal"))
        found = "something that is not a value (a name without quotes, or a misspelt true, false "
                "or null?)";
    else
        found = "something else";
    std::string expected;
    if (has("while parsing object key"))
        expected = "a member name in double quotes";
    else if (has("while parsing object separator"))
        expected = "a colon after the member name";
    else if (has("while parsing object"))
        expected = "a comma or the closing }";
    else if (has("while parsing array"))
        expected = "a comma or the closing ]";
    else
        expected = "a value (a number, a string in double quotes, an object, an array, true, "
                   "false or null)";
    return "expected " + expected + " but found " + found;
}

// Builds the document from the parser's events. Written here instead of the
// library's DOM builder, which finds each member by a linear search of its
// object (quadratic in the members of one object) and keeps the last of
// duplicate members without a word. Also refuses what the document could not
// carry through a save unchanged: nesting deeper than maxDepth, integers
// beyond 64 bits (the library would silently turn them into doubles) and
// numbers that overflow to infinity.
class DocumentBuilder
{
public:
    DocumentBuilder(Json &result, const char *data, std::size_t size)
        : m_result(result)
        , m_data(data)
        , m_size(size)
    {
    }

    std::string error;

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t &text)
    {
        if (text.find_first_of(".eE") == std::string::npos)
            return fail("the integer " + text + " does not fit in 64 bits");
        if (!std::isfinite(v))
            return fail("the number " + text + " is out of range");
        return value(Json(v));
    }
    bool string(Json::string_t &v) { return value(Json(std::move(v))); }
    bool binary(Json::binary_t &) { return fail("binary data"); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(Json::string_t &name)
    {
        Level &level = m_stack.back();
        // Small objects, the usual ones, are searched; a large one gets a
        // set of its names, so that reading stays linear.
        bool twice = false;
        if (level.members.size() < 16) {
            for (const auto &member : level.members)
                twice = twice || member.first == name;
        } else {
            if (level.names.empty())
                for (const auto &member : level.members)
                    level.names.insert(member.first);
            twice = !level.names.insert(name).second;
        }
        if (twice)
            return fail("the member \"" + name + "\" appears twice in " + path()
                + "; which one is meant cannot be known");
        level.key = std::move(name);
        return true;
    }
    bool end_object()
    {
        // The members go into the object once, in order: the object's own
        // vector holds pairs with a const name, which it copies, values and
        // all, each time it grows.
        Level &level = m_stack.back();
        auto &object = level.value->get_ref<Json::object_t &>();
        auto &base = static_cast<std::vector<std::pair<const std::string, Json>> &>(object);
        base.reserve(level.members.size());
        for (auto &member : level.members)
            base.emplace_back(std::move(member.first), std::move(member.second));
        return close();
    }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }
    bool parse_error(
        std::size_t position, const std::string &, const nlohmann::detail::exception &ex)
    {
        // position counts from 1 and points past the offending character.
        const std::size_t at = position > 0 ? position - 1 : 0;
        return fail(lineAndColumn(m_data, m_size, at) + ": " + plainWords(ex.what()));
    }

private:
    struct Level
    {
        Json *value;
        std::string key; // of the member being read, in an object
        // An object's members as they are read, moved into it at its end.
        std::vector<std::pair<std::string, Json>> members;
        std::unordered_set<std::string> names;
        std::size_t index = 0; // of the element being read, in an array
    };

    // Where the member being read lies: "PositionInMM", "Layers[3]", or
    // "the document" at the top.
    std::string path() const
    {
        std::string text;
        for (std::size_t i = 0; i + 1 < m_stack.size(); ++i) {
            const Level &level = m_stack[i];
            if (level.value->is_object())
                text += (text.empty() ? "" : ".") + level.key;
            else
                text += "[" + std::to_string(level.index) + "]";
        }
        return text.empty() ? std::string("the document") : text;
    }

    // Adds v where the parser stands; returns the added value.
    Json *add(Json &&v)
    {
        if (m_stack.empty()) {
            m_result = std::move(v);
            return &m_result;
        }
        Level &level = m_stack.back();
        if (level.value->is_array()) {
            level.value->get_ref<Json::array_t &>().push_back(std::move(v));
            level.index = level.value->size() - 1;
            return &level.value->get_ref<Json::array_t &>().back();
        }
        // The name is known to be new: no search of the object is needed.
        // (A value stays where it is while it is read: its object grows
        // only when the next member comes.)
        level.members.emplace_back(level.key, std::move(v));
        return &level.members.back().second;
    }

    bool value(Json &&v)
    {
        add(std::move(v));
        return true;
    }

    bool open(Json::value_t type)
    {
        if (m_stack.size() >= static_cast<std::size_t>(JsonReader::maxDepth))
            return fail("the document is nested deeper than " + std::to_string(JsonReader::maxDepth)
                + " levels");
        Json *added = add(Json(type));
        m_stack.push_back(Level { added, std::string(), {}, {}, 0 });
        return true;
    }

    bool close()
    {
        m_stack.pop_back();
        return true;
    }

    bool fail(const std::string &message)
    {
        if (error.empty())
            error = message;
        return false;
    }

    Json &m_result;
    const char *m_data;
    std::size_t m_size;
    std::vector<Level> m_stack;
};

} // namespace

Json JsonReader::parse(const char *data, std::size_t size)
{
    // The parser takes a NUL byte for the end of the text and would accept
    // a document followed by one and anything after it; JSON text holds no
    // NUL byte anywhere.
    if (const void *nul = std::memchr(data, 0, size))
        throw std::runtime_error(
            lineAndColumn(
                data, size, static_cast<std::size_t>(static_cast<const char *>(nul) - data))
            + ": a NUL byte, which JSON text cannot hold");
    Json result;
    DocumentBuilder builder(result, data, size);
    const bool ok = Json::sax_parse(
        data, data + size, &builder, nlohmann::detail::input_format_t::json, true, false);
    if (!ok)
        throw std::runtime_error(
            builder.error.empty() ? std::string("not valid JSON") : builder.error);
    return result;
}
