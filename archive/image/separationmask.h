#ifndef KORVATH_SEPARATIONMASK_H
#define KORVATH_SEPARATIONMASK_H

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <vector>

// Which pixels of a separation image are set, one bit a pixel: a pixel is
// set when QColor(image.pixel(x, y)) of the image as Qt decodes it has a
// red, green or blue component above 0 (alpha is not considered).
//
// SeparationDecoder fills one from an encoded image by the same rule, kind
// by kind, as Qt's PNG reader hands pixels to pixel():
// - grey of 1 to 8 bits: the sample is not 0, and for 2 to 8 bits is not
//   the tRNS grey (Qt makes that level transparent black);
// - 16-bit samples count once they round to at least 1 in 8 bits (129 and
//   more), a 16-bit tRNS level included (Qt keeps its colour);
// - grey+alpha, RGB (with or without tRNS) and RGBA: a colour sample is set
//   whatever the alpha; for 16-bit RGB with tRNS, where Qt 5.15 reads
//   uninitialised memory, the PNG standard's colour;
// - palette: the entry's colour, an index past the palette is not set.
class SeparationMask
{
public:
    // The largest image accepted, each way: about 3.5 times a tray's side,
    // and a composite of at most 1.6 GB (20000 x 20000 x 4 bytes).
    static constexpr int maxSide = 20000;

    SeparationMask() = default;
    SeparationMask(int width, int height);

    int width() const { return m_width; }
    int height() const { return m_height; }
    bool isNull() const { return m_width == 0 || m_height == 0; }
    bool test(int x, int y) const
    {
        return (m_bits[static_cast<std::size_t>(y) * m_words + (static_cast<unsigned>(x) >> 6)]
                   >> (x & 63))
            & 1u;
    }
    void set(int x, int y)
    {
        m_bits[static_cast<std::size_t>(y) * m_words + (static_cast<unsigned>(x) >> 6)]
            |= std::uint64_t(1) << (x & 63);
    }
    const std::uint64_t *row(int y) const
    {
        return m_bits.data() + static_cast<std::size_t>(y) * m_words;
    }
    // Pixel x of row y is bit x % 64 of word x / 64.
    std::uint64_t *row(int y) { return m_bits.data() + static_cast<std::size_t>(y) * m_words; }

    // The set pixels of a decoded image (the reference rule, applied fast).
    static SeparationMask fromImage(const QImage &image);

private:
    int m_width = 0;
    int m_height = 0;
    std::size_t m_words = 0; // 64-bit words a row
    std::vector<std::uint64_t> m_bits;
};

#endif
