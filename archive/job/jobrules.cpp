/*
 * Works out start positions, layer heights and image paths from a parsed "pcbj.info" document,
 * without changing it. position() and layers() check the two top-level members that the other
 * methods start from. zStarts() adds up the thicknesses that effectiveThickness() picks, and
 * height() is the same sum begun at 0. Missing members and wrong types are reported as an
 * ArchiveError with their path in the document. No result is cached, so each call goes through the
 * document again.
 */
#include "jobrules.h"

#include "archiveerror.h"
#include "jobnumber.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// Reads a start value: a number, or a string holding a decimal number.
double startValue(const Json &value, const QString &file, const char *name)
{
    const QString path = QStringLiteral("PositionInMM.%1").arg(QLatin1String(name));
    double result = 0.0;
    if (value.is_number()) {
        result = value.get<double>();
    } else if (value.is_string()) {
        std::string text = value.get<std::string>();
        // White space around the number is dropped, and a leading plus is skipped because
        // from_chars does not accept one: " +12.5 " is read as 12.5. Parsing does not depend on
        // the user's locale, so "12,5" is refused.
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        const char *begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
        const char *end = text.data() + text.size();
        auto parsed = std::from_chars(begin, end, result, std::chars_format::general);
        if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == end) {
            // Too small for a double ("1e-400") reads as the number token of
            // the same text does: 0.0, or the nearest subnormal. Too large
            // stays refused below.
            static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
            // The C locale keeps the point as decimal separator whatever the program has set.
            // "1e400" gives infinity here, and clearing the error lets it go on to the finite
            // check at the end, which refuses it.
            result = ::strtod_l(std::string(begin, end).c_str(), nullptr, c);
            parsed.ec = std::errc();
        }
        // All of the text must be used up: "12mm" stops at the first m and is refused. The message
        // quotes the string untrimmed, as the document holds it.
        if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end)
            throw ArchiveError(file,
                QStringLiteral("pcbj.info: %1 holds \"%2\", which is not a "
                               "number")
                    .arg(path, q(value.get<std::string>())));
    } else {
        throw ArchiveError(file,
            QStringLiteral("pcbj.info: %1 is neither a number nor a string "
                           "holding one")
                .arg(path));
    }
    // Strings need this check as well, since from_chars accepts "inf" and "nan".
    if (!std::isfinite(result))
        throw ArchiveError(file, QStringLiteral("pcbj.info: %1 is not a finite number").arg(path));
    return result;
}

} // namespace

QString JobRules::layerPath(std::size_t layer)
{
    return QStringLiteral("Layers[%1]").arg(layer);
}

QString JobRules::separationPath(std::size_t layer, int separation)
{
    return QStringLiteral("Layers[%1].Separations[%2]").arg(layer).arg(separation);
}

JobRules::JobRules(const Json &document, const QString &file)
    : m_document(document)
    , m_file(file)
{
}

// Every number of the document must be finite; the reader refuses the rest
// already, this guards documents changed in memory.
void JobRules::requireFinite(double value, const QString &file, const QString &what)
{
    if (!std::isfinite(value))
        throw ArchiveError(file,
            QStringLiteral("the new %1 is not a finite number; nothing was "
                           "written")
                .arg(what));
}

const JobRules::Json &JobRules::position() const
{
    // find() also gives end() for a document that is not an object, so that case is reported as a
    // missing member.
    const auto it = m_document.find("PositionInMM");
    if (it == m_document.end())
        throw ArchiveError(m_file, QStringLiteral("pcbj.info has no PositionInMM"));
    if (!it->is_object())
        throw ArchiveError(m_file, QStringLiteral("pcbj.info: PositionInMM is not an object"));
    return *it;
}

std::pair<double, double> JobRules::startValues() const
{
    // A missing axis counts as 0.0, but one that is present must hold a value: startValue()
    // refuses null.
    const Json &pos = position();
    const auto group = pos.find("GroupAxis");
    const auto print = pos.find("PrintAxis");
    return { group == pos.end() ? 0.0 : startValue(*group, m_file, "GroupAxis"),
        print == pos.end() ? 0.0 : startValue(*print, m_file, "PrintAxis") };
}

// The thickness that layer contributes: separation 0's when its File is a
// non-empty string, else separation 1's (File "" or null).
JobRules::Json JobRules::effectiveThickness(std::size_t layer) const
{
    // The index is not checked here, and without Layers at() would throw the library's own
    // exception. zStarts() calls layers() first and stays below its size; a new caller must do the
    // same.
    const Json &layers = m_document.at("Layers");
    const Json &entry = layers[layer];
    if (!entry.is_object())
        throw ArchiveError(
            m_file, QStringLiteral("pcbj.info: %1 is not an object").arg(layerPath(layer)));
    const auto separations = entry.find("Separations");
    if (separations == entry.end() || !separations->is_array())
        throw ArchiveError(
            m_file, QStringLiteral("pcbj.info: %1.Separations is missing").arg(layerPath(layer)));
    if (separations->empty() || !(*separations)[0].is_object())
        throw ArchiveError(
            m_file, QStringLiteral("pcbj.info: %1 is missing").arg(separationPath(layer, 0)));
    const Json &first = (*separations)[0];
    const auto file = first.find("File");
    if (file == first.end())
        throw ArchiveError(
            m_file, QStringLiteral("pcbj.info: %1.File is missing").arg(separationPath(layer, 0)));
    if (!file->is_string() && !file->is_null())
        throw ArchiveError(m_file,
            QStringLiteral("pcbj.info: %1.File is not a string").arg(separationPath(layer, 0)));
    // Separation 1 is looked at only when it is chosen. With File null in separation 0 and
    // LayerThicknessUM 30 in separation 1 the result is 30, and separation 0's own thickness is
    // not even checked.
    const int chosen = (file->is_string() && !file->get_ref<const std::string &>().empty()) ? 0 : 1;
    if (separations->size() <= static_cast<std::size_t>(chosen)
        || !(*separations)[static_cast<std::size_t>(chosen)].is_object())
        throw ArchiveError(
            m_file, QStringLiteral("pcbj.info: %1 is missing").arg(separationPath(layer, chosen)));
    const Json &separation = (*separations)[static_cast<std::size_t>(chosen)];
    const auto thickness = separation.find("LayerThicknessUM");
    if (thickness == separation.end())
        throw ArchiveError(m_file,
            QStringLiteral("pcbj.info: %1.LayerThicknessUM is missing")
                .arg(separationPath(layer, chosen)));
    if (!thickness->is_number())
        throw ArchiveError(m_file,
            QStringLiteral("pcbj.info: %1.LayerThicknessUM is not a number")
                .arg(separationPath(layer, chosen)));
    return *thickness;
}

