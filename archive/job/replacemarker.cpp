/*
 * Turns the record of one file replacement into labelled text and back, and compares it with files
 * examined later. describe() fills a marker from a stat of the target and from measure(), which
 * reads the new archive; text() and parse() must agree on labels and order. copiedOnlyBySave()
 * sets the recorded values against a fresh stat.
 */
#include "replacemarker.h"

#include "entrydecoder.h"
#include "filerange.h"

#include <algorithm>
#include <memory>
#include <sstream>

namespace {

const char heading[] = "korvath replacing 1";

} // namespace

// Reads from offset 0 until a read gives 0 bytes, so a short read only moves total on by what
// arrived. The outputs are set after the last read and stay untouched on failure.
bool ReplaceMarker::measure(int tempFd, std::int64_t *size, std::uint32_t *crc)
{
    constexpr std::size_t chunk = std::size_t(1) << 20;
    std::unique_ptr<char[]> buffer(new char[chunk]);
    std::uint64_t total = 0;
    std::uint32_t sum = 0;
    for (;;) {
        const long long n = FileRange::readSome(tempFd, total, buffer.get(), chunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        // The previous sum goes back in, so the result covers the pieces as one run of bytes.
        sum = EntryDecoder::crc32(buffer.get(), static_cast<std::size_t>(n), sum);
        total += static_cast<std::uint64_t>(n);
    }
    *size = static_cast<std::int64_t>(total);
    *crc = sum;
    return true;
}

std::optional<ReplaceMarker> ReplaceMarker::describe(const struct stat &target, int tempFd)
{
    ReplaceMarker marker;
    marker.device = static_cast<std::uint64_t>(target.st_dev);
    marker.inode = static_cast<std::uint64_t>(target.st_ino);
    marker.size = static_cast<std::int64_t>(target.st_size);
    marker.mtimeSec = static_cast<std::int64_t>(target.st_mtim.tv_sec);
    marker.mtimeNsec = static_cast<std::int64_t>(target.st_mtim.tv_nsec);
    if (!measure(tempFd, &marker.tempSize, &marker.tempCrc))
        return std::nullopt;
    return marker;
}

std::string ReplaceMarker::text() const
{
    std::ostringstream out;
    out << heading << '\n'
        << "device " << device << '\n'
        << "inode " << inode << '\n'
        << "size " << size << '\n'
        << "mtime " << mtimeSec << ' ' << mtimeNsec << '\n'
        << "new-size " << tempSize << '\n'
        << "new-crc " << tempCrc << '\n';
    return out.str();
}

std::optional<ReplaceMarker> ReplaceMarker::parse(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != heading)
        return std::nullopt;
    ReplaceMarker marker;
    std::string word;
    // Each step runs only if those before it succeeded; a wrong label, a missing value or a number
    // too big for its field ends in nullopt.
    bool ok = (in >> word) && word == "device" && (in >> marker.device);
    ok = ok && (in >> word) && word == "inode" && (in >> marker.inode);
    ok = ok && (in >> word) && word == "size" && (in >> marker.size);
    ok = ok && (in >> word) && word == "mtime" && (in >> marker.mtimeSec >> marker.mtimeNsec);
    ok = ok && (in >> word) && word == "new-size" && (in >> marker.tempSize);
    ok = ok && (in >> word) && word == "new-crc" && (in >> marker.tempCrc);
    if (!ok)
        return std::nullopt;
    return marker;
}

// The new archive may be smaller or larger, hence min and max: with sizes 8000 and 5000, 5000 to
// 8000 passes and 8001 does not.
bool ReplaceMarker::copiedOnlyBySave(const struct stat &target) const
{
    const auto now = static_cast<std::int64_t>(target.st_size);
    return static_cast<std::uint64_t>(target.st_dev) == device
        && static_cast<std::uint64_t>(target.st_ino) == inode
        && static_cast<std::int64_t>(target.st_mtim.tv_sec) == mtimeSec
        && static_cast<std::int64_t>(target.st_mtim.tv_nsec) == mtimeNsec
        && now >= std::min(size, tempSize) && now <= std::max(size, tempSize);
}
