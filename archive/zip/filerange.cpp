/*
 * Wraps positioned reads and writes in loops that resume after short counts and EINTR. They leave
 * the descriptor's own file position alone, so several threads can read through one descriptor.
 * The exact read is built on the partial one and turns its count into a status.
 */
#include "filerange.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int FileRange::readAt(int fd, std::uint64_t offset, void *buffer, std::size_t size)
{
    const long long n = readSome(fd, offset, buffer, size);
    if (n < 0)
        return errno;
    // A short count without an error means the file ended first: 10 bytes asked for 4 before the
    // end give n = 4 and endOfFile.
    return static_cast<std::size_t>(n) == size ? 0 : endOfFile;
}

long long FileRange::readSome(int fd, std::uint64_t offset, void *buffer, std::size_t size)
{
    auto *out = static_cast<char *>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // Pointer and offset advance together: after 3 of 8 bytes at offset 100, the next call
        // asks for 5 at 103.
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

int FileRange::writeAt(int fd, std::uint64_t offset, const void *buffer, std::size_t size)
{
    const auto *in = static_cast<const char *>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, in + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // No progress and no error: the device takes no more.
        if (n == 0)
            return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void FileRange::closeInBackground(int fd)
{
    if (fd < 0)
        return;
    try {
        // The detached thread outlives this call, so it holds its own copy of fd; the caller must
        // not use fd again.
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error &) {
        ::close(fd);
    }
}

int FileRange::openRegular(const char *path, const char **kind)
{
    *kind = nullptr;
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so the fstat failure is kept across it.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *kind = S_ISFIFO(st.st_mode) ? "a FIFO"
            : S_ISCHR(st.st_mode)    ? "a character device"
            : S_ISBLK(st.st_mode)    ? "a block device"
            : S_ISDIR(st.st_mode)    ? "a folder"
            : S_ISSOCK(st.st_mode)   ? "a socket"
                                     : "not a regular file";
        ::close(fd);
        // Set after close, which could change it; 0 tells this case from a failed open or fstat.
        errno = 0;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}
