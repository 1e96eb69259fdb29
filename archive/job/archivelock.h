#ifndef KORVATH_ARCHIVELOCK_H
#define KORVATH_ARCHIVELOCK_H

#include <QString>

#include <string>

// An exclusive advisory lock (flock) on a job archive, held while it is
// saved or recovered, so that two saves of one archive, in this process or
// another, never run at once. The lock is on the file the path names when
// it is taken: a save that replaced the file meanwhile is noticed and the
// new file locked instead.
class ArchiveLock
{
public:
    // Waits up to waitMs for the lock. Throws ArchiveError "another save of
    // this archive is in progress" when it stays taken, or when the archive
    // cannot be opened.
    ArchiveLock(const std::string &target, const QString &displayPath, int waitMs = 3000);
    // Takes the lock only if it is free at once; isLocked() tells.
    static ArchiveLock tryLock(const std::string &target);
    ~ArchiveLock();
    ArchiveLock(ArchiveLock &&other) noexcept;
    ArchiveLock(const ArchiveLock &) = delete;
    ArchiveLock &operator=(const ArchiveLock &) = delete;
    ArchiveLock &operator=(ArchiveLock &&) = delete;

    bool isLocked() const { return m_fd >= 0; }
    // Unlocks now; the descriptor is closed on a thread of its own, since
    // closing the last descriptor of a replaced archive frees its blocks,
    // which takes a large file tens of milliseconds.
    void releaseInBackground();
    // The locked archive, open for reading.
    int fd() const { return m_fd; }

private:
    ArchiveLock() = default;
    // 1 locked, 0 taken by another, -1 error (errno set).
    int attempt(const std::string &target);

    int m_fd = -1;
};

#endif
