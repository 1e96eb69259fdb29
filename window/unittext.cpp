/*
 * Formats numbers as text with a set number of decimals. All the double versions end in decimal,
 * which does the rounding, the trimming and the removal of a minus sign before zero; the JSON
 * versions check the type first and then use them.
 */
#include "unittext.h"

#include <cmath>

namespace {

// value to `decimals` decimals; trailing zeros (and a bare point) dropped
// when trim is set.
QString decimal(double value, int decimals, bool trim)
{
    // Infinity and NaN have no decimals to trim and are passed on as Qt writes them.
    if (!std::isfinite(value))
        return QString::number(value);
    QString text = QString::number(value, 'f', decimals);
    // Without a point the zeros are part of the number: trimming "100" would leave "1".
    if (trim && text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    // A value that rounds to zero shows without its sign.
    if (text.startsWith(QLatin1Char('-')) && text.mid(1).toDouble() == 0)
        text.remove(0, 1);
    return text;
}

} // namespace

QString UnitText::px(double value)
{
    return decimal(value, 2, false);
}

QString UnitText::fixed(double value, int decimals)
{
    return decimal(value, decimals, false);
}

QString UnitText::directedPx(double value, const char *positive, const char *negative)
{
    const QString shown = px(value);
    // The sign is read from the rounded text, not from value: -0.004 shows as "0.00" and takes the
    // positive word, while -3.5 gives "3.50 px" with the negative one.
    if (shown.startsWith(QLatin1Char('-')))
        return QStringLiteral("%1 px %2").arg(shown.mid(1), QLatin1String(negative));
    return QStringLiteral("%1 px %2").arg(shown, QLatin1String(positive));
}

QString UnitText::mm(double value)
{
    return decimal(value, 5, true);
}

QString UnitText::um(double value)
{
    return decimal(value, 2, true);
}

QString UnitText::mm(const nlohmann::ordered_json &value)
{
    return value.is_number() ? mm(value.get<double>()) : QStringLiteral("none");
}

QString UnitText::um(const nlohmann::ordered_json &value)
{
    // Integers are written digit for digit, without the detour over a double, which cannot hold
    // every large integer exactly.
    if (value.is_number_integer())
        return QString::fromStdString(value.dump());
    return value.is_number() ? um(value.get<double>()) : QStringLiteral("none");
}
