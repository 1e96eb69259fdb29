#include "entrycopier.h"

#include "archiveerror.h"
#include "entrycheck.h"
#include "entrydecoder.h"
#include "entrystream.h"
#include "filerange.h"
#include "usablecores.h"
#include "zipdirectory.h"

#include <zip.h>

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

// An item's bytes, as a worker read them ahead.
struct Fetched
{
    EntryDecoder::Bytes bytes;
};

// What a worker reads ahead: a compressed entry whole, decompressed, or a
// piece of a stored one, as it stands in the archive.
struct Item
{
    const ZipEntry *entry = nullptr;
    std::uint64_t dataOffset = 0;
    // Too large to be read ahead by a worker: decompressed as libzip reads it.
    bool streamed = false;
    bool piece = false; // a piece of a stored entry
    std::uint64_t from = 0; // where in the entry's content the item's bytes start
    std::size_t length = 0; // how many
    bool started = false;
    bool done = false;
    Fetched fetched;
    QString error;
};

bool readFully(int fd, char *out, std::size_t size, std::uint64_t offset)
{
    return FileRange::readAt(fd, offset, out, size) == 0;
}

} // namespace

struct EntryCopier::State
{
    int fd = -1;
    std::size_t budget = 0;
    // Stored entries are read ahead a piece at a time, within a budget of
    // their own: they only pass through, and a few pieces ahead keep the
    // writing thread from ever waiting for the disk.
    static constexpr std::size_t pieceSize = std::size_t(1) << 20;
    static constexpr std::size_t pieceBudget = 4 * pieceSize;
    std::vector<Item> items; // in the order libzip reads them
    std::vector<std::size_t> firstItem; // of each entry to copy
    unsigned threads = 1;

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
    std::size_t piecesInFlight = 0; // bytes of stored pieces so
    // Pieces' buffers come back here to be used again: fresh ones, a
    // megabyte each, cost page faults, and freed on other threads than
    // they were taken on they scatter over the allocator's arenas.
    std::vector<std::unique_ptr<char[]>> spareBuffers;
    bool stopping = false;
    bool inlineOnly = false; // no worker could be started
    QString problem;
    QString displayPath;
    std::vector<std::thread> workers;

    // What an item read ahead holds in memory: its buffers, sized to what
    // they hold, and the bookkeeping beside them (a block CRC, the
    // allocator's own), so that a million tiny entries count for what they
    // take and not for nothing.
    static constexpr std::size_t itemOverhead = 256;
    static std::size_t cost(const Item &item)
    {
        if (item.piece)
            return item.length + itemOverhead;
        return static_cast<std::size_t>(item.entry->size + item.entry->compressedSize)
            + itemOverhead;
    }
    std::size_t &flight(const Item &item) { return item.piece ? piecesInFlight : inFlight; }
    std::size_t limit(const Item &item) const { return item.piece ? pieceBudget : budget; }

