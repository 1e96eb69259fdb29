/*
 * Builds a ZIP archive front to back from entries whose sizes and CRCs are known beforehand. The
 * order is create(), then for each entry begin() and exactly its declared bytes through write() or
 * copyFrom(), then finish(). Headers and small pieces collect in m_gathered, which flush() puts in
 * the file ahead of any larger data. m_offset counts the gathered bytes too, so their place in the
 * file is derived from it. The first error stays in m_error, and begin(), write(), copyFrom() and
 * finish() then return it without writing.
 */
#include "zipwriter.h"

#include "filerange.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t madeBy = (3 << 8) | 63; // Unix, version 6.3
constexpr std::uint16_t versionStored = 10;
constexpr std::uint16_t versionDirectory = 20;
constexpr std::uint16_t versionZip64 = 45;
// The Unix mode, file type included, sits in the upper 16 bits of the external attributes.
constexpr std::uint32_t fileAttributes = 0100644u << 16;
constexpr std::uint32_t directoryAttributes = (040755u << 16) | 0x10u; // and MS-DOS's flag
// Bytes below this are gathered with the headers rather than handed over
// with a call of their own.
constexpr std::size_t smallWrite = std::size_t(64) << 10;
constexpr std::size_t gatherLimit = std::size_t(1) << 20;
// The disk is started on the bytes written every so often rather than all
// at the final sync, so that it writes while the copy goes on.
constexpr std::uint64_t writebackStep = std::uint64_t(8) << 20;

