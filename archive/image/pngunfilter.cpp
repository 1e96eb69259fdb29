#include "pngunfilter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t lanes = 16;
constexpr std::size_t padding = 16; // zero columns before each row in the band

// Paeth's predictor: the neighbour (left a, up b, upper left c) nearest to
// a + b - c, ties to a, then b.
inline int paethPredictor(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

#if defined(__SSE2__)
inline __m128i absDiff(__m128i x, __m128i y)
{
    return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

inline __m128i lessOrEqual(__m128i x, __m128i y)
{
    return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x);
}

// Sixteen rows of sixteen bytes to sixteen columns: four rounds of
// interleaving halves, each moving a bit of the row index into the column
// index.
inline void transpose(__m128i m[lanes])
{
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
        __m128i t[lanes];
#pragma GCC unroll 8
        for (std::size_t i = 0; i < lanes / 2; ++i) {
            t[2 * i] = _mm_unpacklo_epi8(m[i], m[i + lanes / 2]);
            t[2 * i + 1] = _mm_unpackhi_epi8(m[i], m[i + lanes / 2]);
        }
#pragma GCC unroll 16
        for (std::size_t i = 0; i < lanes; ++i)
            m[i] = t[i];
    }
}

// The band: lane i is row i, at step s on its byte s - i. Its left
// neighbour (a) is its own result BPP steps back, the one above (b) lane
// i - 1's result a step back, the upper left (c) what was b BPP steps back;
// lane 0 takes b and c from the row above the band. Bytes before a row are
// zero, so its first pixel's missing neighbours are zeros as PNG wants.
// Paeth's distances fit in bytes: a sum that saturates at 255 is still no
// smaller than either distance, so every comparison comes out as in
// integers.
template <std::size_t BPP, bool AllPaeth>
bool unfilterBand(unsigned char *band, std::size_t lane, const unsigned char *up,
    const unsigned char types[lanes], std::size_t n, const PngUnfilter::BandSync *sync)
{
    unsigned char sub[lanes], upMask[lanes], average[lanes], paeth[lanes];
    for (std::size_t i = 0; i < lanes; ++i) {
        sub[i] = types[i] == 1 ? 0xFF : 0;
        upMask[i] = types[i] == 2 ? 0xFF : 0;
        average[i] = types[i] == 3 ? 0xFF : 0;
        paeth[i] = types[i] == 4 ? 0xFF : 0;
    }
    const __m128i useSub = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sub));
    const __m128i useUp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(upMask));
    const __m128i useAverage = _mm_loadu_si128(reinterpret_cast<const __m128i *>(average));
    const __m128i usePaeth = _mm_loadu_si128(reinterpret_cast<const __m128i *>(paeth));
    const __m128i one = _mm_set1_epi8(1);

    // Results and b's of the block before (0-15) and of this one (16-31);
    // the last result, which the next step waits for, in a register.
    __m128i result[2 * lanes], above[2 * lanes];
    for (std::size_t k = 0; k < lanes; ++k)
        result[k] = above[k] = _mm_setzero_si128();
    __m128i last = _mm_setzero_si128(), lastAbove = _mm_setzero_si128();
    const std::size_t steps = PngUnfilter::bandSteps(n);
    for (std::size_t x0 = 0; x0 < n + lanes - 1; x0 += lanes) {
        // The row above's bytes up to x0 + 15, which its band finishes at
        // step x0 + 30.
        if (sync && sync->above
            && !PngUnfilter::waitFor(*sync->above, std::min(x0 + 2 * lanes, steps), sync->stop))
            return false;
        __m128i m[lanes];
        for (std::size_t i = 0; i < lanes; ++i)
            m[i] = _mm_loadu_si128(
                reinterpret_cast<const __m128i *>(band + i * lane + padding + x0 - i));
        transpose(m);
#pragma GCC unroll 16
        for (std::size_t k = 0; k < lanes; ++k) {
            const std::size_t j = lanes + k;
            const __m128i a = BPP == 1 ? last : result[j - BPP];
            const __m128i b = _mm_or_si128(_mm_slli_si128(last, 1), _mm_cvtsi32_si128(up[x0 + k]));
            const __m128i c = BPP == 1 ? lastAbove : above[j - BPP];
            const __m128i pa = absDiff(b, c), pb = absDiff(a, c);
            const __m128i sameSide = _mm_cmpeq_epi8(
                _mm_cmpeq_epi8(_mm_max_epu8(a, c), a), _mm_cmpeq_epi8(_mm_max_epu8(b, c), b));
            const __m128i pc = _mm_or_si128(_mm_and_si128(sameSide, _mm_adds_epu8(pa, pb)),
                _mm_andnot_si128(sameSide, absDiff(pa, pb)));
            const __m128i takeA = _mm_and_si128(lessOrEqual(pa, pb), lessOrEqual(pa, pc));
            const __m128i takeB = _mm_andnot_si128(takeA, lessOrEqual(pb, pc));
            const __m128i nearest = _mm_xor_si128(c,
                _mm_or_si128(_mm_and_si128(takeA, _mm_xor_si128(a, c)),
                    _mm_and_si128(takeB, _mm_xor_si128(b, c))));
            if (AllPaeth) {
                last = _mm_add_epi8(m[k], nearest);
            } else {
                const __m128i mean
                    = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
                const __m128i predictor
                    = _mm_or_si128(_mm_or_si128(_mm_and_si128(useSub, a), _mm_and_si128(useUp, b)),
                        _mm_or_si128(
                            _mm_and_si128(useAverage, mean), _mm_and_si128(usePaeth, nearest)));
                last = _mm_add_epi8(m[k], predictor);
            }
            lastAbove = b;
            m[k] = last;
            if (BPP > 1) {
                result[j] = last;
                above[j] = b;
            }
        }
        if (BPP > 1) {
            for (std::size_t k = 0; k < lanes; ++k) {
                result[k] = result[lanes + k];
                above[k] = above[lanes + k];
            }
        }
        transpose(m);
        for (std::size_t i = 0; i < lanes; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(band + i * lane + padding + x0 - i), m[i]);
        if (sync)
            sync->own->store(x0 + lanes, std::memory_order_release);
    }
    return true;
}

