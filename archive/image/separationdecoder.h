#ifndef KORVATH_SEPARATIONDECODER_H
#define KORVATH_SEPARATIONDECODER_H

#include "separationmask.h"

#include <cstddef>

class DoneRows;

// An encoded separation image to its set pixels (see SeparationMask for the
// rule). PNGs are decoded row by row straight into the bits, no whole
// decoded image is kept: non-interlaced ones by our own PngRowReader over
// zlib, interlaced ones by libspng (SpngReader). Every other format, and a
// PNG either finds damaged or cannot read, goes through QImage::fromData:
// what Qt refuses is refused.
class SeparationDecoder
{
public:
    // The size an encoded image declares in its header; false when it cannot
    // be told.
    static bool declaredSize(const char *data, std::size_t size, int *width, int *height);

    // The set pixels of an encoded image. Throws std::length_error with the
    // reason when its header declares more than SeparationMask::maxSide
    // either way (before any memory is asked for), std::runtime_error when
    // it cannot be decoded.
    // scratch: memory of scratchBytes the decoder may write, as
    // PngRowReader takes it.
    // inPlace and done, when given (done for as many rows as the image
    // declares): a PNG that PngRowReader decodes is marked into *inPlace,
    // made anew by it before the first row is told to done, its rows told
    // as it goes, and the mask returned is null. Any other image's mask is
    // returned, and *inPlace may then hold rows of no use.
    // scratchAgain: the scratch is decoded into again next (PngRowReader's).
    static SeparationMask decode(const char *data, std::size_t size,
        unsigned char *scratch = nullptr, std::size_t scratchBytes = 0,
        SeparationMask *inPlace = nullptr, DoneRows *done = nullptr, bool scratchAgain = false);

    // The scratch memory decode() would use for this image; 0 when it needs
    // none.
    static std::size_t scratchBytes(const char *data, std::size_t size);

    // Where in a layer's composite memory (of compositeBytes, a little more
    // allowed) each of its two separations is decoded whole, given the
    // scratch each wants (0: none): both side by side where both fit; one
    // after the other in the same memory where each fits, neither is under
    // half the other and there are four cores or more (two at once stream
    // one of them through a single unfilter, faster only on fewer cores);
    // else the larger alone, the other streaming.
    struct ScratchPlan
    {
        std::size_t at[2] = {};
        std::size_t size[2] = {}; // 0: that separation streams
        std::size_t end = 0; // the memory the plan needs
        bool inTurn = false;
    };
    static ScratchPlan planScratch(
        const std::size_t wants[2], std::size_t compositeBytes, unsigned cores);
};

#endif
