#include "pngrowreader.h"

#include "donerows.h"
#include "pngrowrule.h"
#include "pngunfilter.h"
#include "separationmask.h"
#include "usablecores.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

std::uint32_t bigEndian32(const unsigned char *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
        | p[3];
}

// Samples a pixel for a PNG colour type at a bit depth; 0 for a pairing
// PNG does not allow.
int channelsOf(int colourType, int depth)
{
    switch (colourType) {
    case 0:
        return (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) ? 1 : 0;
    case 3:
        return (depth == 1 || depth == 2 || depth == 4 || depth == 8) ? 1 : 0;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16 ? (colourType == 2 ? 3 : colourType == 4 ? 2 : 4) : 0;
    default:
        return 0;
    }
}

// The image data, its zlib header already checked, inflated whole into out:
// exactly bytes, the Adler-32 after them right. Data past the stream's end
// are ignored, as when it streams.
bool inflateWhole(const std::vector<const unsigned char *> &idat,
    const std::vector<std::uint32_t> &idatLength, unsigned char *out, std::size_t bytes)
{
    std::vector<unsigned char> joined;
    const unsigned char *in = idat[0];
    std::size_t inBytes = idatLength[0];
    if (idat.size() > 1) {
        std::size_t total = 0;
        for (const std::uint32_t length : idatLength)
            total += length;
        joined.reserve(total);
        for (std::size_t i = 0; i < idat.size(); ++i)
            joined.insert(joined.end(), idat[i], idat[i] + idatLength[i]);
        in = joined.data();
        inBytes = total;
    }
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater)
        return false;
    std::size_t used = 0;
    // Without an out count, libdeflate fails a stream that inflates to more
    // or fewer bytes than the image's rows.
    return libdeflate_zlib_decompress_ex(inflater.get(), in, inBytes, out, bytes, &used, nullptr)
        == LIBDEFLATE_SUCCESS;
}

// Threads for rows held whole: at most half the cores, the other
// separation decoding on the rest, and no more than the work can use.
unsigned waveThreads(std::size_t most)
{
    const unsigned half = std::max(1u, UsableCores::count() / 2);
    return static_cast<unsigned>(
        std::max<std::size_t>(1, std::min<std::size_t>({ half, 8, most })));
}

// Runs work(0) to work(threads - 1), each on a thread of its own; false if
// the work failed. Work a thread that did not start would have done would
// never be done, and what waits for it neither: then the work fails.
template <typename Work>
bool onThreads(unsigned threads, const Work &work, std::atomic<bool> &failed)
{
    std::vector<std::thread> started;
    try {
        for (unsigned t = 1; t < threads; ++t)
            started.emplace_back(work, t);
    } catch (const std::system_error &) {
        failed.store(true);
    }
    if (!failed.load())
        work(0);
    for (auto &thread : started)
        thread.join();
    return !failed.load();
}

// Drops bytes read from every core's cache, for a scratch inflated into
// again: a line still in the cache of a core that read it costs the next
// writer a round to that core, and libdeflate filling lines that seven
// others had just read ran at half its speed (11.5 ms against 6.1 for an
// RGB separation). Not for the composite written over the rows: it is
// written through the cache, where they still are.
void flushLines(const unsigned char *from, std::size_t bytes)
{
#if defined(__SSE2__)
    const auto first = reinterpret_cast<std::uintptr_t>(from) & ~std::uintptr_t(63);
    const auto end = reinterpret_cast<std::uintptr_t>(from + bytes);
    for (std::uintptr_t line = first; line < end; line += 64)
        _mm_clflush(reinterpret_cast<const void *>(line));
#else
    (void)from;
    (void)bytes;
#endif
}

