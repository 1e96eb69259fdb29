#include "pngrowrule.h"

#include "separationmask.h"

namespace {

// A 16-bit sample is set once Qt's conversion to 8 bits (rounding) gives 1.
inline bool set16(std::uint16_t v)
{
    return v >= 129;
}

} // namespace

void PngRowRule::mark(const unsigned char *row, int count, int y, SeparationMask *mask) const
{
    // 16-bit samples: in host order from spng, big-endian as stored.
    const auto *row16 = reinterpret_cast<const std::uint16_t *>(row);
    const auto sample16 = [&](int k) -> std::uint16_t {
        if (bigEndian)
            return static_cast<std::uint16_t>((row[2 * k] << 8) | row[2 * k + 1]);
        return row16[k];
    };
    switch (colourType) {
    case 0: // grey
        if (depth == 16) {
            for (int i = 0; i < count; ++i)
                if (set16(sample16(i)))
                    mask->set(i, y);
        } else if (depth == 8) {
            for (int i = 0; i < count; ++i)
                if (row[i] && !(greyTrns && row[i] == trnsGrey))
                    mask->set(i, y);
        } else {
            const int perByte = 8 / depth;
            const unsigned maxValue = (1u << depth) - 1;
            for (int i = 0; i < count; ++i) {
                const unsigned v = (row[i / perByte] >> (8 - depth * (i % perByte + 1))) & maxValue;
                if (v && !(greyTrns && v == trnsGrey))
                    mask->set(i, y);
            }
        }
        return;
    case 2: // RGB
        if (depth == 16) {
            for (int i = 0; i < count; ++i)
                if (set16(sample16(3 * i)) || set16(sample16(3 * i + 1))
                    || set16(sample16(3 * i + 2)))
                    mask->set(i, y);
        } else {
            for (int i = 0; i < count; ++i)
                if (row[3 * i] | row[3 * i + 1] | row[3 * i + 2])
                    mask->set(i, y);
        }
        return;
    case 3: { // palette
        const int perByte = 8 / depth;
        const unsigned maxValue = (1u << depth) - 1;
        for (int i = 0; i < count; ++i) {
            const unsigned index = depth == 8
                ? row[i]
                : (row[i / perByte] >> (8 - depth * (i % perByte + 1))) & maxValue;
            if (paletteSet[index])
                mask->set(i, y);
        }
        return;
    }
    case 4: // grey + alpha
        if (depth == 16) {
            for (int i = 0; i < count; ++i)
                if (set16(sample16(2 * i)))
                    mask->set(i, y);
        } else {
            for (int i = 0; i < count; ++i)
                if (row[2 * i])
                    mask->set(i, y);
        }
        return;
    case 6: // RGBA
        if (depth == 16) {
            for (int i = 0; i < count; ++i)
                if (set16(sample16(4 * i)) || set16(sample16(4 * i + 1))
                    || set16(sample16(4 * i + 2)))
                    mask->set(i, y);
        } else {
            for (int i = 0; i < count; ++i)
                if (row[4 * i] | row[4 * i + 1] | row[4 * i + 2])
                    mask->set(i, y);
        }
        return;
    default:
        return;
    }
}
