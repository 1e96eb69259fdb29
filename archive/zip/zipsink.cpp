#include "zipsink.h"

#include "filerange.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

struct ZipSink::State
{
    std::string path;
    mode_t mode = 0644;
    int fd = -1;
    zip_error_t error;
    // libzip hands over a few kilobytes at a time and seeks back to finish
    // each local header; the bytes gather in a buffer that holds the bytes
    // written at [base, base + length), so most writes and seeks never reach
    // the kernel.
    std::vector<char> buffer;
    off_t base = 0; // file offset of buffer[0]
    std::size_t length = 0; // bytes written into the buffer
    std::size_t at = 0; // write position, relative to base; at <= length
    off_t fileEnd = 0; // end of what has been handed to the file
    // A full buffer goes to the kernel on a second thread while the next one
    // fills, so the copy into the page cache overlaps libzip's CRC and
    // copying. One write is in flight at a time, so writes reach the file in
    // the order they were made (a later one may overwrite an earlier one's
    // local header). The thread stays for the whole save: buffers of a
    // megabyte keep the save's memory small, and starting a thread for
    // each would cost more than the writes.
    std::vector<char> spare;
    std::thread writer;
    std::mutex mutex;
    std::condition_variable wake;
    bool inFlight = false; // spare holds a write the writer has not finished
    bool stopping = false;
    bool noWriter = false; // no thread could be started: written here
    std::size_t flightLength = 0;
    off_t flightBase = 0;
    int flightCode = 0; // errno of the last write, or 0

