#ifndef KORVATH_ARCHIVELOCK_H
#define KORVATH_ARCHIVELOCK_H

#include "filesystem.h"

#include <QString>

#include <string>

// An exclusive lock on a job archive, held while it is saved or recovered,
// so that two saves of one archive, in this process, another, or on another
// computer, never run at once. The lock is on the file the path names when
// it is taken: a save that replaced the file meanwhile is noticed and the
// new file locked instead.
//
// It is an open-file-description lock (F_OFD_SETLK) over the whole file,
// on a descriptor opened for writing: such a lock is kept per descriptor
// (closing another descriptor of the file does not drop it), reaches the
// server on NFS, and is a byte-range lock on SMB, where writes through any
// other descriptor are refused, so an in-place copy writes through this
// one. An archive that cannot be opened for writing is opened for reading
// and locked for reading: a save of it is refused anyway.
class ArchiveLock
{
public:
    enum class State { Locked, Busy, Unavailable };

    // Waits up to waitMs for the lock. Throws ArchiveError "another save of
    // this archive is in progress" when it stays taken, "cannot be locked
    // here" when the file system offers no locks, or when the archive
    // cannot be opened.
    ArchiveLock(const std::string &target, const QString &displayPath, int waitMs = 3000,
        FileSystem &fs = FileSystem::standard());
    // Takes the lock only if it is free at once; state() tells.
    static ArchiveLock tryLock(const std::string &target, FileSystem &fs = FileSystem::standard());
    ~ArchiveLock();
    ArchiveLock(ArchiveLock &&other) noexcept;
    ArchiveLock(const ArchiveLock &) = delete;
    ArchiveLock &operator=(const ArchiveLock &) = delete;
    ArchiveLock &operator=(ArchiveLock &&) = delete;

    bool isLocked() const { return m_fd >= 0; }
    State state() const { return m_state; }
    // Why the lock is unavailable: the error of the file system.
    QString unavailableReason() const;
    // Unlocks now; the descriptor is closed on a thread of its own, since
    // closing the last descriptor of a replaced archive frees its blocks,
    // which takes a large file tens of milliseconds.
    void releaseInBackground();
    // The locked archive, open for reading, and for writing when it may be.
    int fd() const { return m_fd; }
    // Whether fd is open for writing.
    bool writable() const;

private:
    ArchiveLock() = default;
    void attempt(const std::string &target, FileSystem &fs);

    int m_fd = -1;
    State m_state = State::Busy;
    int m_error = 0;
    bool m_openFailed = false; // else the lock itself failed
};

#endif
