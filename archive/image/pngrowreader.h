#ifndef KORVATH_PNGROWREADER_H
#define KORVATH_PNGROWREADER_H

#include <cstddef>

class SeparationMask;

// Non-interlaced PNGs: the chunks read here, the image data inflated with
// ISA-L a megabyte at a time, unfiltered by PngUnfilter and marked by
// PngRowRule, the three on three threads. Written by hand because Debian's
// libspng (0.7.3) and libpng unfilter these images no faster than one after
// the other would need: the Paeth filter that Qt's writer and most others
// choose takes most of their time, which SSE2 lanes cut several times.
// Anything unusual (interlacing, an unknown critical chunk, damage) is left
// to libspng and then Qt.
class PngRowReader
{
public:
    enum class Result {
        Decoded, // *mask holds the set pixels
        Interlaced, // sound chunks, interlaced: for libspng
        // Anything else, damage above all (a checksum, a chunk out of
        // place, a stream cut or too long): Qt decides, as the rule is its.
        Doubtful,
    };
    // The set pixels of a non-interlaced PNG into *mask; *mask is untouched
    // unless Decoded.
    static Result decode(const char *data, std::size_t size, SeparationMask *mask);
};

#endif
