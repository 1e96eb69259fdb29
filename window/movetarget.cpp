/*
 * Turns typed numbers into a place for the top image. Both ways of entry end in fromOffset(), so
 * they round alike.
 */
#include "movetarget.h"

#include <QLocale>

#include <cmath>

namespace {

double onGrid(double pixels)
{
    // Adding 0.0 turns a negative zero into a plain one: -0.004 rounds to -0, which could be shown
    // as "-0".
    return std::round(pixels * 100) / 100 + 0.0;
}

} // namespace

// With a base 1000 high, a top 800 high and dy 10, y becomes 1000 - 800 - 10 = 190: the bottom
// edge then lies at 990, ten above the base's.
MoveTarget::Target MoveTarget::fromOffset(double dx, double dy, double topHeight, double baseHeight)
{
    Target target;
    target.change.pixels_change_x = onGrid(dx);
    target.change.pixels_change_y = onGrid(dy);
    // The inverse of Registration::pixelChange: the top's bottom edge lies
    // dy above the base's.
    target.topPosition = QPointF(target.change.pixels_change_x,
        onGrid(baseHeight - topHeight - target.change.pixels_change_y));
    return target;
}

// The way from the base's start in mm, divided by the pitch, is the offset in pixels. As that is
// rounded to 0.01 px, the start reached can differ slightly from the one wanted.
MoveTarget::Target MoveTarget::fromStart(const Registration::StartPosition &base,
    const Registration::StartPosition &wanted, double topHeight, double baseHeight)
{
    return fromOffset((wanted.groupAxis - base.groupAxis) / Registration::groupAxisPitchMM,
        (wanted.printAxis - base.printAxis) / Registration::printAxisPitchMM, topHeight,
        baseHeight);
}

bool MoveTarget::parse(const QString &text, double *value)
{
    // The C locale reads only a point as the decimal sign, whatever the system's language. "1,5"
    // becomes 1.5, but "1,234.5" becomes "1.234.5" and is refused.
    QString plain = text.trimmed();
    plain.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double parsed = QLocale::c().toDouble(plain, &ok);
    if (!ok || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}
