#include "registration.h"

#include "jsonwriter.h"

#include <cmath>

Registration::PixelChange Registration::pixelChange(
    const QPointF &topPosition, double topHeight, double baseHeight)
{
    PixelChange change;
    change.pixels_change_x = topPosition.x();
    change.pixels_change_y = baseHeight - (topPosition.y() + topHeight);
    return change;
}

Registration::StartPosition Registration::newStartPosition(
    const StartPosition &base, const PixelChange &change)
{
    StartPosition result;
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

// Shown with at most `decimals` decimals, but never as "-0".
std::string rounded(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    double r = std::round(value * scale) / scale;
    if (r == 0)
        r = 0;
    return JsonWriter::doubleText(r, JsonWriter::NonFinite::Report);
}

} // namespace

QString Registration::liveText(const StartPosition &position, const PixelChange &change)
{
    return QStringLiteral("Offset %1, %2 px -> GroupAxis %3 mm, PrintAxis %4 mm")
        .arg(QString::fromStdString(rounded(change.pixels_change_x, 3)),
            QString::fromStdString(rounded(change.pixels_change_y, 3)),
            QString::fromStdString(rounded(position.groupAxis, 4)),
            QString::fromStdString(rounded(position.printAxis, 4)));
}
