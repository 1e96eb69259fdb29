#ifndef KORVATH_REPLACEMARKER_H
#define KORVATH_REPLACEMARKER_H

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

// What the marker "<archive>.replacing" records of the replacement it
// guards (see DurableReplace): which file is copied over (its device and
// inode), that file's size and the CRC of each of its pages before the
// copy, and the size and CRC of the complete new archive copied from.
//
// The copy writes the new archive over the old one in writes that start
// at page boundaries, and truncates it to its length last. The kernel
// copies a write into the file a page at a time and stops between pages
// when the process is killed; after a power failure the pages that reached
// the disk may be any of those written. An archive touched by nothing but
// that copy therefore holds, page by page, either the new archive's page or
// the old one's, and its size lies between the old and the new. That is
// told from the contents alone, whoever wrote them and whatever the file's
// times: any user who may save the archive can settle an interrupted copy
// of it. Anything else means another program changed the archive since,
// and the old copy must not be put over it.
//
// Markers of an earlier version recorded the modification time instead,
// which the copy kept (see copiedOnlyBySave); they are still read.
struct ReplaceMarker
{
    // The page the CRCs are taken of: the kernel's, or a part of it.
    static constexpr std::size_t blockSize = 4096;
    // How much is read at a time.
    static constexpr std::size_t chunkSize = std::size_t(1) << 20;

    int version = 2;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0; // version 1 only
    std::int64_t mtimeNsec = 0;
    std::int64_t tempSize = 0;
    std::uint32_t tempCrc = 0;
    std::vector<std::uint32_t> oldBlocks; // version 2: CRC of each page

    // The target as it is now (targetFd, read whole for its pages) and the
    // new archive open on tempFd (read whole for its CRC). Empty (errno set)
    // when either cannot be read.
    static std::optional<ReplaceMarker> describe(
        const struct stat &target, int targetFd, int tempFd);
    // Empty when the text is not a marker of either kind (an older, empty
    // one, or damaged).
    static std::optional<ReplaceMarker> parse(const std::string &text);
    std::string text() const;

    // The new archive's size and CRC, read from tempFd; false when it
    // cannot be read.
    static bool measure(int tempFd, std::int64_t *size, std::uint32_t *crc);

    // Whether the target, open on targetFd and as it is now (now), is the
    // file this marker was made for, touched by nothing but the copy from
    // the new archive open on tempFd (see above). A read that fails counts
    // as a change.
    bool onlyCopiedOver(const struct stat &now, int targetFd, int tempFd) const;
    // Version 1: the same file, the recorded modification time, and a size
    // between the old and the new archive's.
    bool copiedOnlyBySave(const struct stat &target) const;
    // Whether the new archive is still what was recorded.
    bool tempIntact(std::int64_t size, std::uint32_t crc) const
    {
        return size == tempSize && crc == tempCrc;
    }
};

#endif