// Low byte first whatever the host's byte order; higher bits of value are dropped, so callers must
// cap or mask what may not fit.
void put16(std::vector<unsigned char> &out, std::uint64_t value)
{
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}
void put32(std::vector<unsigned char> &out, std::uint64_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}
void put64(std::vector<unsigned char> &out, std::uint64_t value)
{
    put32(out, value & 0xFFFFFFFFu);
    put32(out, value >> 32);
}
void putBytes(std::vector<unsigned char> &out, const std::string &bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

ZipWriter::ZipWriter(
    const std::string &path, mode_t mode, std::time_t modified, std::uint64_t zip64Limit)
    : m_path(path)
    , m_mode(mode)
    , m_zip64Limit(zip64Limit)
{
    // MS-DOS time in local time, two-second steps, no earlier than 1980.
    struct tm local = {};
    if (::localtime_r(&modified, &local)) {
        const int year = std::max(local.tm_year + 1900, 1980);
        // For 2024-03-15 14:30:45 the date is 44 << 9 | 3 << 5 | 15 = 0x586F and the time 14 << 11
        // | 30 << 5 | 22 = 0x73D6, which reads back as 14:30:44.
        m_dosDate = static_cast<std::uint16_t>(
            ((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
        m_dosTime = static_cast<std::uint16_t>(
            (local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec >> 1));
    } else {
        // 1 January 1980, at midnight since m_dosTime stays 0; a date of 0 would have month and
        // day 0.
        m_dosDate = (1 << 5) | 1;
    }
    // A small write finds less than gatherLimit gathered and adds less than smallWrite, so it
    // never makes the buffer grow.
    m_gathered.reserve(gatherLimit + smallWrite);
}

ZipWriter::~ZipWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // m_fd keeps its value after the close above and here means finish() did not get through; the
    // second test catches a failed close in finish(), which has already reset m_fd.
    if (m_fd >= 0 || (m_error != 0 && !m_finished))
        ::unlink(m_path.c_str());
}

// Keeps the first error, since later ones are only its consequences, and turns a code of 0 into
// EIO so that a failure cannot be returned as success.
int ZipWriter::fail(int code)
{
    if (m_error == 0)
        m_error = code ? code : EIO;
    return m_error;
}

int ZipWriter::create()
{
    // Private to the owner while incomplete; finish() sets the requested mode, which fchmod
    // applies without the umask.
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_error = errno; // nothing of ours at the path to remove
        // Keeps the destructor from unlinking: after EEXIST the file at the path is someone
        // else's.
        m_finished = true;
        return m_error;
    }
    return 0;
}

int ZipWriter::flush(const void *data, std::size_t size)
{
    if (m_error)
        return m_error;
    // Callers add size to m_offset before calling. With m_offset 1100000, 100 bytes gathered and
    // size 99900, the gathered bytes go to 1000000 and data to 1000100.
    const std::uint64_t at = m_offset - m_gathered.size() - size;
    if (const int code = FileRange::writeAt(m_fd, at, m_gathered.data(), m_gathered.size()))
        return fail(code);
    if (const int code = FileRange::writeAt(m_fd, at + m_gathered.size(), data, size))
        return fail(code);
    // Only now, as the position of data above depends on the gathered size, and startWriteback()
    // takes what is still gathered as unwritten.
    m_gathered.clear();
    startWriteback(false);
    return 0;
}

void ZipWriter::startWriteback(bool all)
{
    const std::uint64_t written = m_offset - m_gathered.size();
    // The first test also keeps the unsigned subtraction after it from wrapping.
    if (written <= m_synced || (!all && written - m_synced < writebackStep))
        return;
    ::sync_file_range(m_fd, static_cast<off_t>(m_synced), static_cast<off_t>(written - m_synced),
        SYNC_FILE_RANGE_WRITE);
    m_synced = written;
}

void ZipWriter::putSharedFields(const Entry &entry, bool zip64)
{
    auto &out = m_gathered;
    put16(out, entry.utf8 ? 0x0800 : 0);
    put16(out, 0); // stored
    put16(out, m_dosTime);
    put16(out, m_dosDate);
    put32(out, entry.crc);
    // All ones sends a reader to the ZIP64 field for the real size; a stored entry has the same
    // size twice.
    put32(out, zip64 ? 0xFFFFFFFFu : entry.size); // compressed
    put32(out, zip64 ? 0xFFFFFFFFu : entry.size);
    put16(out, entry.name.size());
}

void ZipWriter::putLocalHeader(const Entry &entry)
{
    // The limit itself counts as too big, because 0xFFFFFFFF in a 32-bit field is the marker.
    const bool zip64 = entry.size >= m_zip64Limit;
    auto &out = m_gathered;
    put32(out, 0x04034b50);
    put16(out, zip64 ? versionZip64 : entry.directory ? versionDirectory : versionStored);
    putSharedFields(entry, zip64);
    // Two bytes of id, two of length and two 8-byte sizes.
    put16(out, zip64 ? 20 : 0);
    putBytes(out, entry.name);
    if (zip64) {
        // Both sizes, as the format asks of a local header.
        put16(out, 0x0001);
        put16(out, 16);
        put64(out, entry.size);
        put64(out, entry.size);
    }
}

void ZipWriter::putCentralRecord(const Written &written)
{
    const Entry &entry = written.entry;
    const bool bigSize = entry.size >= m_zip64Limit;
    const bool bigOffset = written.localOffset >= m_zip64Limit;
    // A 5 GiB entry at offset 0 gives 16, a small one at 5 GiB gives 8; the id and length add 4
    // more below.
    const std::uint16_t extra = (bigSize ? 16 : 0) + (bigOffset ? 8 : 0);
    auto &out = m_gathered;
    put32(out, 0x02014b50);
    put16(out, madeBy);
    put16(out,
        bigSize || bigOffset ? versionZip64
            : entry.directory ? versionDirectory
                              : versionStored);
    // bigSize alone: when only the offset overflows, the sizes stay in their 32-bit fields.
    putSharedFields(entry, bigSize);
    put16(out, extra ? extra + 4 : 0);
    put16(out, 0); // comment
    put16(out, 0); // disk
    put16(out, 0); // internal attributes
    put32(out, entry.directory ? directoryAttributes : fileAttributes);
    put32(out, bigOffset ? 0xFFFFFFFFu : written.localOffset);
    putBytes(out, entry.name);
    if (extra) {
        // Only the fields that overflow, in the format's order.
        put16(out, 0x0001);
        put16(out, extra);
        if (bigSize) {
            put64(out, entry.size);
            put64(out, entry.size);
        }
        if (bigOffset)
            put64(out, written.localOffset);
    }
}

int ZipWriter::begin(const Entry &entry)
{
    if (m_error)
        return m_error;
    // The previous entry must have received all its bytes. A refused call goes through fail(), so
    // it ends the whole archive, not just this entry.
    if (m_left != 0 || m_fd < 0 || m_finished || (entry.directory && entry.size != 0))
        return fail(EINVAL);
    Written written;
    written.entry = entry;
    // Taken before the header is added, as the central record must point at the header's first
    // byte.
    written.localOffset = m_offset;
    const std::size_t before = m_gathered.size();
    putLocalHeader(entry);
    m_offset += m_gathered.size() - before;
    m_left = entry.size;
    m_entries.push_back(std::move(written));
    return m_gathered.size() >= gatherLimit ? flush() : 0;
}

int ZipWriter::write(const void *data, std::size_t size)
{
    if (m_error)
        return m_error;
    if (size > m_left)
        return fail(EINVAL);
    m_left -= size;
    m_offset += size;
    if (size < smallWrite) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        m_gathered.insert(m_gathered.end(), bytes, bytes + size);
        return m_gathered.size() >= gatherLimit ? flush() : 0;
    }
    // Large data is not copied into the buffer; flush() writes what is gathered, such as this
    // entry's header, before it.
    return flush(data, size);
}

int ZipWriter::copyFrom(int fd, std::uint64_t offset, std::uint64_t size)
{
    if (m_error)
        return m_error;
    if (size > m_left)
        return fail(EINVAL);
    // The kernel writes straight to the file at m_offset, so everything gathered must be in place
    // first.
    if (const int code = flush())
        return code;
    loff_t in = static_cast<loff_t>(offset);
    loff_t out = static_cast<loff_t>(m_offset);
    std::uint64_t left = size;
    bool kernel = true;
    std::vector<char> buffer;
    while (left > 0) {
        const std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>(left, std::uint64_t(1) << 30));
        ssize_t done = -1;
        if (kernel) {
            // Advances in and out by what it copied, which may be less than piece, and leaves both
            // descriptors' own positions alone.
            done = ::copy_file_range(fd, &in, m_fd, &out, piece, 0);
            if (done < 0 && errno == EINTR)
                continue;
            // Where the kernel or the file systems cannot copy between
            // these files, the bytes pass through here instead.
            if (done < 0
                && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL
                    || errno == EPERM || errno == ETXTBSY)) {
                // Kept for the rest of this call; in and out still stand where the last successful
                // copy ended, so nothing is repeated or skipped.
                kernel = false;
                continue;
            }
            if (done < 0)
                return fail(errno);
        } else {
            if (buffer.empty())
                buffer.resize(std::size_t(1) << 20);
            const std::size_t n = std::min(piece, buffer.size());
            const int read = FileRange::readAt(fd, static_cast<std::uint64_t>(in), buffer.data(), n);
            if (read != 0)
                return fail(read == FileRange::endOfFile ? EIO : read);
            const int wrote
                = FileRange::writeAt(m_fd, static_cast<std::uint64_t>(out), buffer.data(), n);
            if (wrote != 0)
                return fail(wrote);
            in += static_cast<loff_t>(n);
            out += static_cast<loff_t>(n);
            done = static_cast<ssize_t>(n);
        }
        if (done == 0)
            return fail(EIO); // the old archive ended early
        left -= static_cast<std::uint64_t>(done);
    }
    // Moved only once all bytes are copied; after a failure the counters no longer matter, as
    // m_error stops further writing.
    m_left -= size;
    m_offset += size;
    startWriteback(false);
    return 0;
}

