#ifndef KORVATH_PNGUNFILTER_H
#define KORVATH_PNGUNFILTER_H

#include <atomic>
#include <cstddef>
#include <vector>

// Undoes PNG's row filters (none, sub, up, average, Paeth) in place.
//
// Each byte of a filtered row waits for the byte a pixel to its left, so a
// row alone is one long chain: with one-byte pixels (grey, palette) that
// chain, not the inflate, sets the speed of a load. Rows are therefore
// unfiltered sixteen at a time in the sixteen byte lanes of an SSE2
// register, each row one byte behind the row above it: then every byte's
// left, upper and upper-left neighbours were finished by earlier steps, and
// one step does a byte of each of sixteen rows. Four-byte pixels (8-bit
// RGBA) go a pixel at a time instead, two Paeth rows at once, which measured
// as fast. Written by hand because the PNG libraries unfilter a row at a
// time.
class PngUnfilter
{
public:
    // Rows of rowBytes bytes with bytesPerPixel (1 to 8) bytes a pixel.
    PngUnfilter(std::size_t bytesPerPixel, std::size_t rowBytes);

    // count rows, each its filter type byte followed by its bytes, stride
    // bytes apart from first; up is the unfiltered row above the first
    // (zeros for an image's first row). False, and the rows part done, if a
    // filter type is not one of PNG's five.
    bool rows(unsigned char *first, std::size_t stride, std::size_t count, const unsigned char *up);

    // Bytes [from, to) of a row of three- or four-byte pixels (from and to
    // whole pixels) into out from the filtered in (which may be out), out's
    // bytes before from done: a row in parts, each as soon as the row above
    // is done that far.
    static void pixelsPart(std::size_t bytesPerPixel, int type, unsigned char *out,
        const unsigned char *in, const unsigned char *up, std::size_t from, std::size_t to);

    // Bands of sixteen rows on several threads, each a few steps behind
    // the band above it: band() waits on *above (the band above's steps
    // done, nullptr for an image's first band) before each step that needs
    // the row above, and stores its own steps done in *own. It gives up,
    // false, once *stop is set.
    struct BandSync
    {
        const std::atomic<std::size_t> *above = nullptr;
        std::atomic<std::size_t> *own = nullptr;
        const std::atomic<bool> *stop = nullptr;
    };
    // The bytes of a band buffer a row takes, padding included: row i of a
    // band is at bandRowOffset(rowBytes, i), zero bytes before it; a band
    // buffer is 16 * laneBytes() bytes, zeroed before its first use.
    static std::size_t laneBytes(std::size_t rowBytes);
    static std::size_t bandRowOffset(std::size_t rowBytes, std::size_t i);
    // The steps a band takes: its *own reads this once it is done.
    static std::size_t bandSteps(std::size_t rowBytes);
    // Unfilters count (at most 16) filtered rows, stride apart from first
    // (each its filter type byte first), into the band buffer band. up is
    // the unfiltered row above, readable 32 bytes past its end (the last row
    // of the band above, in its buffer, or a zeroed row with as much room).
    // False if a filter type is not one of PNG's five, or on *stop.
    static bool band(std::size_t bytesPerPixel, std::size_t rowBytes, const unsigned char *first,
        std::size_t stride, std::size_t count, unsigned char *band, const unsigned char *up,
        const BandSync &sync);
    // Waits until progress reaches wanted; false once *stop is set.
    static bool waitFor(const std::atomic<std::size_t> &progress, std::size_t wanted,
        const std::atomic<bool> *stop);

    // One row the plain way: what rows() must equal.
    static void row(int type, unsigned char *row, const unsigned char *up,
        std::size_t bytesPerPixel, std::size_t rowBytes);

private:
    std::size_t m_bpp;
    std::size_t m_rowBytes;
    std::size_t m_lane; // bytes a row in m_band, padding included
    std::vector<unsigned char> m_band; // sixteen rows with zero columns before each
    std::vector<unsigned char> m_up; // the row above them, padded the same way
};

#endif
