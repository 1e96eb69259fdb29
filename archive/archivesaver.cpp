#include "archivesaver.h"

#include "archiveerror.h"

#include <zip.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

std::function<int(const char *, const char *)> ArchiveSaver::renameHook;
std::function<std::int64_t(const std::string &)> ArchiveSaver::freeSpaceHook;

namespace {

const char infoName[] = "pcbj.info";

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QString zipError(zip_error_t *error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

struct ZipDiscard
{
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// The write side of the new archive: a libzip source that writes to the
// temporary file itself, so that the file is synced before libzip reports
// the archive as complete, and so that no file of another name is created.
struct Sink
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
    // local header).
    std::vector<char> spare;
    std::future<int> pending; // errno of the write in flight, or 0

    static int writeAll(int fd, const char *bytes, std::size_t size, off_t offset)
    {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n
                = ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += static_cast<std::size_t>(n);
        }
        return 0;
    }

    bool waitPending()
    {
        if (!pending.valid())
            return true;
        const int code = pending.get();
        if (code != 0) {
            zip_error_set(&error, ZIP_ER_WRITE, code);
            return false;
        }
        return true;
    }

    bool flush()
    {
        if (!waitPending())
            return false;
        if (length > 0) {
            buffer.swap(spare);
            pending = std::async(std::launch::async, writeAll, fd, spare.data(), length, base);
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
        if (pending.valid())
            pending.wait();
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

zip_int64_t sinkCallback(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto *sink = static_cast<Sink *>(userdata);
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
        sink->buffer.resize(std::size_t(4) << 20);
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

void syncDirectory(const std::string &directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::int64_t freeSpace(const std::string &directory)
{
    if (ArchiveSaver::freeSpaceHook)
        return ArchiveSaver::freeSpaceHook(directory);
    struct statvfs info;
    if (::statvfs(directory.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

bool isAscii(const std::string &text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// How the name of source entry index is written: its raw bytes, marked as
// UTF-8 exactly when the source marked it so (or gave it in the Unicode path
// field), so a reader decodes the written name as it decoded the original.
// Unmarked names go with ZIP_FL_ENC_GUESS, which writes their bytes raw and
// unmarked; libzip refuses ZIP_FL_ENC_CP437 for bytes that happen to be
// valid UTF-8.
zip_flags_t nameEncoding(zip_t *source, zip_uint64_t index, const std::string &raw)
{
    if (isAscii(raw))
        return ZIP_FL_ENC_GUESS;
    const char *strict = zip_get_name(source, index, ZIP_FL_ENC_STRICT);
    return (strict && raw == strict) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS;
}

// The read side of a save: the source archive through a large buffer of our
// own. libzip's own file source reads a few kilobytes per system call.
struct BufferedFile
{
    int fd = -1;
    zip_uint64_t size = 0;
    time_t mtime = 0;
    zip_uint64_t position = 0;
    std::vector<char> buffer;
    zip_uint64_t bufferStart = 0;
    zip_uint64_t bufferLength = 0;
    zip_error_t error;
};

zip_int64_t bufferedCallback(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto *file = static_cast<BufferedFile *>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    case ZIP_SOURCE_OPEN:
        file->position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        char *out = static_cast<char *>(data);
        zip_uint64_t done = 0;
        while (done < len && file->position < file->size) {
            if (file->position < file->bufferStart
                || file->position >= file->bufferStart + file->bufferLength) {
                ssize_t n;
                do
                    n = ::pread(file->fd, file->buffer.data(), file->buffer.size(),
                        static_cast<off_t>(file->position));
                while (n < 0 && errno == EINTR);
                if (n < 0) {
                    zip_error_set(&file->error, ZIP_ER_READ, errno);
                    return -1;
                }
                if (n == 0)
                    break;
                file->bufferStart = file->position;
                file->bufferLength = static_cast<zip_uint64_t>(n);
            }
            const zip_uint64_t offset = file->position - file->bufferStart;
            const zip_uint64_t n = std::min(len - done, file->bufferLength - offset);
            std::memcpy(out + done, file->buffer.data() + offset, n);
            done += n;
            file->position += n;
        }
        return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &file->error);
        if (!st)
            return -1;
        zip_stat_init(st);
        st->size = file->size;
        st->mtime = file->mtime;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
    }
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t offset
            = zip_source_seek_compute_offset(file->position, file->size, data, len, &file->error);
        if (offset < 0)
            return -1;
        file->position = static_cast<zip_uint64_t>(offset);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(file->position);
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&file->error, data, len);
    case ZIP_SOURCE_FREE:
        if (file->fd >= 0)
            ::close(file->fd);
        zip_error_fini(&file->error);
        delete file;
        return 0;
    default:
        zip_error_set(&file->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

ZipHandle openSource(const QString &path)
{
    const auto fail = [&](const QString &text) -> ZipHandle {
        throw ArchiveError(path, QStringLiteral("cannot be read again for saving: %1").arg(text));
    };
    auto *file = new BufferedFile;
    zip_error_init(&file->error);
    file->fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
        const int code = errno;
        if (file->fd >= 0)
            ::close(file->fd);
        delete file;
        return fail(systemError(code));
    }
    file->size = static_cast<zip_uint64_t>(st.st_size);
    file->mtime = st.st_mtime;
    file->buffer.resize(std::size_t(1) << 20);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(bufferedCallback, file, &error);
    if (!source) {
        ::close(file->fd);
        delete file;
        const QString text = zipError(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source); // frees file through ZIP_SOURCE_FREE
        const QString text = zipError(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    zip_error_fini(&error);
    return ZipHandle(archive);
}

// A stored entry copied without libzip's read-side CRC check. libzip checks
// the CRC of an entry read whole and computes it again while writing stored
// data, so a plain copy pays for two CRC passes over every image. This
// source reads the entry as two ranges (all but the last byte, then the last
// byte), which libzip passes through unchecked; the CRC libzip computes while
// writing is compared with the original one once the new archive is written
// (see checkCopiedCrcs), so a damaged entry still fails the save.
struct SplitEntry
{
    zip_source_t *parts[2] = { nullptr, nullptr };
    int current = 0;
    zip_uint64_t size = 0;
    zip_error_t error;
};

zip_int64_t splitCallback(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto *entry = static_cast<SplitEntry *>(userdata);
    const auto failFrom = [&](zip_source_t *part) -> zip_int64_t {
        zip_error_set(&entry->error, zip_error_code_zip(zip_source_error(part)),
            zip_error_code_system(zip_source_error(part)));
        return -1;
    };
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        entry->current = 0;
        if (zip_source_open(entry->parts[0]) != 0)
            return failFrom(entry->parts[0]);
        if (zip_source_open(entry->parts[1]) != 0) {
            zip_source_close(entry->parts[0]);
            return failFrom(entry->parts[1]);
        }
        return 0;
    case ZIP_SOURCE_READ:
        while (entry->current < 2) {
            zip_source_t *part = entry->parts[entry->current];
            const zip_int64_t n = zip_source_read(part, data, len);
            if (n < 0)
                return failFrom(part);
            if (n > 0)
                return n;
            ++entry->current;
        }
        return 0;
    case ZIP_SOURCE_CLOSE:
        zip_source_close(entry->parts[0]);
        zip_source_close(entry->parts[1]);
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &entry->error);
        if (!st)
            return -1;
        zip_stat_init(st);
        st->size = entry->size;
        st->comp_size = entry->size;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD
            | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&entry->error, data, len);
    case ZIP_SOURCE_FREE:
        zip_source_free(entry->parts[0]);
        zip_source_free(entry->parts[1]);
        zip_error_fini(&entry->error);
        delete entry;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&entry->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The source for entry index of source to be added to out: stored entries of
// two bytes or more are split as above, everything else is a plain copy
// (decompressed and CRC-checked by libzip). Sets *crcToCheck to the recorded
// CRC when checking it is left to checkCopiedCrcs.
zip_source_t *entrySource(
    zip_t *out, zip_t *source, zip_uint64_t index, std::optional<zip_uint32_t> *crcToCheck)
{
    crcToCheck->reset();
    zip_stat_t st;
    zip_stat_init(&st);
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
    if (zip_stat_index(source, index, 0, &st) != 0 || (st.valid & needed) != needed
        || st.comp_method != ZIP_CM_STORE
        || ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        || st.size < 2 || st.size > static_cast<zip_uint64_t>(INT64_MAX))
        return zip_source_zip(out, source, index, 0, 0, -1);
    auto *entry = new SplitEntry;
    zip_error_init(&entry->error);
    entry->size = st.size;
    entry->parts[0]
        = zip_source_zip(out, source, index, 0, 0, static_cast<zip_int64_t>(st.size - 1));
    entry->parts[1]
        = entry->parts[0] ? zip_source_zip(out, source, index, 0, st.size - 1, 1) : nullptr;
    zip_source_t *result = nullptr;
    if (entry->parts[1]) {
        zip_error_t error;
        zip_error_init(&error);
        result = zip_source_function_create(splitCallback, entry, &error);
        zip_error_fini(&error);
    }
    if (!result) {
        zip_source_free(entry->parts[0]);
        zip_source_free(entry->parts[1]);
        zip_error_fini(&entry->error);
        delete entry;
        return nullptr;
    }
    *crcToCheck = st.crc;
    return result;
}

struct CopiedEntry
{
    zip_uint64_t index; // in the new archive
    zip_uint32_t crc; // recorded in the old one
    QString name;
};

// Compares the CRCs libzip computed while writing the split entries with the
// ones the old archive records; returns the first entry that differs.
QString checkCopiedCrcs(const std::string &temp, const std::vector<CopiedEntry> &copied)
{
    if (copied.empty())
        return QString();
    int code = 0;
    zip_t *written = zip_open(temp.c_str(), ZIP_RDONLY, &code);
    if (!written) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString text
            = QStringLiteral("the new archive cannot be read back: %1").arg(zipError(&error));
        zip_error_fini(&error);
        return text;
    }
    QString problem;
    for (const CopiedEntry &entry : copied) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(written, entry.index, 0, &st) != 0 || !(st.valid & ZIP_STAT_CRC)
            || st.crc != entry.crc) {
            problem
                = QStringLiteral("entry \"%1\": CRC error (the entry is damaged)").arg(entry.name);
            break;
        }
    }
    zip_discard(written);
    return problem;
}

struct ProgressState
{
    const ArchiveSaver::Progress *progress;
    std::int64_t total;
};

void progressCallback(zip_t *, double fraction, void *userdata)
{
    auto *state = static_cast<ProgressState *>(userdata);
    if (state->progress && *state->progress)
        (*state->progress)(
            static_cast<std::int64_t>(fraction * static_cast<double>(state->total)), state->total);
}

// Replaces target by the complete file at temp where the platform refuses
// to rename onto an existing file: the content is copied over the target and
// synced, and only then is the temporary file deleted, so a complete copy of
// the new archive exists at every moment.
void copyOver(const QString &displayPath, const std::string &temp, const std::string &target)
{
    const int in = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = in < 0 ? -1 : ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    int code = errno;
    if (in < 0 || out < 0) {
        // Nothing was written to the archive: the new one goes.
        if (in >= 0)
            ::close(in);
        ::unlink(temp.c_str());
        throw ArchiveError(displayPath,
            QStringLiteral("was not changed; the new archive could not replace it: %1")
                .arg(systemError(code)));
    }
    bool ok = true;
    off_t total = 0;
    std::vector<char> buffer(1 << 20);
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            code = errno;
            ok = errno == EINTR;
            continue;
        }
        ssize_t done = 0;
        while (ok && done < n) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                code = errno;
                ok = errno == EINTR;
                continue;
            }
            done += w;
        }
        total += n;
    }
    if (ok && (::ftruncate(out, total) != 0 || ::fsync(out) != 0)) {
        code = errno;
        ok = false;
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    if (!ok)
        throw ArchiveError(displayPath,
            QStringLiteral("could not be replaced (%1); the complete new archive "
                           "was kept as %2")
                .arg(systemError(code), QString::fromStdString(temp)));
    ::unlink(temp.c_str());
}

} // namespace

std::int64_t ArchiveSaver::estimatedSize(const QString &path, std::size_t infoSize)
{
    ZipHandle source = openSource(path);
    const zip_int64_t count = zip_get_num_entries(source.get(), 0);
    std::int64_t total = 22 + 56 + 20 + 2 * 200 + static_cast<std::int64_t>(infoSize);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(source.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
            continue;
        // Local header, central header, names, ZIP64 and descriptor room.
        total += 200 + 2 * static_cast<std::int64_t>(std::strlen(st.name));
        if (std::strcmp(st.name, infoName) != 0 && (st.valid & ZIP_STAT_SIZE))
            total += static_cast<std::int64_t>(st.size);
    }
    return total;
}

void ArchiveSaver::save(const QString &path, const std::string &infoText, const Progress &progress)
{
    // Write through a symbolic link to the archive it names, so the link stays.
    const QFileInfo info(path);
    const QString realPath = info.isSymLink() ? info.canonicalFilePath() : info.absoluteFilePath();
    const std::string target = QFile::encodeName(realPath).toStdString();
    const std::string temp = target + ".temp";
    const std::string directory
        = QFile::encodeName(QFileInfo(realPath).absolutePath()).toStdString();

    struct stat targetStat;
    if (::stat(target.c_str(), &targetStat) != 0)
        throw ArchiveError(path, QStringLiteral("cannot be saved: %1").arg(systemError(errno)));

    ZipHandle source = openSource(path);
    const zip_int64_t count = zip_get_num_entries(source.get(), 0);

    const std::int64_t needed = estimatedSize(path, infoText.size());
    const std::int64_t available = freeSpace(directory);
    if (available >= 0 && available < needed)
        throw ArchiveError(path,
            QStringLiteral("cannot be saved: the disk needs %1 MB free for the new archive "
                           "but has only %2 MB")
                .arg(QString::number((needed + (1 << 20) - 1) >> 20),
                    QString::number(available >> 20)));

    // A leftover temporary file (or a link of that name) is removed, never
    // followed.
    struct stat tempStat;
    if (::lstat(temp.c_str(), &tempStat) == 0) {
        if (S_ISDIR(tempStat.st_mode) || ::unlink(temp.c_str()) != 0)
            throw ArchiveError(path,
                QStringLiteral("cannot be saved: %1 is in the way and cannot "
                               "be removed")
                    .arg(QString::fromStdString(temp)));
    }

    Sink sink;
    sink.path = temp;
    sink.mode = targetStat.st_mode & 07777;
    zip_error_init(&sink.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *sinkSource = zip_source_function_create(sinkCallback, &sink, &error);
    if (!sinkSource) {
        const QString text = zipError(&error);
        zip_error_fini(&error);
        throw ArchiveError(path, QStringLiteral("cannot be saved: %1").arg(text));
    }
    zip_t *rawOut = zip_open_from_source(sinkSource, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!rawOut) {
        zip_source_free(sinkSource);
        const QString text = zipError(&error);
        zip_error_fini(&error);
        throw ArchiveError(path, QStringLiteral("cannot be saved: %1").arg(text));
    }
    zip_error_fini(&error);
    ZipHandle out(rawOut);

    const auto failAdding = [&](const QString &what) {
        out.reset();
        ::unlink(temp.c_str());
        throw ArchiveError(path, QStringLiteral("cannot be saved: %1").arg(what));
    };

    const time_t now = std::time(nullptr);
    std::vector<CopiedEntry> copied;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char *rawName = zip_get_name(source.get(), index, ZIP_FL_ENC_RAW);
        if (!rawName)
            failAdding(zipError(zip_get_error(source.get())));
        const std::string name = rawName;
        if (name == infoName)
            continue;
        const zip_flags_t encoding = nameEncoding(source.get(), index, name);
        zip_int64_t added;
        zip_uint32_t attributes;
        if (!name.empty() && name.back() == '/') {
            added = zip_dir_add(out.get(), name.c_str(), encoding);
            attributes = (040755u << 16) | 0x10u;
        } else {
            std::optional<zip_uint32_t> crcToCheck;
            zip_source_t *data = entrySource(out.get(), source.get(), index, &crcToCheck);
            if (!data)
                failAdding(QStringLiteral("entry \"%1\": %2")
                               .arg(QString::fromUtf8(zip_get_name(source.get(), index, 0)),
                                   zipError(zip_get_error(out.get()))));
            added = zip_file_add(out.get(), name.c_str(), data, encoding);
            if (added < 0)
                zip_source_free(data);
            else if (crcToCheck)
                copied.push_back({ static_cast<zip_uint64_t>(added), *crcToCheck,
                    QString::fromUtf8(zip_get_name(source.get(), index, 0)) });
            attributes = 0100644u << 16;
        }
        if (added < 0
            || zip_set_file_compression(
                   out.get(), static_cast<zip_uint64_t>(added), ZIP_CM_STORE, 0)
                != 0
            || zip_file_set_mtime(out.get(), static_cast<zip_uint64_t>(added), now, 0) != 0
            || zip_file_set_external_attributes(
                   out.get(), static_cast<zip_uint64_t>(added), 0, ZIP_OPSYS_UNIX, attributes)
                != 0)
            failAdding(QStringLiteral("entry \"%1\": %2")
                           .arg(QString::fromUtf8(zip_get_name(source.get(), index, 0)),
                               zipError(zip_get_error(out.get()))));
    }

    zip_source_t *infoSource = zip_source_buffer(out.get(), infoText.data(), infoText.size(), 0);
    const zip_int64_t infoIndex
        = infoSource ? zip_file_add(out.get(), infoName, infoSource, ZIP_FL_ENC_GUESS) : -1;
    if (infoSource && infoIndex < 0)
        zip_source_free(infoSource);
    if (infoIndex < 0
        || zip_set_file_compression(
               out.get(), static_cast<zip_uint64_t>(infoIndex), ZIP_CM_STORE, 0)
            != 0
        || zip_file_set_mtime(out.get(), static_cast<zip_uint64_t>(infoIndex), now, 0) != 0
        || zip_file_set_external_attributes(
               out.get(), static_cast<zip_uint64_t>(infoIndex), 0, ZIP_OPSYS_UNIX, 0100644u << 16)
            != 0)
        failAdding(
            QStringLiteral("entry \"pcbj.info\": %1").arg(zipError(zip_get_error(out.get()))));

    ProgressState state { &progress, needed };
    if (progress)
        zip_register_progress_callback_with_state(
            out.get(), 0.001, progressCallback, nullptr, &state);

    // Writes, syncs and closes the temporary file through the sink.
    if (zip_close(out.get()) != 0) {
        const QString text = zipError(zip_get_error(out.get()));
        out.reset();
        ::unlink(temp.c_str());
        throw ArchiveError(
            path, QStringLiteral("was not changed; writing the new archive failed: %1").arg(text));
    }
    out.release(); // zip_close freed it
    source.reset();
    const QString damaged = checkCopiedCrcs(temp, copied);
    if (!damaged.isEmpty()) {
        ::unlink(temp.c_str());
        throw ArchiveError(path,
            QStringLiteral("was not changed; writing the new archive failed: %1").arg(damaged));
    }

    // Keep the owner where we may (a save by another user than the owner).
    if (::chown(temp.c_str(), targetStat.st_uid, targetStat.st_gid) != 0) {
        // Not ours to change: the file keeps the saving user as owner.
    }

    // Replacing the archive frees the old one's blocks, which on a large job
    // takes the file system tens of milliseconds inside rename(). An open
    // descriptor keeps the old file alive past the rename; it is closed, and
    // the blocks freed, on a thread of its own.
    const int previous = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    const auto releasePrevious = [previous] {
        if (previous >= 0)
            std::thread([previous] { ::close(previous); }).detach();
    };
    const int renamed = renameHook ? renameHook(temp.c_str(), target.c_str())
                                   : ::rename(temp.c_str(), target.c_str());
    if (renamed != 0) {
        const int code = errno;
        if (code == EEXIST || code == EBUSY || code == EPERM) {
            try {
                copyOver(path, temp, target);
            } catch (...) {
                releasePrevious();
                throw;
            }
        } else {
            releasePrevious();
            ::unlink(temp.c_str());
            throw ArchiveError(path,
                QStringLiteral("was not changed; the new archive could not "
                               "replace it: %1")
                    .arg(systemError(code)));
        }
    }
    syncDirectory(directory);
    releasePrevious();
    if (progress)
        progress(needed, needed);
}