    void setProblem(const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (problem.isEmpty())
            problem = text;
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            std::size_t next = nextToStart;
            while (next < items.size() && (items[next].streamed || items[next].started))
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
            used += cost(item);
            // What was freed may hold another item: the next waiter sees.
            if (budgetWaiters > 0)
                budgetFreed.notify_one();
            lock.unlock();
            fetch(item);
            lock.lock();
            item.done = true;
            if (awaited == next)
                itemDone.notify_one();
        }
    }

    void fetch(Item &item)
    {
        const ZipEntry &entry = *item.entry;
        try {
            if (item.piece) {
                item.fetched.bytes.size = item.length;
                // Whole pieces take a buffer used again; the last piece of
                // an entry, and a small entry, one of their own size.
                if (item.length == pieceSize) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!spareBuffers.empty()) {
                        item.fetched.bytes.data = std::move(spareBuffers.back());
                        spareBuffers.pop_back();
                    }
                }
                if (!item.fetched.bytes.data)
                    item.fetched.bytes.data.reset(new char[item.length ? item.length : 1]);
                if (!readFully(fd, item.fetched.bytes.data.get(), item.length,
                        item.dataOffset + item.from))
                    throw EntryDecoder::Error(QStringLiteral("it cannot be read"));
            } else {
                std::unique_ptr<char[]> raw(
                    new char[entry.compressedSize ? entry.compressedSize : 1]);
                if (!readFully(fd, raw.get(), entry.compressedSize, item.dataOffset))
                    throw EntryDecoder::Error(QStringLiteral("it cannot be read"));
                item.fetched.bytes = EntryDecoder::decode(
                    entry.method, raw.get(), entry.compressedSize, entry.size);
            }
        } catch (const EntryDecoder::Error &error) {
            item.error = QStringLiteral("entry \"%1\": %2")
                             .arg(ZipDirectory::displayName(entry), error.text());
        } catch (const std::bad_alloc &) {
            item.error = QStringLiteral("entry \"%1\": there is not enough memory to copy it")
                             .arg(ZipDirectory::displayName(entry));
        }
    }

    // Waits for item i's bytes; false with the problem noted on failure.
    // Without workers the item is read here.
    bool take(std::size_t i, Fetched *into)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (inlineOnly && !items[i].started) {
            items[i].started = true;
            flight(items[i]) += cost(items[i]);
            lock.unlock();
            fetch(items[i]);
            lock.lock();
            items[i].done = true;
        }
        awaited = i;
        itemDone.wait(lock, [&] { return items[i].done; });
        awaited = nobody;
        if (!items[i].error.isEmpty()) {
            if (problem.isEmpty())
                problem = items[i].error;
            return false;
        }
        *into = std::move(items[i].fetched);
        return true;
    }

    // spare: the item's buffer, when it is to be used again.
    void release(std::size_t i, std::unique_ptr<char[]> spare = nullptr)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (spare && items[i].piece && items[i].length == pieceSize)
            spareBuffers.push_back(std::move(spare));
        std::size_t &used = flight(items[i]);
        used -= cost(items[i]);
        // Workers are woken once half the budget is free, not at every item:
        // each then starts as many as fit. (When the writing thread waits for
        // an item not started, everything before it has been released, so
        // this wakes them.)
        if (budgetWaiters > 0 && used <= limit(items[i]) / 2)
            budgetFreed.notify_one();
    }
};

namespace {

struct Source
{
    std::shared_ptr<EntryCopier::State> state;
    std::size_t first = 0; // the entry's first item
    std::unique_ptr<EntryStream> stream; // a streamed entry's decoder
    // The item being read of an entry read ahead, and its bytes.
    static constexpr std::size_t none = ~std::size_t(0);
    std::size_t held = none;
    Fetched current;
    std::uint64_t position = 0;
    bool open = false;
    zip_error_t error;

