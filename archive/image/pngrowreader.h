#ifndef KORVATH_PNGROWREADER_H
#define KORVATH_PNGROWREADER_H

#include <cstddef>

class DoneRows;
class SeparationMask;

// Non-interlaced PNGs: the chunks read here, the image data inflated with
// ISA-L a megabyte at a time, unfiltered by PngUnfilter and marked by
// PngRowRule, the three on three threads (or, given scratch memory, inflated
// whole, then unfiltered and marked rows in parallel). Written by hand because Debian's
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
    // unless Decoded. scratch, when given, is memory of scratchBytes the
    // decoder may write: an image that takes it (see scratchBytes()) is
    // inflated there whole by libdeflate, several times as fast as a stream
    // on these images, then unfiltered and marked on several threads.
    // done, when given for as many rows as the image has: the rows are
    // marked into *mask itself, made anew of the image's size before the
    // first is told to done, each told once it is (see DoneRows); unless
    // Decoded, *mask may then hold rows of no use.
    // scratchAgain: the scratch is inflated into again next, by another
    // thread (a separation decoded after this one in the same memory): the
    // rows are then dropped from every cache as they are read, for that
    // inflate runs at half its speed into lines other cores still hold.
    static Result decode(const char *data, std::size_t size, SeparationMask *mask,
        unsigned char *scratch = nullptr, std::size_t scratchBytes = 0, DoneRows *done = nullptr,
        bool scratchAgain = false);

    // The scratch an image would take: its filtered rows, for
    // non-interlaced images (0 for others). Held whole, the rows are
    // unfiltered on several threads: three- and four-byte pixels a row at a
    // time in parts, others sixteen rows a band, each row or band a little
    // behind the one above.
    static std::size_t scratchBytes(const char *data, std::size_t size);
};

#endif