// One pixel of Paeth in 16-bit lanes: the filtered bytes plus the neighbour
// (a left, b up, c upper left) nearest to a + b - c, ties to a, then b.
inline __m128i paethPixel(__m128i a, __m128i b, __m128i c, __m128i filtered)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bc = _mm_sub_epi16(b, c);
    const __m128i ac = _mm_sub_epi16(a, c);
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    const __m128i sum = _mm_add_epi16(bc, ac);
    const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
    const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
    const __m128i useA = _mm_cmpeq_epi16(pa, smallest);
    const __m128i useB = _mm_andnot_si128(useA, _mm_cmpeq_epi16(pb, smallest));
    const __m128i useC = _mm_andnot_si128(_mm_or_si128(useA, useB), _mm_set1_epi16(-1));
    const __m128i predictor = _mm_or_si128(
        _mm_and_si128(useA, a), _mm_or_si128(_mm_and_si128(useB, b), _mm_and_si128(useC, c)));
    return _mm_and_si128(_mm_add_epi16(filtered, predictor), _mm_set1_epi16(0xFF));
}

template <std::size_t BPP> __m128i loadPixel(const unsigned char *p)
{
    std::uint32_t v = 0;
    if (BPP == 3) {
        // Not through a copy of three bytes into v: that is stored and read
        // back as four, which the processor cannot forward, and stalls.
        std::uint16_t low;
        std::memcpy(&low, p, 2);
        v = low | std::uint32_t(p[2]) << 16;
    } else {
        std::memcpy(&v, p, BPP);
    }
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

template <std::size_t BPP> void storePixel(unsigned char *p, __m128i x)
{
    const auto out
        = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(x, _mm_setzero_si128())));
    std::memcpy(p, &out, BPP);
}