    // A buffer goes to the kernel a megabyte at a time: larger writes cost
    // the kernel more in setting up pages than they save in calls (measured
    // on saves from 256 KiB to 4 MiB).
    static int writeAll(int fd, const char *bytes, std::size_t size, off_t offset)
    {
        constexpr std::size_t piece = std::size_t(1) << 20;
        for (std::size_t done = 0; done < size; done += piece) {
            const int code = FileRange::writeAt(fd, static_cast<std::uint64_t>(offset) + done,
                bytes + done, std::min(piece, size - done));
            if (code != 0)
                return code;
        }
        // The disk starts on these bytes now rather than at the final fsync,
        // while the next buffer fills (about a tenth off a 1 GiB save).
        ::sync_file_range(fd, offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
        return 0;
    }

    bool waitPending()
    {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return !inFlight; });
        if (flightCode != 0) {
            zip_error_set(&error, ZIP_ER_WRITE, flightCode);
            flightCode = 0;
            return false;
        }
        return true;
    }

    void writeLoop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return inFlight || stopping; });
            if (!inFlight)
                return;
            lock.unlock();
            const int code = writeAll(fd, spare.data(), flightLength, flightBase);
            lock.lock();
            flightCode = code;
            inFlight = false;
            wake.notify_all();
        }
    }

    void stopWriter()
    {
        if (!writer.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        writer.join();
    }

    bool flush()
    {
        if (!waitPending())
            return false;
        if (length > 0) {
            buffer.swap(spare);
            if (!writer.joinable() && !noWriter) {
                try {
                    writer = std::thread([this] { writeLoop(); });
                } catch (const std::system_error &) {
                    noWriter = true;
                }
            }
            if (noWriter) {
                const int code = writeAll(fd, spare.data(), length, base);
                if (code != 0) {
                    zip_error_set(&error, ZIP_ER_WRITE, code);
                    return false;
                }
            } else {
                std::lock_guard<std::mutex> lock(mutex);
                flightLength = length;
                flightBase = base;
                inFlight = true;
                wake.notify_all();
            }
        }
        fileEnd = std::max(fileEnd, base + static_cast<off_t>(length));
        base += static_cast<off_t>(at);
        length = 0;
        at = 0;
        return true;
    }

    off_t end() const { return std::max(fileEnd, base + static_cast<off_t>(length)); }

    zip_int64_t fail(int zipCode, int systemCode)
    {
        zip_error_set(&error, zipCode, systemCode);
        return -1;
    }
    void closeFd()
    {
        waitPending();
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

static zip_int64_t sinkCommand(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto *sink = static_cast<ZipSink::State *>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT:
        // A new, empty archive: libzip then starts from nothing.
        return sink->fail(ZIP_ER_READ, ENOENT);
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&sink->error, data, len);
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
        // The caller removed any file of this name; O_EXCL | O_NOFOLLOW make
        // sure nothing that appeared since, a symbolic link included, is
        // followed or reused.
        sink->fd = ::open(
            sink->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (sink->fd < 0)
            return sink->fail(ZIP_ER_OPEN, errno);
        sink->buffer.resize(std::size_t(1) << 20);
        sink->spare.resize(sink->buffer.size());
        sink->base = 0;
        sink->length = 0;
        sink->at = 0;
        sink->fileEnd = 0;
        return 0;
    case ZIP_SOURCE_WRITE: {
        const char *bytes = static_cast<const char *>(data);
        zip_uint64_t done = 0;
        while (done < len) {
            if (sink->at == sink->buffer.size() && !sink->flush())
                return -1;
            const std::size_t room = sink->buffer.size() - sink->at;
            const std::size_t n
                = static_cast<std::size_t>(std::min<zip_uint64_t>(room, len - done));
            std::memcpy(sink->buffer.data() + sink->at, bytes + done, n);
            sink->at += n;
            sink->length = std::max(sink->length, sink->at);
            done += n;
        }
        return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
        auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &sink->error);
        if (!args)
            return -1;
        off_t target = args->offset;
        if (args->whence == SEEK_CUR)
            target += sink->base + static_cast<off_t>(sink->at);
        else if (args->whence == SEEK_END)
            target += sink->end();
        if (target < 0 || target > sink->end())
            return sink->fail(ZIP_ER_SEEK, EINVAL);
        if (target >= sink->base && target <= sink->base + static_cast<off_t>(sink->length)) {
            sink->at = static_cast<std::size_t>(target - sink->base);
            return 0;
        }
        // Outside the buffer: write it out and start it at the target.
        sink->at = sink->length;
        if (!sink->flush())
            return -1;
        sink->base = target;
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
        return sink->base + static_cast<off_t>(sink->at);
    case ZIP_SOURCE_COMMIT_WRITE:
        sink->at = sink->length;
        if (!sink->flush() || !sink->waitPending()) {
            sink->closeFd();
            return -1;
        }
        if (::fchmod(sink->fd, sink->mode) != 0 || ::fsync(sink->fd) != 0) {
            const int code = errno;
            sink->closeFd();
            return sink->fail(ZIP_ER_WRITE, code);
        }
        if (::close(sink->fd) != 0) {
            sink->fd = -1;
            return sink->fail(ZIP_ER_CLOSE, errno);
        }
        sink->fd = -1;
        return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
        sink->closeFd();
        ::unlink(sink->path.c_str());
        return 0;
    case ZIP_SOURCE_REMOVE:
        ::unlink(sink->path.c_str());
        return 0;
    default:
        return sink->fail(ZIP_ER_OPNOTSUPP, 0);
    }
}

ZipSink::ZipSink(const std::string &path, mode_t mode)
    : m_state(std::make_unique<State>())
{
    m_state->path = path;
    m_state->mode = mode;
    zip_error_init(&m_state->error);
}

ZipSink::~ZipSink()
{
    m_state->closeFd();
    m_state->stopWriter();
    zip_error_fini(&m_state->error);
}

zip_source *ZipSink::createSource()
{
    zip_error_t error;
    zip_error_init(&error);
    // libzip's C calls it: no exception may pass through.
    const auto callback
        = [](void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd) -> zip_int64_t {
        try {
            return sinkCommand(userdata, data, len, cmd);
        } catch (...) {
            return static_cast<ZipSink::State *>(userdata)->fail(ZIP_ER_MEMORY, ENOMEM);
        }
    };
    zip_source_t *source = zip_source_function_create(callback, m_state.get(), &error);
    zip_error_fini(&error);
    return source;
}
