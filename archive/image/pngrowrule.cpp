/*
 * Turns one row of PNG samples into bits of a SeparationMask row, bit k of a word being pixel k of
 * its 64. PngRowRule::mark chooses by colour type and depth: 8-bit grey, RGB, RGBA and palette
 * rows build whole words, with SSE2 where there is one, and other layouts test and set a pixel at
 * a time. For palette images fillPastPalette has to run after paletteSet is filled and before
 * mark, as the comparing path works from the short list it derives. Bits are only added here, so a
 * row must start out clear.
 */
#include "pngrowrule.h"

#include "separationmask.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A row's pixels into the mask's words, 64 to a word, without a branch a
// pixel: set(i) is true for a set pixel i.
template <typename Test> void markWords(int count, std::uint64_t *words, Test set)
{
    // A count of 70 gives two words, the second from 6 pixels with its upper bits zero. A count of
    // 0 touches no word, which the callers below rely on when no pixels are left over.
    for (int x0 = 0; x0 < count; x0 += 64) {
        const int end = count - x0 < 64 ? count - x0 : 64;
        std::uint64_t word = 0;
        for (int k = 0; k < end; ++k)
            word |= std::uint64_t(set(x0 + k)) << k;
        words[x0 / 64] |= word;
    }
}

#if defined(__SSE2__)
// 8-bit grey: sixteen samples a comparison; a sample is set unless 0 or the
// tRNS level (without trns, no level is excluded).
void markGrey8(const unsigned char *row, int count, std::uint64_t *words, bool trns, int level)
{
    const __m128i zero = _mm_setzero_si128();
    // Only the low byte of level survives the cast, so a caller must not ask for trns with a level
    // above 255.
    const __m128i transparent = _mm_set1_epi8(static_cast<char>(level));
    int x0 = 0;
    for (; x0 + 64 <= count; x0 += 64) {
        std::uint64_t word = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x0 + 16 * k));
            __m128i clear = _mm_cmpeq_epi8(v, zero);
            if (trns)
                clear = _mm_or_si128(clear, _mm_cmpeq_epi8(v, transparent));
            // Byte 0 of the register ends up in bit 0, so pixel order needs no reversing. The
            // inversion also sets the bits above 15, and unmasked they would spill into the pixels
            // of later groups.
            word |= std::uint64_t(~_mm_movemask_epi8(clear) & 0xFFFF) << (16 * k);
        }
        words[x0 / 64] |= word;
    }
    // The fewer than 64 pixels left go one by one, so no load reaches past the end of the row.
    markWords(count - x0, words + x0 / 64, [&](int i) {
        const unsigned char v = row[x0 + i];
        return v != 0 && !(trns && v == level);
    });
}

// 8-bit RGBA: four pixels a comparison, the alpha byte masked off.
void markRgba8(const unsigned char *row, int count, std::uint64_t *words)
{
    // On a little-endian processor the fourth byte, alpha, is the top one of each 32-bit lane.
    // Bytes 0, 0, 0, 255 therefore count as clear, while a coloured pixel is set even at alpha 0.
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
    const __m128i zero = _mm_setzero_si128();
    int x0 = 0;
    for (; x0 + 64 <= count; x0 += 64) {
        std::uint64_t word = 0;
        for (int k = 0; k < 16; ++k) {
            const __m128i v
                = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 4 * (x0 + 4 * k)));
            const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(v, colour), zero);
            word |= std::uint64_t(~_mm_movemask_ps(_mm_castsi128_ps(clear)) & 0xF) << (4 * k);
        }
        words[x0 / 64] |= word;
    }
    const unsigned char *rest = row + 4 * x0;
    markWords(count - x0, words + x0 / 64,
        [&](int i) { return (rest[4 * i] | rest[4 * i + 1] | rest[4 * i + 2]) != 0; });
}

// 8-bit RGB: sixteen pixels from three comparisons of sixteen bytes. The
// bytes that are not zero give 48 bits, three a pixel; each twelve of them
// give four pixels through a table.
struct RgbTable
{
    // Indexed by twelve non-zero flags, three to a pixel from the low bits up. Index 68 (binary
    // 000 001 000 100) has flags in pixels 0 and 2, so its entry is 5.
    unsigned char pixels[4096] = {};
    constexpr RgbTable()
    {
        for (int bits = 0; bits < 4096; ++bits)
            for (int p = 0; p < 4; ++p)
                if ((bits >> (3 * p)) & 7)
                    pixels[bits] = static_cast<unsigned char>(pixels[bits] | (1 << p));
    }
};
constexpr RgbTable rgbTable;

void markRgb8(const unsigned char *row, int count, std::uint64_t *words)
{
    const __m128i zero = _mm_setzero_si128();
    const auto nonZero = [&](const unsigned char *p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        return std::uint64_t(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xFFFF);
    };
    int x0 = 0;
    for (; x0 + 64 <= count; x0 += 64) {
        std::uint64_t word = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char *p = row + 3 * (x0 + 16 * k);
            // The shifts bind tighter than the ors: flags of bytes 0-15, 16-31 and 32-47 sit one
            // after the other. Pixel 5, whose bytes 15-17 straddle two loads, thus gets adjacent
            // bits.
            const std::uint64_t bytes = nonZero(p) | nonZero(p + 16) << 16 | nonZero(p + 32) << 32;
            // Each group of twelve flags becomes four mask bits: for k = 1 and q = 2 they land at
            // bit 24, for pixels 24 to 27 of the word.
            for (int q = 0; q < 4; ++q)
                word |= std::uint64_t(rgbTable.pixels[(bytes >> (12 * q)) & 0xFFF])
                    << (16 * k + 4 * q);
        }
        words[x0 / 64] |= word;
    }
    const unsigned char *rest = row + 3 * x0;
    markWords(count - x0, words + x0 / 64,
        [&](int i) { return (rest[3 * i] | rest[3 * i + 1] | rest[3 * i + 2]) != 0; });
}

