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

struct Item
{
    const ZipEntry *entry = nullptr;
    std::uint64_t dataOffset = 0;
    bool prefetched = false; // decompressed ahead by a worker
    bool streamed = false; // too large for that: decompressed as libzip reads it
    bool started = false;
    bool done = false;
    EntryDecoder::Bytes bytes;
    // The CRC of each crcBlockSize bytes of a prefetched entry, computed by
    // the worker while they are in its cache: libzip's CRC on the writing
    // thread then only combines them (see EntryDecoder::knowCrc).
    std::vector<std::uint32_t> blockCrcs;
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
    std::vector<Item> items; // in the order sources are made
    unsigned threads = 1;
    static constexpr std::size_t readBufferSize = std::size_t(1) << 20;
    std::unique_ptr<char[]> readBuffer { new char[readBufferSize] };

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
    std::size_t nextToStart = 0; // items before it are started or not prefetched
    std::size_t inFlight = 0; // bytes decompressed ahead and not yet released
    bool stopping = false;
    bool inlineOnly = false; // no worker could be started
    QString problem;
    std::vector<std::thread> workers;

    static std::size_t cost(const Item &item)
    {
        return static_cast<std::size_t>(item.entry->size + item.entry->compressedSize);
    }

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
            while (next < items.size() && (!items[next].prefetched || items[next].started))
                ++next;
            nextToStart = next;
            if (stopping || next == items.size())
                return;
            Item &item = items[next];
            // The budget holds unless nothing is in flight: an entry larger
            // than the budget is then decompressed alone.
            if (inFlight > 0 && inFlight + cost(item) > budget) {
                ++budgetWaiters;
                budgetFreed.wait(lock);
                --budgetWaiters;
                continue;
            }
            item.started = true;
            inFlight += cost(item);
            // What was freed may hold another entry: the next waiter sees.
            if (budgetWaiters > 0)
                budgetFreed.notify_one();
            lock.unlock();
            decompress(item);
            lock.lock();
            item.done = true;
            if (awaited == next)
                itemDone.notify_one();
        }
    }

    void decompress(Item &item)
    {
        const ZipEntry &entry = *item.entry;
        try {
            std::unique_ptr<char[]> raw(new char[entry.compressedSize ? entry.compressedSize : 1]);
            if (!readFully(fd, raw.get(), entry.compressedSize, item.dataOffset))
                throw EntryDecoder::Error(QStringLiteral("it cannot be read"));
            item.bytes
                = EntryDecoder::decode(entry.method, raw.get(), entry.compressedSize, entry.size);
            raw.reset();
            constexpr std::size_t block = EntryDecoder::crcBlockSize;
            item.blockCrcs.resize((item.bytes.size + block - 1) / block);
            for (std::size_t b = 0; b < item.blockCrcs.size(); ++b) {
                const std::size_t at = b * block;
                item.blockCrcs[b] = EntryDecoder::crc32(
                    item.bytes.data.get() + at, std::min(block, item.bytes.size - at));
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
    // Without workers the item is decompressed here.
    bool take(std::size_t i, EntryDecoder::Bytes *bytes, std::vector<std::uint32_t> *blockCrcs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (inlineOnly && !items[i].started) {
            items[i].started = true;
            inFlight += cost(items[i]);
            lock.unlock();
            decompress(items[i]);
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
        *bytes = std::move(items[i].bytes);
        *blockCrcs = std::move(items[i].blockCrcs);
        return true;
    }

    void release(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        inFlight -= cost(items[i]);
        // Workers are woken once half the budget is free, not at every entry:
        // each then starts as many as fit. (When the writing thread waits for
        // an entry not started, everything before it has been released, so
        // this wakes them.)
        if (budgetWaiters > 0 && inFlight <= budget / 2)
            budgetFreed.notify_one();
    }
};

namespace {

struct Source
{
    std::shared_ptr<EntryCopier::State> state;
    std::size_t item = 0;
    EntryDecoder::Bytes bytes; // a prefetched entry's content
    std::vector<std::uint32_t> blockCrcs; // and its blocks' CRCs
    std::unique_ptr<EntryStream> stream; // a streamed one's decoder
    char *buffer = nullptr; // a stored entry's read buffer: the copier's
    std::size_t bufferSize = 0;
    std::uint64_t bufferStart = 0;
    std::size_t bufferLength = 0;
    std::uint64_t position = 0;
    bool open = false;
    zip_error_t error;
};

zip_int64_t sourceCallback(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto *source = static_cast<Source *>(userdata);
    EntryCopier::State &state = *source->state;
    const Item &item = state.items[source->item];
    const ZipEntry &entry = *item.entry;
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        source->position = 0;
        if (item.streamed) {
            try {
                source->stream = std::make_unique<EntryStream>(state.fd, item.dataOffset, entry);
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
        } else if (item.prefetched) {
            if (!state.take(source->item, &source->bytes, &source->blockCrcs)) {
                zip_error_set(&source->error, ZIP_ER_READ, 0);
                return -1;
            }
        } else {
            // One buffer serves every stored entry: libzip opens them one at
            // a time.
            source->buffer = state.readBuffer.get();
            source->bufferSize = EntryCopier::State::readBufferSize;
            source->bufferLength = 0;
        }
        source->open = true;
        return 0;
    case ZIP_SOURCE_READ: {
        const std::uint64_t left = entry.size - source->position;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
        char *out = static_cast<char *>(data);
        if (item.streamed) {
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
        } else if (item.prefetched) {
            std::memcpy(out, source->bytes.data.get() + source->position, n);
            // libzip reads a block at a time and computes the CRC of what it
            // read straight away.
            constexpr std::size_t block = EntryDecoder::crcBlockSize;
            if (source->position % block == 0
                && n == std::min<std::uint64_t>(block, entry.size - source->position))
                EntryDecoder::knowCrc(out, n, source->blockCrcs[source->position / block]);
        } else {
            std::size_t done = 0;
            while (done < n) {
                const std::uint64_t at = source->position + done;
                if (at < source->bufferStart || at >= source->bufferStart + source->bufferLength) {
                    const std::size_t chunk = static_cast<std::size_t>(
                        std::min<std::uint64_t>(source->bufferSize, entry.size - at));
                    if (!readFully(state.fd, source->buffer, chunk, item.dataOffset + at)) {
                        state.setProblem(QStringLiteral("entry \"%1\": it cannot be read")
                                             .arg(ZipDirectory::displayName(entry)));
                        zip_error_set(&source->error, ZIP_ER_READ, errno);
                        return -1;
                    }
                    source->bufferStart = at;
                    source->bufferLength = chunk;
                }
                const std::size_t offset = static_cast<std::size_t>(at - source->bufferStart);
                const std::size_t m = std::min(n - done, source->bufferLength - offset);
                std::memcpy(out + done, source->buffer + offset, m);
                done += m;
            }
        }
        source->position += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        source->stream.reset();
        if (source->open && item.prefetched) {
            source->bytes = EntryDecoder::Bytes();
            source->blockCrcs = std::vector<std::uint32_t>();
            state.release(source->item);
        }
        source->buffer = nullptr;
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
        if (source->open && item.prefetched)
            state.release(source->item);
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

} // namespace

EntryCopier::EntryCopier(int fd, const ZipDirectory &directory, const QString &displayPath,
    const std::vector<std::size_t> &toCopy, std::size_t budgetBytes, unsigned threads)
    : m_state(std::make_shared<State>())
{
    State &state = *m_state;
    state.fd = fd;
    state.budget = budgetBytes;
    const unsigned cores = UsableCores::count();
    state.threads = threads ? threads : std::min(cores, 8u);
    state.items.reserve(toCopy.size());
    for (const std::size_t index : toCopy) {
        const ZipEntry &entry = directory.entries().at(index);
        const QString problem = EntryCheck::problem(entry);
        if (!problem.isEmpty())
            throw ArchiveError(displayPath, problem + QStringLiteral("; nothing was written"));
        Item item;
        item.entry = &entry;
        item.dataOffset = directory.dataOffset(fd, entry, displayPath);
        // Entries larger than the budget would be decompressed whole in
        // memory; they are streamed instead, so that a save's memory stays
        // bounded whatever the entries declare.
        item.streamed = entry.method != 0 && State::cost(item) > state.budget;
        item.prefetched = entry.method != 0 && !item.streamed;
        state.items.push_back(std::move(item));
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
    source->item = n;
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
        state.items.begin(), state.items.end(), [](const Item &item) { return item.prefetched; });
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