    void releaseHeld()
    {
        if (held == none)
            return;
        std::unique_ptr<char[]> buffer = std::move(current.bytes.data);
        current = Fetched();
        state->release(held, std::move(buffer));
        held = none;
    }
    // Holds the item whose bytes hold the entry's content at position.
    bool hold(std::size_t i)
    {
        releaseHeld();
        if (!state->take(i, &current))
            return false;
        held = i;
        return true;
    }
};

zip_int64_t sourceCommand(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto *source = static_cast<Source *>(userdata);
    EntryCopier::State &state = *source->state;
    const Item &first = state.items[source->first];
    const ZipEntry &entry = *first.entry;
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        source->position = 0;
        if (first.streamed) {
            try {
                source->stream = std::make_unique<EntryStream>(state.fd, first.dataOffset, entry);
            } catch (const EntryDecoder::Error &error) {
                state.setProblem(QStringLiteral("entry \"%1\": %2")
                                     .arg(ZipDirectory::displayName(entry), error.text()));
                zip_error_set(&source->error, ZIP_ER_READ, 0);
                return -1;
            } catch (const std::bad_alloc &) {
                state.setProblem(
                    QStringLiteral("entry \"%1\": there is not enough memory to copy it")
                        .arg(ZipDirectory::displayName(entry)));
                zip_error_set(&source->error, ZIP_ER_MEMORY, 0);
                return -1;
            }
        } else if (!source->hold(source->first)) {
            zip_error_set(&source->error, ZIP_ER_READ, 0);
            return -1;
        }
        source->open = true;
        return 0;
    case ZIP_SOURCE_READ: {
        const std::uint64_t left = entry.size - source->position;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
        char *out = static_cast<char *>(data);
        if (first.streamed) {
            try {
                const std::size_t got = source->stream->read(out, n);
                if (got != n)
                    throw EntryDecoder::Error(QStringLiteral("it cannot be read"));
            } catch (const EntryDecoder::Error &error) {
                state.setProblem(QStringLiteral("entry \"%1\": %2")
                                     .arg(ZipDirectory::displayName(entry), error.text()));
                zip_error_set(&source->error, ZIP_ER_READ, 0);
                return -1;
            }
            source->position += n;
            return static_cast<zip_int64_t>(n);
        }
        std::size_t done = 0;
        while (done < n) {
            const std::uint64_t at = source->position + done;
            // The pieces of an entry follow each other in the items.
            if (at >= state.items[source->held].from + state.items[source->held].length
                && !source->hold(source->held + 1)) {
                zip_error_set(&source->error, ZIP_ER_READ, 0);
                return -1;
            }
            const Item &item = state.items[source->held];
            const std::size_t offset = static_cast<std::size_t>(at - item.from);
            const std::size_t m = std::min(n - done, item.length - offset);
            std::memcpy(out + done, source->current.bytes.data.get() + offset, m);
            done += m;
        }
        source->position += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        source->stream.reset();
        source->releaseHeld();
        source->open = false;
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &source->error);
        if (!st)
            return -1;
        zip_stat_init(st);
        st->size = entry.size;
        st->comp_size = entry.size;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD
            | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
        source->releaseHeld();
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// libzip's C calls this: no exception may pass through it.
zip_int64_t sourceCallback(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto *source = static_cast<Source *>(userdata);
    try {
        return sourceCommand(userdata, data, len, cmd);
    } catch (...) {
        try {
            source->state->setProblem(QStringLiteral("there is not enough memory to copy it"));
        } catch (...) {
        }
        zip_error_set(&source->error, ZIP_ER_MEMORY, 0);
        return -1;
    }
}

} // namespace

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
    state.items.reserve(toCopy.size());
    state.firstItem.reserve(toCopy.size());
    for (const std::size_t index : toCopy) {
        const ZipEntry &entry = directory.entries().at(index);
        const QString problem = EntryCheck::problem(entry);
        if (!problem.isEmpty())
            throw ArchiveError(displayPath, problem + QStringLiteral("; nothing was written"));
        Item item;
        item.entry = &entry;
        item.dataOffset = directory.dataOffset(fd, entry, displayPath);
        state.firstItem.push_back(state.items.size());
        if (entry.method == 0) {
            // Its pieces, one at least (checked to lie within the file).
            std::uint64_t from = 0;
            do {
                Item piece;
                piece.entry = &entry;
                piece.dataOffset = item.dataOffset;
                piece.piece = true;
                piece.from = from;
                piece.length = static_cast<std::size_t>(
                    std::min<std::uint64_t>(State::pieceSize, entry.size - from));
                from += piece.length;
                state.items.push_back(std::move(piece));
            } while (from < entry.size);
            continue;
        }
        item.length = static_cast<std::size_t>(entry.size);
        // Entries larger than the budget would be decompressed whole in
        // memory; they are streamed instead, so that a save's memory stays
        // bounded whatever the entries declare.
        item.streamed = State::cost(item) > state.budget;
        state.items.push_back(std::move(item));
    }
}

void EntryCopier::probe() const
{
    const State &state = *m_state;
    for (const Item &item : state.items) {
        if (!item.streamed || item.entry->size == 0)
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

zip_source *EntryCopier::createSource(std::size_t n)
{
    auto *source = new Source;
    source->state = m_state;
    source->first = m_state->firstItem.at(n);
    zip_error_init(&source->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *result = zip_source_function_create(sourceCallback, source, &error);
    zip_error_fini(&error);
    if (!result) {
        zip_error_fini(&source->error);
        delete source;
    }
    return result;
}

void EntryCopier::start()
{
    State &state = *m_state;
    const bool any = std::any_of(
        state.items.begin(), state.items.end(), [](const Item &item) { return !item.streamed; });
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