// Paeth over pixels of BPP bytes (4), the channels of a pixel at once; the
// first pixel is done.
//
// Where sixteen filtered bytes are zero, Paeth's predictor is the result,
// and two cases need no arithmetic (each byte of a pixel chooses on its own,
// so what holds for whole pixels holds for their bytes):
// - the pixel to the left equals the one to the upper left (a == c): then
//   b is nearest (pb is 0, and pa is 0 only if all three are equal), the
//   result is the pixel above, and so left and upper left are equal again
//   for the next pixel. The row copies the row above for as long as its
//   filtered bytes stay zero.
// - the pixels above equal the one to the upper left (b == c): then a is
//   nearest (pa is 0), the result is the pixel to the left, and the next
//   pixel's upper left is c again. The row repeats its left pixel for as
//   long as the row above stays c.
// Separations are mostly plain areas of a few colours, whose filtered bytes
// are zero but where they change; so most of a row goes sixteen bytes at a
// time.
inline __m128i broadcastPixel(__m128i pixel)
{
    return _mm_shuffle_epi32(_mm_packus_epi16(pixel, _mm_setzero_si128()), 0);
}

inline bool samePixel(__m128i x, __m128i y)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi16(x, y)) == 0xFFFF;
}

inline bool equal16(const unsigned char *p, __m128i x)
{
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xFFFF;
}

inline __m128i load16(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store16(unsigned char *p, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x);
}

// Into out from in (which may be out), the first pixel of out done.
// Three-byte pixels take the first case only, sixteen bytes at a time
// though a pixel is three: each byte of a pixel chooses on its own, so the
// bytes after a run go on as a pixel from wherever it ended, and the last
// bytes of the row, fewer than a pixel, one at a time.
template <std::size_t BPP>
void paethPixels(
    unsigned char *out, const unsigned char *in, const unsigned char *up, std::size_t n)
{
    __m128i a = loadPixel<BPP>(out), c = loadPixel<BPP>(up);
    const __m128i zero = _mm_setzero_si128();
    constexpr bool runs = BPP == 3 || BPP == 4;
    std::size_t i = BPP;
    for (; i + BPP <= n; i += BPP) {
        if (runs && i + 16 <= n && equal16(in + i, zero)) {
            if (samePixel(a, c)) {
                do {
                    store16(out + i, load16(up + i));
                    i += 16;
                } while (i + 16 <= n && equal16(in + i, zero));
                a = loadPixel<BPP>(out + i - BPP);
                c = loadPixel<BPP>(up + i - BPP);
                i -= BPP;
                continue;
            }
            if (BPP == 4) {
                const __m128i upperLeft = broadcastPixel(c);
                if (equal16(up + i, upperLeft)) {
                    const __m128i left = broadcastPixel(a);
                    do {
                        store16(out + i, left);
                        i += 16;
                    } while (i + 16 <= n && equal16(in + i, zero) && equal16(up + i, upperLeft));
                    i -= BPP;
                    continue;
                }
            }
        }
        const __m128i b = loadPixel<BPP>(up + i);
        const __m128i x = paethPixel(a, b, c, loadPixel<BPP>(in + i));
        storePixel<BPP>(out + i, x);
        a = x;
        c = b;
    }
    for (; i < n; ++i)
        out[i]
            = static_cast<unsigned char>(in[i] + paethPredictor(out[i - BPP], up[i], up[i - BPP]));
}

