/*
 * Records the state of an archive before it is copied over in place, and later judges from that
 * record whether the copy alone has touched it. Before the copy, describe() takes the file's
 * identity and checksums, and text() turns them into the marker's contents. After an interruption,
 * parse() reads them back and onlyCopiedOver() compares the archive page by page with the new
 * archive and the recorded CRCs. Both sides depend on the same blockSize, and text() and parse()
 * on the same order of fields.
 */
#include "replacemarker.h"

#include "entrydecoder.h"
#include "filerange.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// parse() compares the whole first line with these to choose the field layout, so changing one
// makes markers already on disk unreadable.
const char headingV1[] = "korvath replacing 1";
const char headingV2[] = "korvath replacing 2";

// Reads [offset, offset + size) of fd whole; false when it cannot.
bool readRange(int fd, std::uint64_t offset, char *buffer, std::size_t size)
{
    return FileRange::readAt(fd, offset, buffer, size) == 0;
}

} // namespace

// The running total is also the next read offset, so the descriptor's own position does not
// matter. The outputs are set only once the end of the file is reached.
bool ReplaceMarker::measure(int tempFd, std::int64_t *size, std::uint32_t *crc)
{
    std::unique_ptr<char[]> buffer(new char[chunkSize]);
    std::uint64_t total = 0;
    std::uint32_t sum = 0;
    for (;;) {
        const long long n = FileRange::readSome(tempFd, total, buffer.get(), chunkSize);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        // The previous sum is passed back in, which makes this one CRC over the whole file,
        // however the reads are split.
        sum = EntryDecoder::crc32(buffer.get(), static_cast<std::size_t>(n), sum);
        total += static_cast<std::uint64_t>(n);
    }
    *size = static_cast<std::int64_t>(total);
    *crc = sum;
    return true;
}

std::optional<ReplaceMarker> ReplaceMarker::describe(
    const struct stat &target, int targetFd, int tempFd)
{
    ReplaceMarker marker;
    marker.device = static_cast<std::uint64_t>(target.st_dev);
    marker.inode = static_cast<std::uint64_t>(target.st_ino);
    marker.size = static_cast<std::int64_t>(target.st_size);
    const auto size = static_cast<std::uint64_t>(marker.size);
    // Rounded up, so a short last page has a CRC too: 10000 bytes give 3 blocks, the last of 1808
    // bytes.
    marker.oldBlocks.reserve(static_cast<std::size_t>((size + blockSize - 1) / blockSize));
    std::unique_ptr<char[]> buffer(new char[chunkSize]);
    // chunkSize is a multiple of blockSize (256 pages), so no page straddles two reads. The length
    // comes from the stat result: a file that has become shorter since makes the read fail.
    for (std::uint64_t at = 0; at < size; at += chunkSize) {
        const std::size_t n
            = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, size - at));
        if (!readRange(targetFd, at, buffer.get(), n))
            return std::nullopt;
        for (std::size_t page = 0; page < n; page += blockSize)
            marker.oldBlocks.push_back(
                EntryDecoder::crc32(buffer.get() + page, std::min(blockSize, n - page)));
    }
    if (!measure(tempFd, &marker.tempSize, &marker.tempCrc))
        return std::nullopt;
    return marker;
}

std::string ReplaceMarker::text() const
{
    std::ostringstream out;
    out << (version == 1 ? headingV1 : headingV2) << '\n'
        << "device " << device << '\n'
        << "inode " << inode << '\n'
        << "size " << size << '\n';
    if (version == 1)
        out << "mtime " << mtimeSec << ' ' << mtimeNsec << '\n';
    out << "new-size " << tempSize << '\n' << "new-crc " << tempCrc << '\n';
    if (version != 1) {
        out << "blocks " << oldBlocks.size();
        for (const std::uint32_t crc : oldBlocks)
            out << ' ' << crc;
        out << '\n';
    }
    return out.str();
}

