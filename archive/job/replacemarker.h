#ifndef KORVATH_REPLACEMARKER_H
#define KORVATH_REPLACEMARKER_H

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>

// What the marker "<archive>.replacing" records of the replacement it
// guards (see DurableReplace): which file is copied over (its device and
// inode), that file's size and modification time before the copy, and the
// size and CRC of the complete new archive copied from. While the copy runs,
// the archive keeps that modification time, so that an archive changed
// since by anything else is told apart from one the copy left half-written.
struct ReplaceMarker
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
    std::int64_t tempSize = 0;
    std::uint32_t tempCrc = 0;

    // The target as it is now and the new archive open on tempFd (read
    // whole for its CRC). Empty when the new archive cannot be read.
    static std::optional<ReplaceMarker> describe(const struct stat &target, int tempFd);
    // Empty when the text is not a marker of this kind (an older, empty
    // one, or damaged).
    static std::optional<ReplaceMarker> parse(const std::string &text);
    std::string text() const;

    // The new archive's size and CRC, read from tempFd; false when it
    // cannot be read.
    static bool measure(int tempFd, std::int64_t *size, std::uint32_t *crc);

    // Whether the target, as it is now, is the file this marker was made
    // for, touched by nothing but the copy: the same file, the recorded
    // modification time, and a size between the old and the new archive's.
    bool copiedOnlyBySave(const struct stat &target) const;
    // Whether the new archive is still what was recorded.
    bool tempIntact(std::int64_t size, std::uint32_t crc) const
    {
        return size == tempSize && crc == tempCrc;
    }
};

#endif
