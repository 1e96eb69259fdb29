#ifndef KORVATH_FILESYSTEM_H
#define KORVATH_FILESYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string>

// The operating system as a save of an archive meets it where it can fail
// or be cut short: the rename onto the archive, the sync of its folder, the
// room on its disk, the lock on it, and the writes of a copy over it in
// place. The saver, the lock and the replacement take one; standard() is
// the real one, and tests give a double that fails or stops where they
// want it to.
class FileSystem
{
public:
    virtual ~FileSystem();

    // rename(2): 0, or -1 with errno set.
    virtual int rename(const char *from, const char *to);
    // Syncs a folder: 0 or the errno (file systems that cannot sync a
    // folder count as synced).
    virtual int syncDirectory(const std::string &directory);
    // Free bytes for this user on the folder's disk; -1 when not known.
    virtual std::int64_t freeSpace(const std::string &directory);
    // The lock of the whole file on fd, an open-file-description lock:
    // 0 or the errno (EAGAIN, EACCES: held by another).
    virtual int lock(int fd, bool forWriting);
    // A write of a copy over an archive in place, whole: 0 or the errno.
    virtual int writeAt(int fd, std::uint64_t offset, const void *data, std::size_t size);
    // The steps of a copy over an archive, for those who watch it:
    // "marked", "copied" (bytes is the count so far), "synced", "unmarked".
    virtual void step(const char *name, std::int64_t bytes);

    static FileSystem &standard();
};

#endif
