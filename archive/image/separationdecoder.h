#ifndef KORVATH_SEPARATIONDECODER_H
#define KORVATH_SEPARATIONDECODER_H

#include "separationmask.h"

#include <cstddef>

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
    static SeparationMask decode(const char *data, std::size_t size,
        unsigned char *scratch = nullptr, std::size_t scratchBytes = 0);

    // The scratch memory decode() would use for this image; 0 when it needs
    // none.
    static std::size_t scratchBytes(const char *data, std::size_t size);
};

#endif
