/*
 * Turns two bit masks into a 32-bit picture, a word of 64 pixels at a time, and provides the
 * memory such pictures are written to. The image overload of compose goes through masks to
 * composeInto, which splits the rows among threads; each thread calls composeRows with a row
 * buffer of its own, so no two write the same bytes. Memory from allocate is only reserved at
 * first: its pages come on first write, or ahead of it through faultInPart. The threads that share
 * that work need the same count of parts, or chunks are left out or done twice.
 */
#include "layercomposer.h"

#include "parallelrows.h"
#include "separationmask.h"
#include "usablecores.h"

#include <QColor>
#include <QPainter>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// bytes from src to dst, past the cache where the processor can.
void streamOut(uchar *dst, const QRgb *source, std::size_t bytes)
{
    const auto *src = reinterpret_cast<const uchar *>(source);
#if defined(__SSE2__)
    // Streaming stores need a 16-byte aligned destination, so the bytes before the next boundary
    // are copied plainly: an address ending in 4 gives 12, an aligned one 0 through the outer
    // remainder.
    std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(dst) % 16) % 16;
    head = std::min(head, bytes);
    std::memcpy(dst, src, head);
    std::size_t at = head;
    // Only dst is aligned by the head; src may not be, hence the unaligned load.
    for (; at + 16 <= bytes; at += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + at),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + at)));
    std::memcpy(dst + at, src + at, bytes - at);
#else
    std::memcpy(dst, src, bytes);
#endif
}

// Four pixels for each pair of four mask bits, separation 1's bits high:
// yellow where separation 1 is set, else green where separation 0 is,
// else black.
struct FourPixels
{
    std::array<std::array<QRgb, 4>, 256> pixels {};
    constexpr FourPixels()
    {
        // Index 0x12 has high bits 0001 and low bits 0010: pixel 0 is yellow, pixel 1 green, the
        // other two black.
        for (unsigned index = 0; index < 256; ++index)
            for (unsigned k = 0; k < 4; ++k)
                pixels[index][k] = (index >> (4 + k)) & 1 ? LayerComposer::yellow
                    : (index >> k) & 1                    ? LayerComposer::green
                                                          : LayerComposer::black;
    }
};
// Built at compile time, so the row threads share it without any set-up at run time.
constexpr FourPixels fourPixels;

} // namespace

QImage LayerComposer::blackImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 0));
    return image;
}

bool LayerComposer::isSetPixel(const QImage &image, int x, int y)
{
    const QColor colour(image.pixel(x, y));
    return colour.red() > 0 || colour.green() > 0 || colour.blue() > 0;
}

QImage LayerComposer::compose(const QImage &image1, const QImage &image2)
{
    if (image1.isNull())
        return QImage();
    return compose(SeparationMask::fromImage(image1), SeparationMask::fromImage(image2));
}

QImage LayerComposer::allocate(int width, int height, std::size_t bytes)
{
    // Checked before the sides are converted: a negative one would become a huge unsigned size.
    if (width <= 0 || height <= 0 || width > SeparationMask::maxSide
        || height > SeparationMask::maxSide)
        return QImage();
    const std::size_t stride = std::size_t(width) * 4;
    const std::size_t pixels = stride * std::size_t(height);
    // Whole huge pages, and one more to align the start to one.
    constexpr std::size_t huge = std::size_t(2) << 20;
    // For 3000 x 2000 pixels, 24,000,000 bytes round up to 12 huge pages, 25,165,824 bytes, and 13
    // are mapped.
    const std::size_t wanted = (std::max(pixels, bytes) + huge - 1) / huge * huge;
    const std::size_t mapped = wanted + huge;
    struct Mapping
    {
        void *at;
        std::size_t size;
    };
    // Allocated before the memory is mapped: if this throws, there is no mapping to leak.
    auto mapping = std::make_unique<Mapping>();
    void *const map
        = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return QImage();
    auto *const base = static_cast<uchar *>(map);
    // A base at 5 MiB gives 1 MiB to drop in front; the rest of the spare huge page is then
    // dropped behind, leaving exactly wanted bytes.
    const std::size_t before = (huge - reinterpret_cast<std::uintptr_t>(base) % huge) % huge;
    if (before)
        ::munmap(base, before);
    if (mapped - before > wanted)
        ::munmap(base + before + wanted, mapped - before - wanted);
    uchar *const bits = base + before;
    ::madvise(bits, wanted, MADV_HUGEPAGE); // a hint: without it, small pages
    *mapping = { bits, wanted };
    // The image unmaps the memory once its last copy is gone.
    QImage image(
        bits, width, height, static_cast<int>(stride), QImage::Format_RGB32,
        [](void *info) {
            // Runs with the image's last copy: the unique_ptr frees the record after the whole
            // rounded size, not just the pixels, is unmapped.
            const std::unique_ptr<Mapping> m(static_cast<Mapping *>(info));
            ::munmap(m->at, m->size);
        },
        mapping.get());
    // A null image has not taken the memory over, so it is unmapped here and the record freed on
    // return. Otherwise both belong to the image, and release() prevents a second delete.
    if (image.isNull())
        ::munmap(bits, wanted);
    else
        mapping.release();
    return image;
}

