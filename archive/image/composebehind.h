#ifndef KORVATH_COMPOSEBEHIND_H
#define KORVATH_COMPOSEBEHIND_H

#include <QRgb>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

class DoneRows;
class SeparationMask;

// Writes a layer's composite behind the decoders of its two separations,
// while they still decode into their masks in place: each row once both
// separations have it done, and once every filtered row a decoder keeps in
// the composite's memory where that row goes has been read. A few threads
// first map the composite's pages in (LayerComposer::faultIn's work), then
// take the rows in order, a handful at a time; the rows they have not come
// to when the decoders are done are left to the caller, to compose on every
// core.
class ComposeBehind
{
public:
    // A separation as the composite waits for it: its mask and done rows,
    // and where its filtered rows lie in the composite's memory (from
    // scratchAt on, scratchStride bytes each; 0: elsewhere).
    struct Source
    {
        const SeparationMask *mask = nullptr;
        const DoneRows *done = nullptr;
        std::size_t scratchAt = 0;
        std::size_t scratchStride = 0;
    };

    // The composite is width x height, first's size, its pixels at bits,
    // stride bytes a row (LayerComposer::composeRows' way); mapped: the
    // bytes from bits on to map in first. On LayerComposer::faultThreads()
    // threads (none: nothing is done ahead). A mask is read only once a row
    // of it is done: it may be made meanwhile, on its decoder's thread.
    ComposeBehind(const Source &first, const Source &second, uchar *bits, qsizetype stride,
        int width, int height, std::size_t mapped);
    ComposeBehind(const ComposeBehind &) = delete;
    ComposeBehind &operator=(const ComposeBehind &) = delete;
    ~ComposeBehind();

    // The threads begin once the caller has started its own threads.
    void start();
    // Once the decoders are done: the threads stop and are waited for. The
    // composite's rows from 0 up to the row returned are composed, from the
    // masks as they were (in full where both separations are done in
    // place).
    int finish();

private:
    bool ready(int y) const;
    void work(unsigned part, QRgb *line);

    Source m_sources[2];
    uchar *m_bits;
    qsizetype m_stride;
    int m_width;
    int m_height;
    std::size_t m_mapped;
    unsigned m_parts = 0;
    std::atomic<int> m_next { 0 };
    std::atomic<int> m_firstLeft; // the first row taken but not composed
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_started { false };
    std::unique_ptr<QRgb[]> m_lines;
    std::vector<std::thread> m_threads;
    bool m_finished = false;
};

#endif