// 8-bit palette indices, sixteen a comparison against the few indices set
// (or not set).
void markPalette8(const unsigned char *row, int count, std::uint64_t *words, const PngRowRule &rule)
{
    __m128i few[4];
    // Needs fewCount from 0 to 4; mark does not come here with -1.
    for (int j = 0; j < rule.fewCount; ++j)
        few[j] = _mm_set1_epi8(static_cast<char>(rule.few[j]));
    // Hits are the set pixels or the unset ones, and the flip turns the latter round. With
    // fewCount 0 nothing hits, so the flip alone decides: no pixel set, or all sixteen when every
    // index is set.
    const unsigned flip = rule.fewAreSet ? 0u : 0xFFFFu;
    int x0 = 0;
    for (; x0 + 64 <= count; x0 += 64) {
        std::uint64_t word = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x0 + 16 * k));
            __m128i hit = _mm_setzero_si128();
            for (int j = 0; j < rule.fewCount; ++j)
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, few[j]));
            word |= std::uint64_t((static_cast<unsigned>(_mm_movemask_epi8(hit)) ^ flip) & 0xFFFFu)
                << (16 * k);
        }
        words[x0 / 64] |= word;
    }
    // The leftover pixels ask paletteSet itself, which agrees with the comparisons as long as the
    // table has not changed since fillPastPalette.
    markWords(count - x0, words + x0 / 64, [&](int i) { return rule.paletteSet[row[x0 + i]]; });
}
#endif

// A 16-bit sample is set once Qt's conversion to 8 bits (rounding) gives 1.
inline bool set16(std::uint16_t v)
{
    // One 8-bit step is 257 in 16 bits: 128 / 257 rounds to 0, 129 / 257 to 1.
    return v >= 129;
}

} // namespace

void PngRowRule::fillPastPalette(int entries)
{
    // With 256 entries or more nothing is filled; with none, or a negative count, the whole table
    // is cleared.
    for (int i = entries > 0 ? entries : 0; i < 256; ++i)
        paletteSet[i] = entries > 0 && paletteSet[0];
    int set = 0;
    for (const bool entry : paletteSet)
        set += entry;
    fewAreSet = set <= 4;
    // With 3 indices set fewCount is 3; with 253 set it is again 3, now listing the unset ones;
    // with 100 set it is -1 and few is left alone.
    fewCount = fewAreSet ? set : 256 - set <= 4 ? 256 - set : -1;
    if (fewCount < 0)
        return;
    int n = 0;
    // Exactly fewCount indices match, at most four, so few cannot overflow.
    for (int i = 0; i < 256; ++i)
        if (paletteSet[i] == fewAreSet)
            few[n++] = static_cast<unsigned char>(i);
}

void PngRowRule::mark(const unsigned char *row, int count, int y, SeparationMask *mask) const
{
    // 16-bit samples: in host order from spng, big-endian as stored.
    const auto *row16 = reinterpret_cast<const std::uint16_t *>(row);
    // Stored bytes 0x00 0x81 give 129, the lowest value that is set. Assembling them singly works
    // at any address, whereas the host-order read needs row aligned for 16-bit access.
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
#if defined(__SSE2__)
            // A level above 255 can equal no 8-bit sample; passed on, 300 would be compared as 44.
            markGrey8(row, count, mask->row(y), greyTrns && trnsGrey <= 255, trnsGrey);
#else
            markWords(count, mask->row(y),
                [&](int i) { return row[i] && !(greyTrns && row[i] == trnsGrey); });
#endif
        } else {
            const int perByte = 8 / depth;
            const unsigned maxValue = (1u << depth) - 1;
            for (int i = 0; i < count; ++i) {
                // At depth 2, pixel 5 is in byte 1 at position 1: the shift is 8 - 2 * 2 = 4,
                // which takes bits 5 and 4. Sample and tRNS level are compared unscaled, both in
                // the file's own depth.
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
#if defined(__SSE2__)
            markRgb8(row, count, mask->row(y));
#else
            markWords(count, mask->row(y),
                [&](int i) { return (row[3 * i] | row[3 * i + 1] | row[3 * i + 2]) != 0; });
#endif
        }
        return;
    case 3: { // palette
        if (depth == 8) {
#if defined(__SSE2__)
            // At -1, also the value before fillPastPalette has run, the table lookup below does
            // the row.
            if (fewCount >= 0) {
                markPalette8(row, count, mask->row(y), *this);
                return;
            }
#endif
            markWords(count, mask->row(y), [&](int i) { return paletteSet[row[i]]; });
            return;
        }
        // Depths 1, 2 and 4 get here, so an index is at most 15 and stays inside paletteSet.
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
    // Samples come in pairs, and only the first, the grey, is looked at.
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
#if defined(__SSE2__)
            markRgba8(row, count, mask->row(y));
#else
            markWords(count, mask->row(y),
                [&](int i) { return (row[4 * i] | row[4 * i + 1] | row[4 * i + 2]) != 0; });
#endif
        }
        return;
    // Another colour type leaves the row as it was, and the caller is not told.
    default:
        return;
    }
}
