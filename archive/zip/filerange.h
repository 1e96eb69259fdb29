#ifndef KORVATH_FILERANGE_H
#define KORVATH_FILERANGE_H

#include <cstddef>
#include <cstdint>

// Whole ranges of a file at an offset, through interrupted calls and short
// counts: pread and pwrite may do less than asked at any time.
namespace FileRange {

// Reads exactly size bytes at offset. 0, or the errno; at the end of the
// file before size bytes, endOfFile (no errno is 0 there).
constexpr int endOfFile = -1;
int readAt(int fd, std::uint64_t offset, void *buffer, std::size_t size);
// Reads up to size bytes at offset, fewer only at the end of the file; the
// count read, or -1 with errno set.
long long readSome(int fd, std::uint64_t offset, void *buffer, std::size_t size);
// Writes exactly size bytes at offset. 0, or the errno.
int writeAt(int fd, std::uint64_t offset, const void *buffer, std::size_t size);
// Opens path for reading if it is a regular file: never waits on a FIFO or
// a device. The descriptor, or -1 with errno set; for anything that is not
// a regular file errno is 0 and *kind names what it is ("a FIFO", "a
// directory", ...).
int openRegular(const char *path, const char **kind);
// Closes fd on a thread of its own (here when none can be started). The last
// close of a file that was replaced frees its cached pages, which takes a
// gigabyte archive a few hundred milliseconds that nobody needs to wait for.
void closeInBackground(int fd);

} // namespace FileRange

#endif
