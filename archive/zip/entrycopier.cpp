#include "entrycopier.h"

#include "archiveerror.h"
#include "bufferpool.h"
#include "entrycheck.h"
#include "entrydecoder.h"
#include "entrystream.h"
#include "filerange.h"
#include "usablecores.h"
#include "zipdirectory.h"
#include "zipwriter.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What a worker does ahead of the writing thread: a compressed entry read
// and decompressed whole, with its CRC; a small stored one read whole, with
// its CRC; a large stored one only its CRC, read from the archive's pages,
// while the writing thread has the kernel copy it.
struct Item
{
    const ZipEntry *entry = nullptr;
    std::uint64_t dataOffset = 0;
    enum class Kind {
        Decompressed, // read and decompressed whole ahead
        Streamed, // too large for that: decompressed as it is written
        StoredAhead, // stored, read whole ahead
        StoredCopied, // stored, copied by the kernel; its CRC read ahead
    };
    Kind kind = Kind::Decompressed;
    bool stored() const { return kind == Kind::StoredAhead || kind == Kind::StoredCopied; }
    bool started = false;
    bool done = false;
    std::size_t charged = 0; // what it counts for against the budget
    BufferPool::Block bytes; // the content of an entry read ahead, of size bytes
    std::size_t size = 0;
    std::uint32_t crc = 0; // of the content, as a worker found it
    QString error;
};

bool readFully(int fd, char *out, std::size_t size, std::uint64_t offset)
{
    return FileRange::readAt(fd, offset, out, size) == 0;
}

QString crcError(const ZipEntry &entry)
{
    return QStringLiteral("entry \"%1\": CRC error (the entry is damaged)")
        .arg(ZipDirectory::displayName(entry));
}

} // namespace

struct EntryCopier::State
{
    int fd = -1;
    std::size_t budget = 0;
    // A stored entry's CRC is read a piece at a time into each worker's
    // own buffer.
    static constexpr std::size_t crcPiece = std::size_t(256) << 10;
    // Small stored entries are read whole ahead, within a budget of their
    // own, and written from there: the kernel's copy between files costs
    // more for each call than it saves on entries of a megabyte. Larger
    // ones are copied by the kernel.
    static constexpr std::size_t storedAhead = std::size_t(2) << 20;
    static constexpr std::size_t storedBudget = std::size_t(2) << 20;
    std::vector<Item> items; // one for each entry to copy, in order
    unsigned threads = 1;
    // Every block the copy reads or decompresses into; what it holds when
    // the copy ends is given back.
    std::unique_ptr<BufferPool> pool;

    ~State()
    {
        if (pool) {
            for (Item &item : items)
                pool->give(item.bytes);
        }
    }

    std::mutex mutex;
    // Workers wait only for the budget, the writing thread only for the item
    // it is about to write; each is woken only when it is waited for. (Waking
    // every worker at every entry cost the writing thread a third of a 1 GiB
    // save in wake-ups.)
    std::condition_variable budgetFreed;
    std::condition_variable itemDone;
    unsigned budgetWaiters = 0;
    static constexpr std::size_t nobody = ~std::size_t(0);
    std::size_t awaited = nobody; // the item the writing thread waits for
    std::size_t nextToStart = 0; // items before it are started or streamed
    std::size_t inFlight = 0; // bytes decompressed ahead and not yet released
    std::size_t storedInFlight = 0; // bytes of stored entries so
    bool stopping = false;
    bool inlineOnly = false; // no worker could be started
    QString problem;
    QString displayPath;
    std::vector<std::thread> workers;

    // What an item read ahead holds in memory: its buffers, sized to what
    // they hold, and the bookkeeping beside them (the allocator's own), so
    // that a million tiny entries count for what they take and not for
    // nothing. A stored entry's CRC holds nothing beyond its worker's
    // buffer.
    static constexpr std::size_t itemOverhead = 256;
    static std::size_t cost(const Item &item)
    {
        if (item.kind == Item::Kind::StoredCopied)
            return 0;
        if (item.kind == Item::Kind::StoredAhead)
            return static_cast<std::size_t>(item.entry->size) + itemOverhead;
        return static_cast<std::size_t>(item.entry->size + item.entry->compressedSize)
            + itemOverhead;
    }

    std::size_t &flight(const Item &item) { return item.stored() ? storedInFlight : inFlight; }
    std::size_t limit(const Item &item) const { return item.stored() ? storedBudget : budget; }

    void setProblem(const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (problem.isEmpty())
            problem = text;
    }

    // A block of the pool, given back when it goes.
    struct Held
    {
        BufferPool &pool;
        BufferPool::Block block;
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held() { pool.give(block); }
        char *take(std::size_t size)
        {
            if (!block)
                block = pool.take(size);
            return block.data;
        }
    };