// The same over two rows at once, the second below the first (whose first
// pixels are done): each pixel waits for the one left of it, so one row
// alone keeps the processor waiting; the second row's chain, one pixel
// behind, fills those waits. The two cases above hold for both rows at
// once where both rows' filtered bytes are zero and the first row's case
// carries to the second: the second's upper left is the first's left, so
// if the first row copies the row above and the second's left equals the
// first's, the second copies it too; if the first repeats its left pixel,
// the second sees that pixel above and repeats its own.
template <std::size_t BPP>
void paethTwoRows(unsigned char *row0, unsigned char *row1, const unsigned char *up, std::size_t n)
{
    __m128i a0 = loadPixel<BPP>(row0), c0 = loadPixel<BPP>(up);
    __m128i a1 = loadPixel<BPP>(row1), c1 = a0;
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t i = BPP; i + BPP <= n; i += BPP) {
        if (BPP == 4 && i + 16 <= n && equal16(row0 + i, zero) && equal16(row1 + i, zero)) {
            if (samePixel(a0, c0) && samePixel(a1, a0)) {
                do {
                    const __m128i above = load16(up + i);
                    store16(row0 + i, above);
                    store16(row1 + i, above);
                    i += 16;
                } while (i + 16 <= n && equal16(row0 + i, zero) && equal16(row1 + i, zero));
                a0 = c1 = loadPixel<BPP>(row0 + i - BPP);
                c0 = loadPixel<BPP>(up + i - BPP);
                a1 = loadPixel<BPP>(row1 + i - BPP);
                i -= BPP;
                continue;
            }
            const __m128i upperLeft = broadcastPixel(c0);
            if (equal16(up + i, upperLeft)) {
                const __m128i left0 = broadcastPixel(a0), left1 = broadcastPixel(a1);
                do {
                    store16(row0 + i, left0);
                    store16(row1 + i, left1);
                    i += 16;
                } while (i + 16 <= n && equal16(row0 + i, zero) && equal16(row1 + i, zero)
                    && equal16(up + i, upperLeft));
                i -= BPP;
                continue;
            }
        }
        const __m128i b0 = loadPixel<BPP>(up + i);
        const __m128i x0 = paethPixel(a0, b0, c0, loadPixel<BPP>(row0 + i));
        storePixel<BPP>(row0 + i, x0);
        const __m128i x1 = paethPixel(a1, x0, c1, loadPixel<BPP>(row1 + i));
        storePixel<BPP>(row1 + i, x1);
        a0 = x0;
        c0 = b0;
        a1 = x1;
        c1 = x0;
    }
}
using BandFunction = bool (*)(unsigned char *, std::size_t, const unsigned char *,
    const unsigned char *, std::size_t, const PngUnfilter::BandSync *);
// By bytes a pixel, mixed filters [0] or Paeth in every lane [1] (most
// bands: encoders choose it for most rows).
constexpr BandFunction bandFunctions[9][2]
    = { { nullptr, nullptr }, { unfilterBand<1, false>, unfilterBand<1, true> },
          { unfilterBand<2, false>, unfilterBand<2, true> },
          { unfilterBand<3, false>, unfilterBand<3, true> },
          { unfilterBand<4, false>, unfilterBand<4, true> },
          { unfilterBand<5, false>, unfilterBand<5, true> },
          { unfilterBand<6, false>, unfilterBand<6, true> },
          { unfilterBand<7, false>, unfilterBand<7, true> },
          { unfilterBand<8, false>, unfilterBand<8, true> } };
#endif

} // namespace

PngUnfilter::PngUnfilter(std::size_t bytesPerPixel, std::size_t rowBytes)
    : m_bpp(bytesPerPixel)
    , m_rowBytes(rowBytes)
    // A step's loads reach 15 bytes before a row's first and up to 45 after
    // its last; rounded to whole registers.
    , m_lane(laneBytes(rowBytes))
{
}

std::size_t PngUnfilter::laneBytes(std::size_t rowBytes)
{
    return (padding + rowBytes + 3 * lanes + lanes - 1) / lanes * lanes;
}

std::size_t PngUnfilter::bandSteps(std::size_t rowBytes)
{
    return (rowBytes + lanes - 1 + lanes - 1) / lanes * lanes;
}

std::size_t PngUnfilter::bandRowOffset(std::size_t rowBytes, std::size_t i)
{
    return i * laneBytes(rowBytes) + padding;
}

bool PngUnfilter::waitFor(
    const std::atomic<std::size_t> &progress, std::size_t wanted, const std::atomic<bool> *stop)
{
    for (unsigned spins = 0; progress.load(std::memory_order_acquire) < wanted; ++spins) {
        if (stop && stop->load(std::memory_order_relaxed))
            return false;
        if (spins >= 64)
            std::this_thread::yield();
#if defined(__SSE2__)
        else
            _mm_pause();
#endif
    }
    return true;
}

