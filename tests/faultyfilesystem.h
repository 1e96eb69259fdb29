/*
 * Forwards file operations to replaceable functions, so that a test can decide a call's result or
 * observe it. An empty function selects the base class's behaviour, except for step(), which then
 * does nothing. The functions are public and may be set or cleared between calls.
 */
#ifndef KORVATH_FAULTYFILESYSTEM_H
#define KORVATH_FAULTYFILESYSTEM_H

#include "filesystem.h"

#include <functional>

// The tests' file system: each call goes to the function set for it, which
// may fail, stop the process or watch, and to the real one otherwise.
class FaultyFileSystem : public FileSystem
{
public:
    // A function set here replaces the real rename, and its return value reaches the caller
    // unchanged; one that only watches must do the renaming itself.
    std::function<int(const char *from, const char *to)> onRename;
    std::function<int(const std::string &directory)> onSyncDirectory;
    std::function<std::int64_t(const std::string &directory)> onFreeSpace;
    std::function<int(int fd, bool forWriting)> onLock;
    std::function<int(int fd, std::uint64_t offset, const void *data, std::size_t size)> onWrite;
    std::function<void(const char *name, std::int64_t bytes)> onStep;

    int rename(const char *from, const char *to) override
    {
        // The qualified call bypasses virtual dispatch; a plain rename() would come back here
        // without end.
        return onRename ? onRename(from, to) : FileSystem::rename(from, to);
    }
    int syncDirectory(const std::string &directory) override
    {
        return onSyncDirectory ? onSyncDirectory(directory) : FileSystem::syncDirectory(directory);
    }
    std::int64_t freeSpace(const std::string &directory) override
    {
        return onFreeSpace ? onFreeSpace(directory) : FileSystem::freeSpace(directory);
    }
    int lock(int fd, bool forWriting) override
    {
        return onLock ? onLock(fd, forWriting) : FileSystem::lock(fd, forWriting);
    }
    int writeAt(int fd, std::uint64_t offset, const void *data, std::size_t size) override
    {
        // With onWrite set, no data reaches the descriptor unless that function writes it.
        return onWrite ? onWrite(fd, offset, data, size)
                       : FileSystem::writeAt(fd, offset, data, size);
    }
    void step(const char *name, std::int64_t bytes) override
    {
        if (onStep)
            onStep(name, bytes);
    }
};

#endif