// Unfilters and marks rows of three- or four-byte pixels held whole: rows
// go to the threads in turn, each row in parts of a few KiB, a part as soon
// as the row above is done that far (Sub and None rows wait for nothing).
// So several rows are under way at once, one part apart, though each byte
// needs the row above. The rows are unfiltered into a ring of a few dozen,
// which stays in the cache, not where they were inflated: those are only
// read, not written back to memory as well. flush: the rows read are
// dropped from the caches (flushLines).
bool unfilterWhole(const unsigned char *rows, std::uint32_t width, std::uint32_t height,
    std::size_t rowBytes, std::size_t bpp, const PngRowRule &rule, SeparationMask *mask,
    DoneRows *told, bool flush)
{
    const std::size_t stride = rowBytes + 1;
    const std::size_t part = 512 * bpp; // whole pixels
    // Beyond as many rows as a row has parts, more threads would only wait.
    const std::size_t parts = (rowBytes + part - 1) / part;
    const unsigned threads = waveThreads(std::min<std::size_t>(parts, height));
    struct alignas(64) Progress
    {
        std::atomic<std::size_t> bytes { 0 };
    };
    const std::unique_ptr<Progress[]> done(new Progress[height]);
    std::atomic<bool> failed { false };
    // Waits until row y is done up to byte to; false once the work failed.
    const auto waitFor = [&](std::size_t y, std::size_t to) {
        return PngUnfilter::waitFor(done[y].bytes, to, &failed);
    };
    // Row y is unfiltered into slot y % ringRows. A multiple of the threads,
    // so that the row a slot held before was the same thread's, marked.
    const std::size_t ringRows = std::size_t(threads) * 4;
    const std::size_t slot = (rowBytes + 63) / 64 * 64;
    std::vector<unsigned char> ring(ringRows * slot);
    const std::vector<unsigned char> zeros(rowBytes, 0);
    const auto work = [&](unsigned first) {
        for (std::size_t y = first; y < height; y += threads) {
            const unsigned char *filtered = rows + y * stride;
            const int type = filtered[0];
            if (type > 4) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            // The slot's last row must be done with as the row above.
            if (y >= ringRows && !waitFor(y - ringRows + 1, rowBytes))
                return;
            unsigned char *row = ring.data() + (y % ringRows) * slot;
            const unsigned char *up
                = y > 0 ? ring.data() + ((y - 1) % ringRows) * slot : zeros.data();
            for (std::size_t from = 0; from < rowBytes; from += part) {
                const std::size_t to = std::min(rowBytes, from + part);
                if (y > 0 && type >= 2 && !waitFor(y - 1, to))
                    return;
                PngUnfilter::pixelsPart(bpp, type, row, filtered + 1, up, from, to);
                done[y].bytes.store(to, std::memory_order_release);
            }
            rule.mark(row, static_cast<int>(width), static_cast<int>(y), mask);
            if (flush)
                flushLines(filtered, stride);
            if (told)
                told->done(static_cast<int>(y));
        }
    };
    return onThreads(threads, work, failed);
}

// Unfilters and marks rows held whole, sixteen rows a band as PngUnfilter
// goes: bands go to the threads in turn, each band two steps of sixteen
// columns behind the band above it. So several bands are under way at
// once, though each byte needs the row above. Each thread keeps its bands
// in a ring of buffers that stay in the cache; the band below reads the
// last row of the band above from there. flush as for unfilterWhole.
bool unfilterBands(const unsigned char *rows, std::uint32_t width, std::uint32_t height,
    std::size_t rowBytes, std::size_t bpp, const PngRowRule &rule, SeparationMask *mask,
    DoneRows *told, bool flush)
{
    constexpr std::size_t lanes = 16;
    const std::size_t stride = rowBytes + 1;
    const std::size_t bands = (height + lanes - 1) / lanes;
    const std::size_t steps = PngUnfilter::bandSteps(rowBytes);
    // A band may start two steps behind the one above: beyond as many bands
    // as a row has steps, more threads would only wait.
    const unsigned threads = waveThreads(std::min(bands, std::max<std::size_t>(1, steps / 64)));
    struct alignas(64) Progress
    {
        std::atomic<std::size_t> steps { 0 };
    };
    const std::unique_ptr<Progress[]> done(new Progress[bands]);
    std::atomic<bool> failed { false };
    // Band b in buffer b % ringBands: a multiple of the threads, so that the
    // band a buffer held before was the same thread's, marked.
    const std::size_t ringBands = std::size_t(threads) * 2;
    const std::size_t bandBytes = lanes * PngUnfilter::laneBytes(rowBytes);
    std::vector<unsigned char> ring(ringBands * bandBytes, 0);
    const std::vector<unsigned char> zeros(PngUnfilter::laneBytes(rowBytes), 0);
    const auto work = [&](unsigned first) {
        for (std::size_t b = first; b < bands; b += threads) {
            // The buffer's last band must be done with as the band above.
            if (b >= ringBands
                && !PngUnfilter::waitFor(done[b - ringBands + 1].steps, steps, &failed))
                return;
            unsigned char *buffer = ring.data() + (b % ringBands) * bandBytes;
            const unsigned char *up = b > 0 ? ring.data() + ((b - 1) % ringBands) * bandBytes
                    + PngUnfilter::bandRowOffset(rowBytes, lanes - 1)
                                            : zeros.data();
            PngUnfilter::BandSync sync;
            sync.above = b > 0 ? &done[b - 1].steps : nullptr;
            sync.own = &done[b].steps;
            sync.stop = &failed;
            const std::size_t count = std::min<std::size_t>(lanes, height - b * lanes);
            if (!PngUnfilter::band(
                    bpp, rowBytes, rows + b * lanes * stride, stride, count, buffer, up, sync)) {
                failed.store(true);
                return;
            }
            if (flush)
                flushLines(rows + b * lanes * stride, count * stride);
            for (std::size_t i = 0; i < count; ++i) {
                rule.mark(buffer + PngUnfilter::bandRowOffset(rowBytes, i), static_cast<int>(width),
                    static_cast<int>(b * lanes + i), mask);
                if (told)
                    told->done(static_cast<int>(b * lanes + i));
            }
        }
    };
    return onThreads(threads, work, failed);
}

} // namespace

