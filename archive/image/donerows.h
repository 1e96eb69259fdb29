#ifndef KORVATH_DONEROWS_H
#define KORVATH_DONEROWS_H

#include <atomic>
#include <memory>

// Which rows of a separation's mask a decoder has finished, told row by row
// while it decodes, so that a layer's composite can be written behind it. A
// row is done once its bits are final and the decoder has read all of that
// row's filtered bytes: where those lay in the composite's memory, the
// composite may overwrite them from then on.
class DoneRows
{
public:
    DoneRows() = default;
    explicit DoneRows(int rows);

    int rows() const { return m_rows; }
    void done(int y) { m_done[y].store(1, std::memory_order_release); }
    // Row y done: its bits, once read after this, are final.
    bool isDone(int y) const { return m_done[y].load(std::memory_order_acquire) != 0; }

private:
    int m_rows = 0;
    std::unique_ptr<std::atomic<unsigned char>[]> m_done;
};

#endif
