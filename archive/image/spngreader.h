#ifndef KORVATH_SPNGREADER_H
#define KORVATH_SPNGREADER_H

#include <cstddef>

class SeparationMask;

// The PNGs our own row reader leaves (interlaced ones, unusual chunks),
// decoded by libspng and marked row by row.
class SpngReader
{
public:
    // The set pixels into *mask; false when libspng cannot read the image
    // (Qt then decides).
    static bool decode(const char *data, std::size_t size, SeparationMask *mask);
};

#endif
