/*
 * Hands out memory blocks and takes them back for reuse, keeping a running total of mapped bytes.
 * Requests under the smallest size bypass the pool through new[]; larger ones are rounded to a
 * size class, then served from the free list or by a fresh mmap. One mutex guards the list and the
 * total.
 */
#include "bufferpool.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>

namespace {

void unmap(const BufferPool::Block &block)
{
    munmap(block.data, block.capacity);
}

} // namespace

BufferPool::BufferPool(std::size_t most)
    : m_most(most)
{
}

BufferPool::~BufferPool()
{
    // Only free blocks are unmapped here, so taken ones must be given back first.
    for (const Block &block : m_free)
        unmap(block);
}

std::size_t BufferPool::sizeClass(std::size_t size)
{
    // 4, 5, 6 or 7 quarters of the power of two at or below size.
    std::size_t power = smallest;
    while (power <= size / 2)
        power *= 2;
    const std::size_t quarter = power / 4;
    // Rounds up to whole quarters: 100000 gives power 65536, quarter 16384 and 7 quarters, 114688.
    return (size + quarter - 1) / quarter * quarter;
}

BufferPool::Block BufferPool::take(std::size_t size)
{
    if (size < smallest)
        return Block { new char[size ? size : 1], 0 };
    const std::size_t capacity = sizeClass(size);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The smallest free block that holds it.
        auto best = m_free.end();
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            if (it->capacity >= capacity && (best == m_free.end() || it->capacity < best->capacity))
                best = it;
        }
        if (best != m_free.end()) {
            const Block block = *best;
            *best = m_free.back();
            m_free.pop_back();
            return block;
        }
        // None does: the free blocks too small for it go first while the
        // pool holds too much.
        std::sort(m_free.begin(), m_free.end(),
            [](const Block &a, const Block &b) { return a.capacity > b.capacity; });
        // Sorted largest first, so the smallest goes first. The limit is soft: with no free blocks
        // left, mapping goes ahead anyway.
        while (!m_free.empty() && m_mapped + capacity > m_most) {
            unmap(m_free.back());
            m_mapped -= m_free.back().capacity;
            m_free.pop_back();
        }
        // Counted before the lock is released, so concurrent calls see it while mmap runs
        // unlocked; a failure subtracts it again.
        m_mapped += capacity;
    }
    void *data
        = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapped -= capacity;
        throw std::bad_alloc();
    }
    return Block { static_cast<char *>(data), capacity };
}

void BufferPool::give(Block block)
{
    if (!block)
        return;
    // Capacity 0 marks a new[] block, which munmap must not get.
    if (block.capacity == 0) {
        delete[] block.data;
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_mapped > m_most) {
        unmap(block);
        m_mapped -= block.capacity;
        return;
    }
    m_free.push_back(block);
}

std::size_t BufferPool::mapped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapped;
}