int ZipWriter::finish()
{
    if (m_error)
        return m_error;
    if (m_left != 0 || m_fd < 0 || m_finished)
        return fail(EINVAL);
    const std::uint64_t directoryOffset = m_offset;
    for (const Written &written : m_entries) {
        const std::size_t before = m_gathered.size();
        putCentralRecord(written);
        m_offset += m_gathered.size() - before;
        if (m_gathered.size() >= gatherLimit)
            if (const int code = flush())
                return code;
    }
    const std::uint64_t directorySize = m_offset - directoryOffset;
    const std::uint64_t count = m_entries.size();
    // 65535 entries already need ZIP64, since 0xFFFF in the 16-bit count is the marker.
    const bool zip64 = count >= 0xFFFF || directorySize >= m_zip64Limit
        || directoryOffset >= m_zip64Limit;
    const std::size_t before = m_gathered.size();
    auto &out = m_gathered;
    if (zip64) {
        const std::uint64_t recordOffset = m_offset;
        put32(out, 0x06064b50);
        // Two versions of 2 bytes, two disk numbers of 4 and four 8-byte values: 4 + 8 + 32.
        put64(out, 44); // the record's size after this field
        put16(out, versionZip64);
        put16(out, versionZip64);
        put32(out, 0); // this disk
        put32(out, 0); // the directory's disk
        put64(out, count);
        put64(out, count);
        put64(out, directorySize);
        put64(out, directoryOffset);
        put32(out, 0x07064b50);
        put32(out, 0);
        // The locator lets a reader that starts from the end of the file find the ZIP64 record.
        put64(out, recordOffset);
        put32(out, 1); // disks
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // 70000 entries are written as 65535, with the true count in the ZIP64 record.
    put16(out, std::min<std::uint64_t>(count, 0xFFFF));
    put16(out, std::min<std::uint64_t>(count, 0xFFFF));
    put32(out, directorySize >= m_zip64Limit ? 0xFFFFFFFFu : directorySize);
    put32(out, directoryOffset >= m_zip64Limit ? 0xFFFFFFFFu : directoryOffset);
    put16(out, 0); // comment
    m_offset += m_gathered.size() - before;
    if (const int code = flush())
        return code;
    startWriteback(true);
    // The mode is set before the sync so that fsync covers it too.
    if (::fchmod(m_fd, m_mode) != 0 || ::fsync(m_fd) != 0)
        return fail(errno);
    const int fd = m_fd;
    // Cleared before the close so that the destructor cannot close the descriptor a second time,
    // even if this close reports an error.
    m_fd = -1;
    if (::close(fd) != 0)
        return fail(errno);
    m_finished = true;
    return 0;
}