    void work()
    {
        Held buffer { *pool, {} };
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            std::size_t next = nextToStart;
            while (next < items.size() && (items[next].kind == Item::Kind::Streamed || items[next].started))
                ++next;
            nextToStart = next;
            if (stopping || next == items.size())
                return;
            Item &item = items[next];
            // The budget holds unless nothing is in flight: an entry larger
            // than the budget is then decompressed alone.
            std::size_t &used = flight(item);
            if (used > 0 && used + cost(item) > limit(item)) {
                ++budgetWaiters;
                budgetFreed.wait(lock);
                --budgetWaiters;
                continue;
            }
            item.started = true;
            item.charged = cost(item);
            used += item.charged;
            // What was freed may hold another item: the next waiter sees.
            if (budgetWaiters > 0)
                budgetFreed.notify_one();
            lock.unlock();
            fetch(item, buffer);
            lock.lock();
            item.done = true;
            if (awaited == next)
                itemDone.notify_one();
        }
    }

    // buffer: the calling thread's own for reading stored entries.
    void fetch(Item &item, Held &buffer)
    {
        const ZipEntry &entry = *item.entry;
        try {
            if (item.kind == Item::Kind::StoredAhead) {
                const auto size = static_cast<std::size_t>(entry.size);
                item.bytes = pool->take(size);
                item.size = size;
                if (!readFully(fd, item.bytes.data, size, item.dataOffset))
                    throw EntryDecoder::Error(QStringLiteral("it cannot be read"));
                item.crc = EntryDecoder::crc32(item.bytes.data, size);
            } else if (item.kind == Item::Kind::StoredCopied) {
                char *piece = buffer.take(crcPiece);
                std::uint32_t crc = 0;
                for (std::uint64_t at = 0; at < entry.size; at += crcPiece) {
                    const std::size_t n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(crcPiece, entry.size - at));
                    if (!readFully(fd, piece, n, item.dataOffset + at))
                        throw EntryDecoder::Error(QStringLiteral("it cannot be read"));
                    crc = EntryDecoder::crc32(piece, n, crc);
                }
                item.crc = crc;
            } else {
                const auto rawSize = static_cast<std::size_t>(entry.compressedSize);
                const auto size = static_cast<std::size_t>(entry.size);
                Held raw { *pool, pool->take(rawSize) };
                if (!readFully(fd, raw.block.data, rawSize, item.dataOffset))
                    throw EntryDecoder::Error(QStringLiteral("it cannot be read"));
                item.bytes = pool->take(size);
                item.size = size;
                EntryDecoder::decodeInto(
                    entry.method, raw.block.data, rawSize, item.bytes.data, size);
                item.crc = EntryDecoder::crc32(item.bytes.data, size);
            }
        } catch (const EntryDecoder::Error &error) {
            item.error = QStringLiteral("entry \"%1\": %2")
                             .arg(ZipDirectory::displayName(entry), error.text());
        } catch (const std::bad_alloc &) {
            item.error = QStringLiteral("entry \"%1\": there is not enough memory to copy it")
                             .arg(ZipDirectory::displayName(entry));
        }
    }

    // Waits for item i; false with the problem noted when it failed or its
    // CRC is not the directory's. Without workers the item is done here.
    bool take(std::size_t i)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (inlineOnly && !items[i].started) {
            items[i].started = true;
            items[i].charged = cost(items[i]);
            flight(items[i]) += items[i].charged;
            lock.unlock();
            Held buffer { *pool, {} };
            fetch(items[i], buffer);
            lock.lock();
            items[i].done = true;
        }
        awaited = i;
        itemDone.wait(lock, [&] { return items[i].done; });
        awaited = nobody;
        if (items[i].error.isEmpty() && items[i].crc != items[i].entry->crc)
            items[i].error = crcError(*items[i].entry);
        if (!items[i].error.isEmpty()) {
            if (problem.isEmpty())
                problem = items[i].error;
            return false;
        }
        return true;
    }

    void release(std::size_t i)
    {
        BufferPool::Block freed;
        std::unique_lock<std::mutex> lock(mutex);
        std::swap(freed, items[i].bytes);
        items[i].size = 0;
        std::size_t &used = flight(items[i]);
        used -= items[i].charged;
        items[i].charged = 0;
        // Workers are woken once half the budget is free, not at every item:
        // each then starts as many as fit. (When the writing thread waits for
        // an item not started, everything before it has been released, so
        // this wakes them.)
        if (budgetWaiters > 0 && used <= limit(items[i]) / 2)
            budgetFreed.notify_one();
        lock.unlock();
        pool->give(freed);
    }

    // Writes a streamed entry's content, decompressed piece by piece, and
    // checks its CRC. 0, -1 with the problem noted, or the write's errno.
    int stream(const Item &item, ZipWriter &writer)
    {
        const ZipEntry &entry = *item.entry;
        try {
            EntryStream input(fd, item.dataOffset, entry);
            constexpr std::size_t piece = std::size_t(1) << 20;
            Held held { *pool, pool->take(piece) };
            char *buffer = held.block.data;
            std::uint32_t crc = 0;
            for (std::uint64_t at = 0; at < entry.size;) {
                const std::size_t want
                    = static_cast<std::size_t>(std::min<std::uint64_t>(piece, entry.size - at));
                if (input.read(buffer, want) != want)
                    throw EntryDecoder::Error(QStringLiteral("it cannot be read"));
                crc = EntryDecoder::crc32(buffer, want, crc);
                if (const int code = writer.write(buffer, want))
                    return code;
                at += want;
            }
            if (entry.size == 0)
                input.read(buffer, 0); // checks that the stream ends here
            if (crc != entry.crc) {
                setProblem(crcError(entry));
                return -1;
            }
            return 0;
        } catch (const EntryDecoder::Error &error) {
            setProblem(
                QStringLiteral("entry \"%1\": %2").arg(ZipDirectory::displayName(entry), error.text()));
        } catch (const std::bad_alloc &) {
            setProblem(QStringLiteral("entry \"%1\": there is not enough memory to copy it")
                           .arg(ZipDirectory::displayName(entry)));
        }
        return -1;
    }
};