void LayerComposer::faultInPart(
    uchar *bits, std::size_t bytes, unsigned part, unsigned parts, const std::atomic<bool> *stop)
{
    constexpr std::size_t page = 4096;
    const std::size_t chunks = (bytes + faultChunk - 1) / faultChunk;
    // Part 1 of 4 takes chunks 1, 5, 9 and so on. The step is at least 1, so that parts of 0
    // cannot loop forever.
    for (std::size_t c = part; c < chunks; c += std::max(1u, parts)) {
        // Looked at before each chunk, so a stop waits for no more than one chunk's mapping.
        // Relaxed is enough, as no data is handed over with the flag.
        if (stop && stop->load(std::memory_order_relaxed))
            return;
        uchar *const from = bits + c * faultChunk;
        // The last chunk may be short and is rounded up to whole pages: 5,000 bytes left become
        // 8,192. That stays within memory from allocate(), which ends on a huge page.
        const std::size_t length
            = (std::min(bytes, (c + 1) * faultChunk) - c * faultChunk + page - 1) / page * page;
#if defined(MADV_POPULATE_WRITE)
        if (::madvise(from, length, MADV_POPULATE_WRITE) != 0)
            return;
#else
        (void)from;
        (void)length;
        return;
#endif
    }
}

void LayerComposer::faultIn(uchar *bits, std::size_t bytes, const std::atomic<bool> *stop)
{
    const unsigned threads = faultThreads(bytes);
    std::vector<std::thread> started;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            started.emplace_back(faultInPart, bits, bytes, t, threads, stop);
        } catch (const std::system_error &) {
            break;
        }
    }
    faultInPart(bits, bytes, 0, threads, stop);
    // Shares whose thread did not start are done here: with 4 wanted and only part 1 started, the
    // caller maps part 0, then 2 and 3.
    for (unsigned t = static_cast<unsigned>(started.size()) + 1; t < threads; ++t)
        faultInPart(bits, bytes, t, threads, stop);
    for (auto &thread : started)
        thread.join();
}

unsigned LayerComposer::faultThreads(std::size_t bytes)
{
    // 3 MiB make two chunks, so at most two threads; 0 bytes still give one, the caller's.
    const std::size_t chunks = (bytes + faultChunk - 1) / faultChunk;
    // A few threads: the kernel maps no faster on more, and the decoders
    // want the other cores meanwhile.
    return static_cast<unsigned>(
        std::max<std::size_t>(1, std::min<std::size_t>({ UsableCores::count(), 4, chunks })));
}

QImage LayerComposer::compose(const SeparationMask &mask1, const SeparationMask &mask2)
{
    QImage combined(mask1.width(), mask1.height(), QImage::Format_RGB32);
    // An image that could not be made is returned null, with nothing written.
    if (!combined.isNull())
        composeInto(mask1, mask2, &combined);
    return combined;
}