std::optional<ReplaceMarker> ReplaceMarker::parse(const std::string &text)
{
    // Each field needs its label in the order text() writes it, and the first mismatch stops
    // further reading. Version 1 has a time and no blocks, version 2 the reverse.
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || (line != headingV1 && line != headingV2))
        return std::nullopt;
    ReplaceMarker marker;
    marker.version = line == headingV1 ? 1 : 2;
    std::string word;
    bool ok = (in >> word) && word == "device" && (in >> marker.device);
    ok = ok && (in >> word) && word == "inode" && (in >> marker.inode);
    ok = ok && (in >> word) && word == "size" && (in >> marker.size);
    if (marker.version == 1)
        ok = ok && (in >> word) && word == "mtime" && (in >> marker.mtimeSec >> marker.mtimeNsec);
    ok = ok && (in >> word) && word == "new-size" && (in >> marker.tempSize);
    ok = ok && (in >> word) && word == "new-crc" && (in >> marker.tempCrc);
    if (ok && marker.version == 2) {
        // The count must fit the recorded size before any CRC is read, so a damaged count cannot
        // drive the loop: size 10000 accepts only 3.
        std::size_t count = 0;
        ok = (in >> word) && word == "blocks" && (in >> count) && marker.size >= 0
            && count == (static_cast<std::uint64_t>(marker.size) + blockSize - 1) / blockSize;
        for (std::size_t i = 0; ok && i < count; ++i) {
            std::uint32_t crc = 0;
            ok = static_cast<bool>(in >> crc);
            marker.oldBlocks.push_back(crc);
        }
    }
    if (!ok)
        return std::nullopt;
    return marker;
}

// Each page up to the current size must be the new archive's or match its old CRC; one that is
// neither settles the answer as false. The size is checked first, which spares reading a file that
// cannot qualify.
bool ReplaceMarker::onlyCopiedOver(const struct stat &now, int targetFd, int tempFd) const
{
    if (version == 1)
        return copiedOnlyBySave(now);
    const auto current = static_cast<std::int64_t>(now.st_size);
    if (static_cast<std::uint64_t>(now.st_dev) != device
        || static_cast<std::uint64_t>(now.st_ino) != inode || current < std::min(size, tempSize)
        || current > std::max(size, tempSize))
        return false;
    const auto oldSize = static_cast<std::uint64_t>(size);
    const auto newSize = static_cast<std::uint64_t>(tempSize);
    std::unique_ptr<char[]> mine(new char[chunkSize]);
    std::unique_ptr<char[]> copy(new char[chunkSize]);
    for (std::uint64_t base = 0; base < static_cast<std::uint64_t>(current); base += chunkSize) {
        const std::size_t got = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunkSize, static_cast<std::uint64_t>(current) - base));
        if (!readRange(targetFd, base, mine.get(), got))
            return false;
        // How much of this chunk the new archive covers; 0 once it has ended, and then only old
        // pages can match.
        const std::size_t theirs = newSize > base
            ? static_cast<std::size_t>(std::min<std::uint64_t>(got, newSize - base))
            : 0;
        if (theirs > 0 && !readRange(tempFd, base, copy.get(), theirs))
            return false;
        for (std::size_t offset = 0; offset < got; offset += blockSize) {
            const std::uint64_t at = base + offset;
            const std::size_t n = std::min(blockSize, got - offset);
            const char *page = mine.get() + offset;
            // The new archive's, as far as it reaches into this page.
            const std::size_t newLength = theirs > offset ? std::min(n, theirs - offset) : 0;
            // With old size 10000, new size 6000 and no truncation yet, the page at 4096 has
            // newLength 1904. It counts as new if those bytes match, because 4096 + 1904 is the
            // new size. The page at 8192 has newLength 0 and must match its old CRC.
            if (newLength > 0 && std::memcmp(page, copy.get() + offset, newLength) == 0
                && (newLength == n || at + newLength == newSize))
                // New; where the new archive ends inside the page, what
                // follows it is the old archive's rest, which the
                // truncation at the end of the copy drops.
                continue;
            const std::size_t index = static_cast<std::size_t>(at / blockSize);
            const std::size_t oldLength = oldSize > at
                ? static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, oldSize - at))
                : 0;
            // The recorded CRC covers the page at its old length, so it says nothing about a page
            // that is now shorter or longer. Such a page can only pass as new.
            if (index < oldBlocks.size() && oldLength == n
                && EntryDecoder::crc32(page, n) == oldBlocks[index])
                continue; // old
            return false;
        }
    }
    return true;
}

// Decides from the stat result alone, without reading contents. Both size limits are included: for
// 10000 replaced by 6000, any size from 6000 to 10000 passes.
bool ReplaceMarker::copiedOnlyBySave(const struct stat &target) const
{
    const auto now = static_cast<std::int64_t>(target.st_size);
    return static_cast<std::uint64_t>(target.st_dev) == device
        && static_cast<std::uint64_t>(target.st_ino) == inode
        && static_cast<std::int64_t>(target.st_mtim.tv_sec) == mtimeSec
        && static_cast<std::int64_t>(target.st_mtim.tv_nsec) == mtimeNsec
        && now >= std::min(size, tempSize) && now <= std::max(size, tempSize);
}