EntryCopier::EntryCopier(int fd, const ZipDirectory &directory, const QString &displayPath,
    const std::vector<std::size_t> &toCopy, std::size_t budgetBytes, unsigned threads)
    : m_state(std::make_shared<State>())
{
    State &state = *m_state;
    state.fd = fd;
    state.displayPath = displayPath;
    state.budget = budgetBytes;
    const unsigned cores = UsableCores::count();
    state.threads = threads ? threads : std::min(cores, 8u);
    // The budgets, a quarter more for the blocks' size classes, and each
    // thread's piece.
    state.pool = std::make_unique<BufferPool>(state.budget + state.budget / 4 + State::storedBudget
        + (state.threads + 1) * (std::size_t(1) << 20));
    state.items.reserve(toCopy.size());
    for (const std::size_t index : toCopy) {
        const ZipEntry &entry = directory.entries().at(index);
        const QString problem = EntryCheck::problem(entry);
        if (!problem.isEmpty())
            throw ArchiveError(displayPath, problem + QStringLiteral("; nothing was written"));
        Item item;
        item.entry = &entry;
        item.dataOffset = directory.dataOffset(fd, entry, displayPath);
        if (entry.method == 0) {
            item.kind = entry.size <= State::storedAhead ? Item::Kind::StoredAhead
                                                         : Item::Kind::StoredCopied;
        } else {
            // Entries larger than the budget would be decompressed whole in
            // memory; they are streamed instead, so that a save's memory
            // stays bounded whatever the entries declare.
            if (State::cost(item) > state.budget)
                item.kind = Item::Kind::Streamed;
        }
        state.items.push_back(std::move(item));
    }
}

void EntryCopier::probe() const
{
    const State &state = *m_state;
    for (const Item &item : state.items) {
        if (item.kind != Item::Kind::Streamed || item.entry->size == 0)
            continue;
        try {
            EntryStream stream(state.fd, item.dataOffset, *item.entry);
            char first;
            if (stream.read(&first, 1) != 1)
                throw EntryDecoder::Error(QStringLiteral("it cannot be read"));
        } catch (const EntryDecoder::Error &error) {
            throw ArchiveError(state.displayPath,
                QStringLiteral("entry \"%1\": %2; nothing was written")
                    .arg(ZipDirectory::displayName(*item.entry), error.text()));
        }
    }
}

EntryCopier::~EntryCopier()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
        m_state->budgetFreed.notify_all();
    }
    for (std::thread &worker : m_state->workers)
        worker.join();
}

int EntryCopier::copy(std::size_t n, ZipWriter &writer)
{
    State &state = *m_state;
    const Item &item = state.items.at(n);
    const ZipEntry &entry = *item.entry;
    if (item.kind == Item::Kind::Streamed)
        return state.stream(item, writer);
    if (item.kind == Item::Kind::StoredCopied) {
        // The kernel copies the bytes while a worker checks their CRC.
        if (const int code = writer.copyFrom(state.fd, item.dataOffset, entry.size))
            return code;
        if (!state.take(n))
            return -1;
        state.release(n);
        return 0;
    }
    if (!state.take(n))
        return -1;
    const int code = writer.write(item.bytes.data, item.size);
    state.release(n);
    return code;
}

void EntryCopier::start()
{
    State &state = *m_state;
    const bool any = std::any_of(
        state.items.begin(), state.items.end(), [](const Item &item) { return item.kind != Item::Kind::Streamed; });
    if (!any)
        return;
    for (unsigned i = 0; i < state.threads; ++i) {
        try {
            state.workers.emplace_back([&state] { state.work(); });
        } catch (const std::system_error &) {
            break; // a process limit: fewer workers, or none
        }
    }
    state.inlineOnly = state.workers.empty();
}

QString EntryCopier::problem() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->problem;
}