// Each row is built whole in line, which must hold mask1's width, and only then copied out, so the
// composite's memory is written once and in address order.
void LayerComposer::composeRows(const SeparationMask &mask1, const SeparationMask &mask2,
    uchar *bits, qsizetype stride, int begin, int end, QRgb *line, bool pastCache)
{
    const int width = mask1.width();
    const int width2 = std::min(width, mask2.width());
    const int height2 = std::min(mask1.height(), mask2.height());
    for (int y = begin; y < end; ++y) {
        QRgb *const out = line;
        const std::uint64_t *row1 = mask1.row(y);
        const std::uint64_t *row2 = y < height2 ? mask2.row(y) : nullptr;
        for (int x0 = 0; x0 < width; x0 += 64) {
            const std::uint64_t word1 = row1[x0 >> 6];
            // Right of mask2 or below it there is no word to read, so its pixels count as not set.
            std::uint64_t word2 = row2 && x0 < width2 ? row2[x0 >> 6] : 0;
            // With width2 70, the word at x0 64 keeps its low 6 bits, pixels 64 to 69. A full word
            // must skip this, since shifting by 64 is undefined.
            if (row2 && width2 - x0 < 64 && x0 < width2)
                word2 &= (std::uint64_t(1) << (width2 - x0)) - 1; // clipped
            const int n = std::min(64, width - x0);
            if (!(word1 | word2)) {
                std::fill(out + x0, out + x0 + n, black);
                continue;
            }
            int k = 0;
            // Separation 1's four bits go into the high half of the index, where the table lets
            // yellow win.
            for (; k + 4 <= n; k += 4)
                std::memcpy(out + x0 + k,
                    fourPixels.pixels[((word2 >> k) & 0xF) << 4 | ((word1 >> k) & 0xF)].data(),
                    4 * sizeof(QRgb));
            // The last one to three pixels of a row: a table entry is always four and would run
            // past line's end.
            for (; k < n; ++k)
                out[x0 + k] = (word2 >> k) & 1 ? yellow : (word1 >> k) & 1 ? green : black;
        }
        if (pastCache)
            streamOut(bits + y * stride, line, std::size_t(width) * sizeof(QRgb));
        else
            std::memcpy(bits + y * stride, line, std::size_t(width) * sizeof(QRgb));
    }
#if defined(__SSE2__)
    if (pastCache)
        _mm_sfence(); // the streamed rows seen by whoever waits for this thread
#endif
}

void LayerComposer::composeInto(
    const SeparationMask &mask1, const SeparationMask &mask2, QImage *image, int from)
{
    QImage &combined = *image;
    const int width = mask1.width();
    const int height = mask1.height();
    // A from at or past the height leaves zero rows, for which ParallelRows::run returns at once.
    from = std::clamp(from, 0, height);

    // bits() once, here: scanLine() on a non-const image may touch shared
    // bookkeeping, which the row threads must not race on.
    uchar *const bits = combined.bits();
    const qsizetype stride = combined.bytesPerLine();
    // Each row composed in the cache, then streamed to memory past the
    // cache: a tray-sized composite is several times the cache, so its
    // lines would only be read in to be overwritten.
    ParallelRows::run(height - from, [&](int begin, int end) {
        // One buffer for each range, so threads never share it. Ranges count from 0: with from
        // 100, the range [0, 300) composes rows 100 to 399.
        std::vector<QRgb> line(static_cast<std::size_t>(width));
        composeRows(mask1, mask2, bits, stride, from + begin, from + end, line.data(), true);
    });
}

QImage LayerComposer::composeByPainting(const QImage &image1, const QImage &image2)
{
    QImage combined(image1.width(), image1.height(), QImage::Format_RGB32);
    combined.fill(QColor(0, 0, 0));
    QPainter painter(&combined);
    for (int x = 0; x < image1.width(); ++x)
        for (int y = 0; y < image1.height(); ++y)
            if (isSetPixel(image1, x, y)) {
                painter.setPen(QColor(0, 255, 0, 255));
                painter.drawPoint(x, y);
            }
    // Painted second, so that yellow covers green where both are set; points outside image1's size
    // are clipped by the painter.
    for (int x = 0; x < image2.width(); ++x)
        for (int y = 0; y < image2.height(); ++y)
            if (isSetPixel(image2, x, y)) {
                painter.setPen(QColor(255, 255, 0, 255));
                painter.drawPoint(x, y);
            }
    painter.end();
    return combined;
}
