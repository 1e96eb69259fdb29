/*
 * Carries out the file-system steps of a save with plain system calls and keeps no state, so one
 * shared object can serve every caller. Failures come back as return values for the caller to
 * word.
 */
#include "filesystem.h"

#include "filerange.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

FileSystem::~FileSystem() = default;

int FileSystem::rename(const char *from, const char *to)
{
    return ::rename(from, to);
}

int FileSystem::syncDirectory(const std::string &directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Holds the error from fsync, since the close below may overwrite errno.
    int code = 0;
    // Some file systems cannot sync a folder; that is no failure of ours.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        code = errno;
    ::close(fd);
    return code;
}

std::int64_t FileSystem::freeSpace(const std::string &directory)
{
    struct statvfs info;
    if (::statvfs(directory.c_str(), &info) != 0)
        return -1;
    // f_bavail counts units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

int FileSystem::lock(int fd, bool forWriting)
{
    // Zeroed because open-file-description locks require l_pid to be 0.
    struct flock whole
    {
    };
    whole.l_type = forWriting ? F_WRLCK : F_RDLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0; // to the end, however the file grows
    // Does not wait for a conflicting lock: only an interrupted call is tried again.
    while (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

int FileSystem::writeAt(int fd, std::uint64_t offset, const void *data, std::size_t size)
{
    return FileRange::writeAt(fd, offset, data, size);
}

void FileSystem::step(const char *, std::int64_t) { }

FileSystem &FileSystem::standard()
{
    static FileSystem system;
    return system;
}