std::size_t PngRowReader::scratchBytes(const char *data, std::size_t size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    if (size < 33 || std::memcmp(bytes + 12, "IHDR", 4) != 0 || bytes[28] != 0)
        return 0;
    const std::uint64_t width = bigEndian32(bytes + 16), height = bigEndian32(bytes + 20);
    const int depth = bytes[24];
    const int channels = channelsOf(bytes[25], depth);
    if (!channels || width > std::uint64_t(SeparationMask::maxSide)
        || height > std::uint64_t(SeparationMask::maxSide))
        return 0;
    return static_cast<std::size_t>(height * ((width * channels * depth + 7) / 8 + 1));
}

PngRowReader::Result PngRowReader::decode(const char *data, std::size_t size, SeparationMask *mask,
    unsigned char *scratch, std::size_t scratchBytes, DoneRows *done, bool scratchAgain)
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
    const int channels = channelsOf(rule.colourType, depth);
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
            rule.fillPastPalette(static_cast<int>(length / 3));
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
    // In place, made here and its rows told as they are done; else a mask
    // of its own, handed over once decoded.
    DoneRows *const told = done && done->rows() == static_cast<int>(height) ? done : nullptr;
    SeparationMask own;
    SeparationMask &result = told ? *mask : own;
    result = SeparationMask(static_cast<int>(width), static_cast<int>(height));
    const auto handOver = [&] {
        if (!told)
            *mask = std::move(own);
        return Result::Decoded;
    };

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
    if (scratch && static_cast<std::uint64_t>(height) * stride <= scratchBytes) {
        if (!inflateWhole(idat, idatLength, scratch, stride * height))
            return Result::Doubtful;
        const bool pixels = bpp == 3 || bpp == 4;
        if (!(pixels ? unfilterWhole(
                  scratch, width, height, rowBytes, bpp, rule, &result, told, scratchAgain)
                     : unfilterBands(
                         scratch, width, height, rowBytes, bpp, rule, &result, told, scratchAgain)))
            return Result::Doubtful;
        return handOver();
    }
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
        PngUnfilter unfilter(bpp, rowBytes);
        for (std::uint32_t y = 0; y < height;) {
            const int slot = take(inflated);
            if (slot < 0)
                return;
            unsigned char *first = buffers[slot].data();
            const bool ok = unfilter.rows(
                first, stride, rowsIn[slot], (y > 0 ? last.data() : zeros.data()) + 1);
            y += static_cast<std::uint32_t>(rowsIn[slot]);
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
        for (std::size_t r = 0; r < rowsIn[slot]; ++r) {
            const int y = static_cast<int>(firstRow[slot] + r);
            rule.mark(first + r * stride + 1, static_cast<int>(width), y, &result);
            if (told)
                told->done(y);
        }
        done += static_cast<std::uint32_t>(rowsIn[slot]);
        hand(spare, slot, true);
    }
    inflater.join();
    unfilterer.join();
    if (failed || !trailerRead)
        return Result::Doubtful;
    return handOver();
}
