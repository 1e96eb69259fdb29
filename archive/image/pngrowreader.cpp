#include "pngrowreader.h"

#include "pngrowrule.h"
#include "separationmask.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

#if defined(__SSE2__)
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
    std::memcpy(&v, p, BPP);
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
template <std::size_t BPP>
void paethPixels(unsigned char *row, const unsigned char *up, std::size_t n)
{
    __m128i a = loadPixel<BPP>(row), c = loadPixel<BPP>(up);
    for (std::size_t i = BPP; i + BPP <= n; i += BPP) {
        const __m128i b = loadPixel<BPP>(up + i);
        const __m128i x = paethPixel(a, b, c, loadPixel<BPP>(row + i));
        storePixel<BPP>(row + i, x);
        a = x;
        c = b;
    }
}

// The same over two rows at once, the second below the first (whose first
// pixels are done): each pixel waits for the one left of it, so one row
// alone keeps the processor waiting; the second row's chain, one pixel
// behind, fills those waits.
template <std::size_t BPP>
void paethTwoRows(unsigned char *row0, unsigned char *row1, const unsigned char *up, std::size_t n)
{
    __m128i a0 = loadPixel<BPP>(row0), c0 = loadPixel<BPP>(up);
    __m128i a1 = loadPixel<BPP>(row1), c1 = a0;
    for (std::size_t i = BPP; i + BPP <= n; i += BPP) {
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
#endif

// PNG rows, unfiltered in place: filtered row, previous (unfiltered) row,
// bytes a pixel (at least 1), bytes a row.
void unfilterRow(
    int type, unsigned char *row, const unsigned char *up, std::size_t bpp, std::size_t n)
{
    switch (type) {
    case 0:
        return;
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
        break;
    default:
        return;
    }
    // Paeth: the neighbour (left a, up b, upper left c) nearest to a + b - c,
    // ties to a, then b.
    for (std::size_t i = 0; i < bpp && i < n; ++i)
        row[i] = static_cast<unsigned char>(row[i] + up[i]);
#if defined(__SSE2__)
    // RGBA: the four channels at once. (Three-byte pixels are no faster so:
    // their loads and stores do not come whole.)
    if (bpp == 4) {
        paethPixels<4>(row, up, n);
        return;
    }
#endif
    for (std::size_t i = bpp; i < n; ++i) {
        const int a = row[i - bpp], b = up[i], c = up[i - bpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        row[i] = static_cast<unsigned char>(row[i] + predictor);
    }
}

std::uint32_t bigEndian32(const unsigned char *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
        | p[3];
}

} // namespace

PngRowReader::Result PngRowReader::decode(const char *data, std::size_t size, SeparationMask *mask)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::size_t at = 8;
    // The next chunk, its CRC checked: one that fails is left to Qt, which
    // refuses a damaged critical chunk and drops an ancillary one.
    const auto chunk = [&](std::uint32_t *length, const unsigned char **type) {
        if (at + 12 > size)
            return false;
        *length = bigEndian32(bytes + at);
        *type = bytes + at + 4;
        return *length <= size - at - 12
            && libdeflate_crc32(0, bytes + at + 4, *length + 4)
            == bigEndian32(bytes + at + 8 + *length);
    };
    std::uint32_t length = 0;
    const unsigned char *type = nullptr;
    if (!chunk(&length, &type) || std::memcmp(type, "IHDR", 4) != 0 || length != 13)
        return Result::Doubtful;
    const unsigned char *ihdr = bytes + at + 8;
    const std::uint32_t width = bigEndian32(ihdr), height = bigEndian32(ihdr + 4);
    PngRowRule rule;
    rule.depth = ihdr[8];
    rule.colourType = ihdr[9];
    rule.bigEndian = true;
    if (width == 0 || height == 0 || width > std::uint32_t(SeparationMask::maxSide)
        || height > std::uint32_t(SeparationMask::maxSide) || ihdr[10] != 0 || ihdr[11] != 0
        || ihdr[12] > 1)
        return Result::Doubtful;
    const int depth = rule.depth;
    int channels = 0;
    switch (rule.colourType) {
    case 0:
        channels = (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) ? 1 : 0;
        break;
    case 3:
        channels = (depth == 1 || depth == 2 || depth == 4 || depth == 8) ? 1 : 0;
        break;
    case 2:
    case 4:
    case 6:
        channels = (depth == 8 || depth == 16) ? (rule.colourType == 2 ? 3
                           : rule.colourType == 4                      ? 2
                                                                       : 4)
                                               : 0;
        break;
    default:
        break;
    }
    if (!channels)
        return Result::Doubtful;
    at += 12 + length;

    bool palette = false;
    bool idatEnded = false;
    std::vector<const unsigned char *> idat;
    std::vector<std::uint32_t> idatLength;
    for (;;) {
        if (!chunk(&length, &type))
            return Result::Doubtful;
        const unsigned char *body = bytes + at + 8;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (idatEnded)
                return Result::Doubtful; // image data split by other chunks
            idat.push_back(body);
            idatLength.push_back(length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        } else if (!idat.empty() && !(type[0] & 0x20)) {
            return Result::Doubtful; // a critical chunk after the image data
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            if (palette || length % 3 || length > 768)
                return Result::Doubtful; // a second palette, or a wrong one
            palette = true;
            for (std::uint32_t i = 0; i < length / 3; ++i)
                rule.paletteSet[i] = body[3 * i] || body[3 * i + 1] || body[3 * i + 2];
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            // As the row rule wants it: only 2- to 8-bit grey's level counts.
            if (rule.colourType == 0 && depth >= 2 && depth <= 8 && length == 2) {
                rule.greyTrns = true;
                rule.trnsGrey = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
            }
        } else if (!(type[0] & 0x20)) {
            return Result::Doubtful; // an unknown critical chunk
        }
        if (!idat.empty() && std::memcmp(type, "IDAT", 4) != 0)
            idatEnded = true;
        at += 12 + length;
    }
    if (idat.empty() || (rule.colourType == 3 && !palette))
        return Result::Doubtful;
    // Interlaced (rare in jobs): sound as far as its chunks go; libspng
    // reads the passes.
    if (ihdr[12] == 1)
        return Result::Interlaced;

    const std::size_t bpp
        = std::max<std::size_t>(1, static_cast<std::size_t>(channels * depth / 8));
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * channels * depth + 7) / 8;
    const std::size_t stride = rowBytes + 1; // with the filter type byte
    // Inflated about a megabyte at a time: inflating is much faster filling large
    // buffers than single rows.
    const std::size_t batch = std::max<std::size_t>(1, (std::size_t(1) << 20) / stride);
    std::vector<unsigned char> zeros(stride, 0), last(stride, 0);
    SeparationMask result(static_cast<int>(width), static_cast<int>(height));

    // The zlib header checked here (as zlib would: deflate, a window of at
    // most 32 KiB, its check bits, no preset dictionary) and the data
    // inflated by ISA-L, five to six times as fast as zlib on these images
    // and streaming, so that no whole image is held; it checks the Adler-32
    // after the data. The archive's CRC only proves the entry is as stored:
    // the image may have been damaged before it was archived.
    const unsigned char *z = idat[0];
    if (idatLength[0] < 2 || (z[0] & 0x0F) != 8 || (z[0] >> 4) > 7 || ((z[0] << 8) | z[1]) % 31 != 0
        || (z[1] & 0x20))
        return Result::Doubtful;
    auto state = std::make_unique<inflate_state>(); // 40 KiB: not on the stack
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB_NO_HDR_VER;
    inflate_state &stream = *state;
    stream.next_in = const_cast<unsigned char *>(z + 2);
    stream.avail_in = idatLength[0] - 2;

    // Inflating (ISA-L), unfiltering and marking run on three threads, one
    // after the other over batches of rows handed on through a few buffers:
    // a tray-sized image takes about as long as the slowest of the three.
    constexpr int slotCount = 4;
    std::vector<unsigned char> buffers[slotCount];
    std::size_t rowsIn[slotCount] = {};
    std::uint32_t firstRow[slotCount] = {};
    for (auto &b : buffers)
        b.resize(batch * stride);
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> spare { 0, 1, 2, 3 }, inflated, unfiltered;
    bool failed = false;
    // Waits for a slot on queue; -1 once the work failed.
    const auto take = [&](std::deque<int> &queue) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return failed || !queue.empty(); });
        if (failed)
            return -1;
        const int slot = queue.front();
        queue.pop_front();
        return slot;
    };
    const auto hand = [&](std::deque<int> &queue, int slot, bool ok) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ok)
            queue.push_back(slot);
        else
            failed = true;
        changed.notify_all();
    };

    bool trailerRead = false; // the stream ended, its Adler-32 right
    const auto inflateRows = [&] {
        bool ended = false;
        std::size_t chunkIndex = 0;
        for (std::uint32_t y = 0; y < height;) {
            const int slot = take(spare);
            if (slot < 0)
                return;
            const std::size_t rows = std::min<std::size_t>(batch, height - y);
            stream.next_out = buffers[slot].data();
            stream.avail_out = static_cast<std::uint32_t>(rows * stride);
            bool ok = true;
            while (ok && stream.avail_out > 0) {
                if (ended) {
                    ok = false; // the data end before the image does
                } else if (stream.avail_in == 0) {
                    if (++chunkIndex == idat.size()) {
                        ok = false;
                    } else {
                        stream.next_in = const_cast<unsigned char *>(idat[chunkIndex]);
                        stream.avail_in = idatLength[chunkIndex];
                    }
                } else {
                    const int ret = isal_inflate(&stream);
                    if (ret != ISAL_DECOMP_OK)
                        ok = false; // damaged, or a wrong Adler-32
                    else if (stream.block_state == ISAL_BLOCK_FINISH)
                        ended = true;
                }
            }
            rowsIn[slot] = rows;
            firstRow[slot] = y;
            hand(inflated, slot, ok);
            if (!ok)
                return;
            y += static_cast<std::uint32_t>(rows);
        }
        // Every row is in: the stream must end here, its Adler-32 (checked
        // by ISA-L) after it.
        unsigned char scratch[64];
        while (!ended) {
            if (stream.avail_in == 0) {
                if (++chunkIndex == idat.size())
                    return; // the stream does not end
                stream.next_in = const_cast<unsigned char *>(idat[chunkIndex]);
                stream.avail_in = idatLength[chunkIndex];
                continue;
            }
            stream.next_out = scratch;
            stream.avail_out = sizeof scratch;
            const int ret = isal_inflate(&stream);
            if (stream.avail_out != sizeof scratch)
                return; // more data than the image holds
            if (ret != ISAL_DECOMP_OK)
                return;
            ended = stream.block_state == ISAL_BLOCK_FINISH;
        }
        trailerRead = true;
    };
    const auto unfilterRows = [&] {
        for (std::uint32_t y = 0; y < height;) {
            const int slot = take(inflated);
            if (slot < 0)
                return;
            unsigned char *first = buffers[slot].data();
            bool ok = true;
            for (std::size_t r = 0; ok && r < rowsIn[slot]; ++r, ++y) {
                unsigned char *row = first + r * stride;
                const unsigned char *up
                    = r > 0 ? row - stride : (y > 0 ? last.data() : zeros.data());
                ok = row[0] <= 4;
#if defined(__SSE2__)
                // Two Paeth rows of RGBA in a row: both at once.
                if (ok && bpp == 4 && row[0] == 4 && r + 1 < rowsIn[slot] && row[stride] == 4
                    && rowBytes >= 4) {
                    unsigned char *next = row + stride;
                    for (std::size_t i = 0; i < 4; ++i) {
                        row[1 + i] = static_cast<unsigned char>(row[1 + i] + up[1 + i]);
                        next[1 + i] = static_cast<unsigned char>(next[1 + i] + row[1 + i]);
                    }
                    paethTwoRows<4>(row + 1, next + 1, up + 1, rowBytes);
                    ++r;
                    ++y;
                    continue;
                }
#endif
                if (ok)
                    unfilterRow(row[0], row + 1, up + 1, bpp, rowBytes);
            }
            if (ok)
                std::memcpy(last.data(), first + (rowsIn[slot] - 1) * stride, stride);
            hand(unfiltered, slot, ok);
            if (!ok)
                return;
        }
    };
    // Without the threads (a process limit), Qt reads the image alone.
    std::thread inflater, unfilterer;
    try {
        inflater = std::thread(inflateRows);
        unfilterer = std::thread(unfilterRows);
    } catch (const std::system_error &) {
        hand(spare, -1, false);
        if (inflater.joinable())
            inflater.join();
        return Result::Doubtful;
    }
    for (std::uint32_t done = 0; done < height;) {
        const int slot = take(unfiltered);
        if (slot < 0)
            break;
        const unsigned char *first = buffers[slot].data();
        for (std::size_t r = 0; r < rowsIn[slot]; ++r)
            rule.mark(first + r * stride + 1, static_cast<int>(width),
                static_cast<int>(firstRow[slot] + r), &result);
        done += static_cast<std::uint32_t>(rowsIn[slot]);
        hand(spare, slot, true);
    }
    inflater.join();
    unfilterer.join();
    if (failed || !trailerRead)
        return Result::Doubtful;
    *mask = std::move(result);
    return Result::Decoded;
}
