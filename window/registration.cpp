/*
 * Turns the top image's place into a new start position and words what an update changes. The
 * numbers run from pixelChange through newStartPosition to reportText, which prints both the
 * position and the change behind it. Apart from that, writtenValues takes a snapshot of a job's
 * info document, and changesText sets snapshots from before and after side by side. The functions
 * keep no state and leave the documents they read unchanged.
 */
#include "registration.h"

#include "jsonwriter.h"
#include "unittext.h"

#include <QStringList>

#include <cmath>

namespace {

// A change that lies on the 0.01 px grid (the top image's positions do, up
// to the noise of binary fractions) as the nearest double to its decimal
// value; any other as it is.
double onGrid(double change)
{
    // 12.340000000000002 becomes 1234 / 100 = 12.34, while 12.345 lies half a hundredth off the
    // grid and stays. Adding 0.0 turns a negative zero, as from -1e-9, into plain zero. NaN and
    // infinity fail the comparison and pass through.
    const double hundredths = std::round(change * 100);
    return std::abs(change * 100 - hundredths) < 1e-6 ? hundredths / 100 + 0.0 : change;
}

} // namespace

Registration::PixelChange Registration::pixelChange(
    const QPointF &topPosition, double topHeight, double baseHeight)
{
    PixelChange change;
    change.pixels_change_x = onGrid(topPosition.x());
    // Scene y grows downwards, hence base less top: with a base 1000 high and a top 300 high at y
    // 500, the bottom edges lie at 1000 and 800, a change of 200.
    change.pixels_change_y = onGrid(baseHeight - (topPosition.y() + topHeight));
    return change;
}

Registration::StartPosition Registration::newStartPosition(
    const StartPosition &base, const PixelChange &change)
{
    StartPosition result;
    // The change is added to the base's start, not to the top's old one: from 10 mm, 200 pixels
    // give 10 + 200 * 0.03525 = 17.05 mm. The result is not rounded.
    result.groupAxis = base.groupAxis + change.pixels_change_x * groupAxisPitchMM;
    result.printAxis = base.printAxis + change.pixels_change_y * printAxisPitchMM;
    return result;
}

std::string Registration::reportText(
    const StartPosition &position, const PixelChange &change, const nlohmann::ordered_json &zStart)
{
    using JsonWriter::NonFinite;
    std::string text = "Updating start position to (";
    text += JsonWriter::doubleText(position.groupAxis, NonFinite::Report);
    text += ", ";
    text += JsonWriter::doubleText(position.printAxis, NonFinite::Report);
    text += ") based on a pixel change of (";
    text += JsonWriter::doubleText(change.pixels_change_x, NonFinite::Report);
    text += ", ";
    text += JsonWriter::doubleText(change.pixels_change_y, NonFinite::Report);
    text += ") and set the Z start position to ";
    text += JsonWriter::numberText(zStart, NonFinite::Report);
    text += " ";
    return text;
}

namespace {

// The pointer leads into object itself, so it holds only while that document lives and is not
// changed.
const nlohmann::ordered_json *member(const nlohmann::ordered_json &object, const char *name)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Accepts the null pointer that member returns for an absent name. A number written as a string
// also becomes null.
nlohmann::ordered_json numberOrNull(const nlohmann::ordered_json *value)
{
    return value && value->is_number() ? *value : nlohmann::ordered_json();
}

QString change(const QString &what, const nlohmann::ordered_json &before,
    const nlohmann::ordered_json &after, bool millimetres)
{
    return millimetres
        ? QStringLiteral("%1 %2 -> %3 mm").arg(what, UnitText::mm(before), UnitText::mm(after))
        : QStringLiteral("%1 %2 -> %3 µm").arg(what, UnitText::um(before), UnitText::um(after));
}

} // namespace

Registration::WrittenValues Registration::writtenValues(const nlohmann::ordered_json &info)
{
    // The values are copies, so a snapshot taken before an update keeps the old numbers when the
    // document changes.
    WrittenValues values;
    if (const auto *position = member(info, "PositionInMM")) {
        values.groupAxis = numberOrNull(member(*position, "GroupAxis"));
        values.printAxis = numberOrNull(member(*position, "PrintAxis"));
    }
    const auto *layers = member(info, "Layers");
    // front and back need at least one element. With a single layer both Z values come from it.
    if (layers && layers->is_array() && !layers->empty()) {
        values.layers = layers->size();
        values.firstZ = numberOrNull(member(layers->front(), "LayerStartPosZInUM"));
        values.lastZ = numberOrNull(member(layers->back(), "LayerStartPosZInUM"));
    }
    return values;
}

QString Registration::changesText(const QString &topName, const WrittenValues &topBefore,
    const WrittenValues &topAfter, const QString &baseName, const WrittenValues &baseBefore,
    const WrittenValues &baseAfter)
{
    QStringList lines;
    // The arguments go in with one call of arg, so a job name that contains %2 is not taken for a
    // place to fill.
    lines << QStringLiteral("Top job %1: %2, %3")
                 .arg(topName,
                     change(QStringLiteral("GroupAxis"), topBefore.groupAxis, topAfter.groupAxis,
                         true),
                     change(QStringLiteral("PrintAxis"), topBefore.printAxis, topAfter.printAxis,
                         true));
    // The count after the update decides the form: one layer gives one value, 40 layers give
    // "layer 1:" and "layer 40:", and none gives no Z line.
    if (topAfter.layers == 1)
        lines << QStringLiteral("    %1").arg(change(
            QStringLiteral("Z start of its layer:"), topBefore.firstZ, topAfter.firstZ, false));
    else if (topAfter.layers > 1)
        lines << QStringLiteral("    Z starts: %1, %2")
                     .arg(change(
                              QStringLiteral("layer 1:"), topBefore.firstZ, topAfter.firstZ, false),
                         change(QStringLiteral("layer %1:").arg(topAfter.layers), topBefore.lastZ,
                             topAfter.lastZ, false));
    lines << QStringLiteral("Base job %1: %2, %3")
                 .arg(baseName,
                     change(QStringLiteral("GroupAxis"), baseBefore.groupAxis, baseAfter.groupAxis,
                         true),
                     change(QStringLiteral("PrintAxis"), baseBefore.printAxis, baseAfter.printAxis,
                         true));
    return lines.join(QLatin1Char('\n'));
}