const JobRules::Json &JobRules::layers() const
{
    const auto layers = m_document.find("Layers");
    if (layers == m_document.end())
        throw ArchiveError(m_file, QStringLiteral("pcbj.info has no Layers"));
    if (!layers->is_array())
        throw ArchiveError(m_file, QStringLiteral("pcbj.info: Layers is not an array"));
    return *layers;
}

// A layer starts where the one before it ends: start 100 with thicknesses 30, 30 and 50 gives 100,
// 130 and 160, and a total of 210 when that is asked for. Without layers the list is empty and the
// total is the start itself.
std::vector<JobRules::Json> JobRules::zStarts(const Json &start, Json *total) const
{
    if (!start.is_number() || !JobNumber::isFinite(start))
        throw ArchiveError(m_file,
            QStringLiteral("the Z start is not a finite number; nothing "
                           "was written"));
    const Json *layers = &this->layers();
    std::vector<Json> starts;
    starts.reserve(layers->size());
    Json current = start;
    for (std::size_t i = 0; i < layers->size(); ++i) {
        starts.push_back(current);
        // The height after the last layer is only needed when it is asked
        // for: a job whose every Z start fits is not refused for it.
        if (i + 1 == layers->size() && !total) {
            // Called for its checks alone: a last layer with a missing or non-numeric thickness is
            // refused even though its value is not added.
            effectiveThickness(i);
            break;
        }
        try {
            current = JobNumber::add(current, effectiveThickness(i));
        } catch (const std::range_error &) {
            throw ArchiveError(m_file,
                QStringLiteral("pcbj.info: the height after %1 is out of "
                               "range; nothing was written")
                    .arg(layerPath(i)));
        }
    }
    if (total)
        *total = current;
    return starts;
}

int JobRules::lastLayerIndex() const
{
    // One layer gives 0; five give 3, the entry before the final one. Without layers the result is
    // -2, which separationFiles() refuses.
    const int n = static_cast<int>(layers().size());
    return n == 1 ? 0 : n - 2;
}

// Stricter than effectiveThickness(): both separations must be there, each with a File member,
// even when the first alone names an image. The paths keep their places, and null becomes an empty
// string: null and "b.png" give "" and "b.png".
std::array<std::string, 2> JobRules::separationFiles(int layer_index) const
{
    const Json *layers = &this->layers();
    if (layers->empty())
        throw ArchiveError(m_file,
            QStringLiteral("the job has no layers, so there is no image "
                           "to show"));
    if (layer_index < 0 || static_cast<std::size_t>(layer_index) >= layers->size())
        throw ArchiveError(m_file,
            QStringLiteral("the job has no %1")
                .arg(layerPath(static_cast<std::size_t>(layer_index))));
    const auto i = static_cast<std::size_t>(layer_index);
    const Json &layer = (*layers)[i];
    const auto separations = layer.is_object() ? layer.find("Separations") : layer.end();
    if (!layer.is_object() || separations == layer.end() || !separations->is_array()
        || separations->size() < 2)
        throw ArchiveError(m_file,
            QStringLiteral("pcbj.info: %1 does not have two separations").arg(layerPath(i)));
    std::array<std::string, 2> paths;
    for (int k = 0; k < 2; ++k) {
        const Json &separation = (*separations)[static_cast<std::size_t>(k)];
        const auto file = separation.is_object() ? separation.find("File") : separation.end();
        if (!separation.is_object() || file == separation.end())
            throw ArchiveError(
                m_file, QStringLiteral("pcbj.info: %1.File is missing").arg(separationPath(i, k)));
        if (file->is_string())
            paths[k] = file->get<std::string>();
        else if (!file->is_null())
            throw ArchiveError(m_file,
                QStringLiteral("pcbj.info: %1.File is not a string").arg(separationPath(i, k)));
    }
    // One empty path is passed on to the caller; only two leave nothing to show.
    if (paths[0].empty() && paths[1].empty())
        throw ArchiveError(m_file,
            QStringLiteral("%1 has no separation image (both File members "
                           "are empty)")
                .arg(layerPath(i)));
    return paths;
}

JobRules::Json JobRules::height() const
{
    // Asking for the total makes zStarts() add the last layer as well, so a job whose Z starts all
    // fit can still fail here. Without layers the height is 0.
    Json total;
    zStarts(Json(0), &total);
    return total;
}
