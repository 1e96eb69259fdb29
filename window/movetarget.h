#ifndef KORVATH_MOVETARGET_H
#define KORVATH_MOVETARGET_H

#include "registration.h"

#include <QPointF>
#include <QString>

// Where "Move to" puts the top image (scene units, base-image pixels): from
// an offset in the status line's words (dx px right, dy px up of the base)
// or from the start position to reach, by the formula the write uses,
// inverted and held to 0.01 px as every place of the top is.
namespace MoveTarget {

struct Target
{
    Registration::PixelChange change; // dx right, dy up, to 0.01 px
    QPointF topPosition; // the top image's top-left corner
};

Target fromOffset(double dx, double dy, double topHeight, double baseHeight);
// base: the base job's start values as loaded; wanted: the start position
// the write should give.
Target fromStart(const Registration::StartPosition &base, const Registration::StartPosition &wanted,
    double topHeight, double baseHeight);

// A number as typed: a point or a comma for the decimals, spaces around;
// false when it is none.
bool parse(const QString &text, double *value);

} // namespace MoveTarget

#endif