bool PngUnfilter::band(std::size_t bytesPerPixel, std::size_t rowBytes, const unsigned char *first,
    std::size_t stride, std::size_t count, unsigned char *band, const unsigned char *up,
    const BandSync &sync)
{
    const std::size_t lane = laneBytes(rowBytes);
    unsigned char types[lanes] = {};
    bool allPaeth = count == lanes;
    bool allNone = true;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char *row = first + i * stride;
        if (row[0] > 4)
            return false;
        types[i] = row[0];
        allPaeth = allPaeth && row[0] == 4;
        allNone = allNone && row[0] == 0;
        std::memcpy(band + i * lane + padding, row + 1, rowBytes);
    }
    if (allNone) { // the rows are their own result
        sync.own->store(bandSteps(rowBytes), std::memory_order_release);
        return true;
    }
#if defined(__SSE2__)
    if (bytesPerPixel >= 1 && bytesPerPixel <= 8)
        return bandFunctions[bytesPerPixel][allPaeth](band, lane, up, types, rowBytes, &sync);
#endif
    // Row by row, once the row above is done.
    if (sync.above && !waitFor(*sync.above, bandSteps(rowBytes), sync.stop))
        return false;
    for (std::size_t i = 0; i < count; ++i)
        row(types[i], band + i * lane + padding, i > 0 ? band + (i - 1) * lane + padding : up,
            bytesPerPixel, rowBytes);
    sync.own->store(bandSteps(rowBytes), std::memory_order_release);
    return true;
}

bool PngUnfilter::rows(
    unsigned char *first, std::size_t stride, std::size_t count, const unsigned char *up)
{
    const std::size_t n = m_rowBytes;
    std::size_t done = 0;
#if defined(__SSE2__)
    // Four-byte pixels: a pixel's channels in one register's lanes, two Paeth
    // rows at once, is faster here than the band (measured).
    if (m_bpp == 4 && n >= 4) {
        for (; done < count; ++done) {
            unsigned char *row = first + done * stride;
            const unsigned char *above = done > 0 ? row - stride + 1 : up;
            if (row[0] > 4)
                return false;
            if (row[0] != 4) {
                PngUnfilter::row(row[0], row + 1, above, m_bpp, n);
                continue;
            }
            for (std::size_t i = 0; i < 4; ++i)
                row[1 + i] = static_cast<unsigned char>(row[1 + i] + above[i]);
            if (done + 1 < count && row[stride] == 4) {
                unsigned char *next = row + stride;
                for (std::size_t i = 0; i < 4; ++i)
                    next[1 + i] = static_cast<unsigned char>(next[1 + i] + row[1 + i]);
                paethTwoRows<4>(row + 1, next + 1, above, n);
                ++done;
            } else {
                paethPixels<4>(row + 1, row + 1, above, n);
            }
        }
        return true;
    }
    if (m_bpp >= 1 && m_bpp <= 8 && count >= lanes / 2) {
        if (m_band.empty()) {
            m_band.assign(lanes * m_lane, 0);
            m_up.assign(m_lane + lanes, 0);
        }
        std::memcpy(m_up.data() + padding, up, n);
        // The up row is read from its padding on: lane 0's step s wants
        // up[s], its byte s.
        for (; done < count; done += lanes) {
            const std::size_t inBand = count - done < lanes ? count - done : lanes;
            unsigned char types[lanes] = {};
            bool allPaeth = inBand == lanes;
            bool allNone = true;
            for (std::size_t i = 0; i < inBand; ++i) {
                const unsigned char *row = first + (done + i) * stride;
                if (row[0] > 4)
                    return false;
                types[i] = row[0];
                allPaeth = allPaeth && row[0] == 4;
                allNone = allNone && row[0] == 0;
            }
            // Rows without a filter are their own result: only the last is
            // needed, as the next band's row above.
            if (allNone) {
                std::memcpy(m_up.data() + padding, first + (done + inBand - 1) * stride + 1, n);
                continue;
            }
            for (std::size_t i = 0; i < inBand; ++i)
                std::memcpy(
                    m_band.data() + i * m_lane + padding, first + (done + i) * stride + 1, n);
            bandFunctions[m_bpp][allPaeth](
                m_band.data(), m_lane, m_up.data() + padding, types, n, nullptr);
            for (std::size_t i = 0; i < inBand; ++i)
                std::memcpy(
                    first + (done + i) * stride + 1, m_band.data() + i * m_lane + padding, n);
            std::memcpy(m_up.data() + padding, m_band.data() + (inBand - 1) * m_lane + padding, n);
        }
        return true;
    }
#endif
    for (; done < count; ++done) {
        unsigned char *filtered = first + done * stride;
        if (filtered[0] > 4)
            return false;
        row(filtered[0], filtered + 1, done > 0 ? filtered - stride + 1 : up, m_bpp, n);
    }
    return true;
}

