#include "composebehind.h"

#include "donerows.h"
#include "layercomposer.h"
#include "separationmask.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Rows a thread takes at a time: close behind the decoders, each thread's
// rows still written in runs.
constexpr int rowsTaken = 8;

} // namespace

ComposeBehind::ComposeBehind(const Source &first, const Source &second, uchar *bits,
    qsizetype stride, int width, int height, std::size_t mapped)
    : m_sources { first, second }
    , m_bits(bits)
    , m_stride(stride)
    , m_width(width)
    , m_height(height)
    , m_mapped(mapped)
    , m_firstLeft(height)
{
    // As many threads as map the pages: they go on to compose.
    const unsigned threads = LayerComposer::faultThreads(mapped);
    m_parts = threads;
    // Each thread's room for a row is taken here, so that the threads ask
    // the allocator for nothing: it would give each an arena of its own,
    // whose memory it keeps.
    try {
        m_lines.reset(new QRgb[std::size_t(threads) * std::size_t(width)]);
    } catch (const std::bad_alloc &) {
        return; // nothing composed ahead
    }
    for (unsigned t = 0; t < threads; ++t) {
        try {
            QRgb *const line = m_lines.get() + std::size_t(t) * std::size_t(width);
            m_threads.emplace_back([this, t, line] { work(t, line); });
        } catch (const std::system_error &) {
            // Fewer threads: the pages left come as they are written, more
            // rows are left to the caller.
            break;
        }
    }
}

void ComposeBehind::start()
{
    m_started.store(true, std::memory_order_release);
}

ComposeBehind::~ComposeBehind()
{
    finish();
}

int ComposeBehind::finish()
{
    if (!m_finished) {
        m_stop.store(true, std::memory_order_relaxed);
        for (auto &thread : m_threads)
            thread.join();
        m_finished = true;
    }
    return std::min({ m_next.load(), m_firstLeft.load(), m_height });
}

bool ComposeBehind::ready(int y) const
{
    const std::size_t from = static_cast<std::size_t>(y) * static_cast<std::size_t>(m_stride);
    const std::size_t to = from + std::size_t(m_width) * 4;
    for (const Source &source : m_sources) {
        const DoneRows &done = *source.done;
        // Below a shorter mask, its last row: the mask is made by then, and
        // none of its rows is read there.
        if (done.rows() == 0 || !done.isDone(std::min(y, done.rows() - 1)))
            return false;
        if (!source.scratchStride)
            continue;
        // The filtered rows the composite's row overwrites must have been read.
        const std::size_t begin = source.scratchAt;
        const std::size_t end = begin + std::size_t(done.rows()) * source.scratchStride;
        if (to <= begin || from >= end)
            continue;
        const std::size_t first = from > begin ? (from - begin) / source.scratchStride : 0;
        const std::size_t last = std::min<std::size_t>(
            std::size_t(done.rows()) - 1, (to - 1 - begin) / source.scratchStride);
        for (std::size_t r = first; r <= last; ++r)
            if (!done.isDone(static_cast<int>(r)))
                return false;
    }
    return true;
}

void ComposeBehind::work(unsigned part, QRgb *line)
{
    // Not before start() (or finish()): starting a thread waits while pages
    // are mapped, and so does all that asks the system for memory then.
    while (!m_started.load(std::memory_order_acquire) && !m_stop.load(std::memory_order_relaxed))
        std::this_thread::yield();
    LayerComposer::faultInPart(m_bits, m_mapped, part, m_parts, &m_stop);
    // Through the cache where a decoder has just read the memory the rows go
    // to (their lines are mostly there still); else past it.
    const bool pastCache = !m_sources[0].scratchStride && !m_sources[1].scratchStride;
    while (!m_stop.load(std::memory_order_relaxed)) {
        const int begin = m_next.fetch_add(rowsTaken);
        if (begin >= m_height)
            return;
        const int end = std::min(m_height, begin + rowsTaken);
        // Waits for the rows: spinning at first, then giving the core away,
        // then sleeping, since the decoders may be long in coming (an image
        // inflated whole first).
        for (int y = begin; y < end; ++y) {
            for (unsigned spins = 0; !ready(y); ++spins) {
                if (m_stop.load(std::memory_order_acquire) && !ready(y)) {
                    // The decoders are done, yet the row is not: one did not
                    // decode in place. The caller composes it all again.
                    int left = m_firstLeft.load();
                    while (begin < left && !m_firstLeft.compare_exchange_weak(left, begin)) { }
                    return;
                }
                if (spins < 64) {
#if defined(__SSE2__)
                    _mm_pause();
#endif
                } else if (spins < 1024) {
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            }
        }
        LayerComposer::composeRows(
            *m_sources[0].mask, *m_sources[1].mask, m_bits, m_stride, begin, end, line, pastCache);
    }
}
