#ifndef KORVATH_BUFFERPOOL_H
#define KORVATH_BUFFERPOOL_H

#include <cstddef>
#include <mutex>
#include <vector>

// The blocks one save's threads read and decompress entries into, reused
// from entry to entry and given back to the kernel whole when the pool goes.
// Blocks from the C library's allocator would come, on worker threads, from
// its per-thread arenas, whose tops it keeps resident after a save for as
// long as the arena lives; which arenas a save lands in depends on what ran
// before it, and so would the memory the process keeps. Blocks are mapped
// from the kernel instead, in size classes a quarter of a power of two
// apart so that a freed block fits the next entries of about its size; a
// class's pages not written are never resident. Small blocks, which
// would waste most of a page, come from the allocator as before.
// Safe to use on several threads at once.
class BufferPool
{
public:
    struct Block
    {
        char *data = nullptr;
        std::size_t capacity = 0; // 0 for a block from the allocator
        explicit operator bool() const { return data != nullptr; }
    };

    // most: the bytes mapped, in use or free, beyond which free blocks are
    // given back before more are mapped.
    explicit BufferPool(std::size_t most);
    ~BufferPool();
    BufferPool(const BufferPool &) = delete;
    BufferPool &operator=(const BufferPool &) = delete;

    // A block of at least size bytes; throws std::bad_alloc.
    Block take(std::size_t size);
    // Gives back a block taken from this pool; an empty one is ignored.
    void give(Block block);

    // Blocks this small come from the allocator.
    static constexpr std::size_t smallest = std::size_t(64) << 10;
    // The bytes mapped now, in use or free.
    std::size_t mapped() const;

private:
    static std::size_t sizeClass(std::size_t size);

    mutable std::mutex m_mutex;
    std::vector<Block> m_free;
    std::size_t m_mapped = 0;
    std::size_t m_most = 0;
};

#endif