namespace {

template <std::size_t bpp>
void pixelsPartOf(int type, unsigned char *out, const unsigned char *in, const unsigned char *up,
    std::size_t from, std::size_t to)
{
    if (from >= to)
        return;
    switch (type) {
    case 0:
        if (out != in)
            std::memcpy(out + from, in + from, to - from);
        return;
    case 1:
        for (std::size_t i = from; i < bpp && i < to; ++i)
            out[i] = in[i];
        for (std::size_t i = std::max(from, bpp); i < to; ++i)
            out[i] = static_cast<unsigned char>(in[i] + out[i - bpp]);
        return;
    case 2:
        for (std::size_t i = from; i < to; ++i)
            out[i] = static_cast<unsigned char>(in[i] + up[i]);
        return;
    case 3:
        for (std::size_t i = from; i < bpp && i < to; ++i)
            out[i] = static_cast<unsigned char>(in[i] + (up[i] >> 1));
        for (std::size_t i = std::max(from, bpp); i < to; ++i)
            out[i] = static_cast<unsigned char>(in[i] + ((out[i - bpp] + up[i]) >> 1));
        return;
    case 4:
#if defined(__SSE2__)
        if (from == 0) {
            for (std::size_t i = 0; i < bpp && i < to; ++i)
                out[i] = static_cast<unsigned char>(in[i] + up[i]);
            paethPixels<bpp>(out, in, up, to);
        } else {
            // The pixel before from is done: it is the first of the part.
            paethPixels<bpp>(out + from - bpp, in + from - bpp, up + from - bpp, to - from + bpp);
        }
#else
        for (std::size_t i = from; i < bpp && i < to; ++i)
            out[i] = static_cast<unsigned char>(in[i] + up[i]);
        for (std::size_t i = std::max(from, bpp); i < to; ++i)
            out[i] = static_cast<unsigned char>(
                in[i] + paethPredictor(out[i - bpp], up[i], up[i - bpp]));
#endif
        return;
    default:
        return;
    }
}

} // namespace

void PngUnfilter::pixelsPart(std::size_t bytesPerPixel, int type, unsigned char *out,
    const unsigned char *in, const unsigned char *up, std::size_t from, std::size_t to)
{
    if (bytesPerPixel == 3)
        pixelsPartOf<3>(type, out, in, up, from, to);
    else
        pixelsPartOf<4>(type, out, in, up, from, to);
}

void PngUnfilter::row(
    int type, unsigned char *row, const unsigned char *up, std::size_t bpp, std::size_t n)
{
    switch (type) {
    case 1:
        for (std::size_t i = bpp; i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
        return;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + up[i]);
        return;
    case 3:
        for (std::size_t i = 0; i < bpp && i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + (up[i] >> 1));
        for (std::size_t i = bpp; i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + ((row[i - bpp] + up[i]) >> 1));
        return;
    case 4:
        for (std::size_t i = 0; i < bpp && i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + up[i]);
        for (std::size_t i = bpp; i < n; ++i)
            row[i] = static_cast<unsigned char>(
                row[i] + paethPredictor(row[i - bpp], up[i], up[i - bpp]));
        return;
    default:
        return;
    }
}
