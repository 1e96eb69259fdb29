/*
 * Opens the archive and takes a lock on it, then keeps the descriptor as proof of holding it. Both
 * ways in share one attempt, which records its outcome in the state: the public constructor
 * repeats it until a deadline and turns failure into exceptions, while tryLock runs it once and
 * leaves the state to the caller. The lock lasts until the descriptor is released in the
 * background or closed by the destructor.
 */
#include "archivelock.h"

#include "archiveerror.h"
#include "filerange.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

bool ArchiveLock::writable() const
{
    if (m_fd < 0)
        return false;
    const int flags = ::fcntl(m_fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

void ArchiveLock::attempt(const std::string &target, FileSystem &fs)
{
    // Busy stands unless a later step replaces it, so each early return that leaves it tells the
    // constructor to try again.
    m_state = State::Busy;
    m_openFailed = false;
    bool forWriting = true;
    int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
        forWriting = false;
        fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        m_state = State::Unavailable;
        // Saved at once, since later calls may overwrite errno.
        m_error = errno;
        m_openFailed = true;
        return;
    }
    if (const int code = fs.lock(fd, forWriting)) {
        ::close(fd);
        // Taken by another (the two answers POSIX allows), or no locks here.
        if (code != EAGAIN && code != EACCES) {
            m_state = State::Unavailable;
            m_error = code;
        }
        return;
    }
    // Still the file the path names? A save that held the lock before may
    // have renamed a new archive onto the path.
    struct stat held, named;
    // If the path was removed meanwhile, stat fails and the state stays Busy; the next attempt's
    // open then reports ENOENT as Unavailable.
    if (::fstat(fd, &held) != 0 || ::stat(target.c_str(), &named) != 0
        || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_state = State::Locked;
}

QString ArchiveLock::unavailableReason() const
{
    return QString::fromLocal8Bit(std::strerror(m_error));
}

ArchiveLock::ArchiveLock(
    const std::string &target, const QString &displayPath, int waitMs, FileSystem &fs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        attempt(target, fs);
        if (m_state == State::Locked)
            return;
        if (m_state == State::Unavailable) {
            if (!m_openFailed)
                throw ArchiveError(displayPath,
                    QStringLiteral("was not changed: it cannot be locked here (%1), so a save "
                                   "from another window or computer could not be kept from "
                                   "overlapping this one. Locks are unavailable on this file "
                                   "system; copy the job to a local disk to update it")
                        .arg(unavailableReason()));
            throw ArchiveError(
                displayPath, QStringLiteral("cannot be saved: %1").arg(unavailableReason()));
        }
        // Checked after the attempt, so a waitMs of 0 still tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            throw ArchiveError(displayPath,
                QStringLiteral("was not changed: another save of this archive is in progress "
                               "(another window or another user); try again when it is done"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ArchiveLock ArchiveLock::tryLock(const std::string &target, FileSystem &fs)
{
    ArchiveLock lock;
    lock.attempt(target, fs);
    return lock;
}

ArchiveLock::ArchiveLock(ArchiveLock &&other) noexcept
    : m_fd(other.m_fd)
    , m_state(other.m_state)
    , m_error(other.m_error)
    , m_openFailed(other.m_openFailed)
{
    // Keeps the moved-from object's destructor from closing the descriptor, which would drop the
    // lock the new object holds.
    other.m_fd = -1;
}

void ArchiveLock::releaseInBackground()
{
    if (m_fd < 0)
        return;
    struct flock whole
    {
    };
    // With l_start and l_len left at zero, the range runs from the first byte to the end of the
    // file, however far it grows.
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    ::fcntl(m_fd, F_OFD_SETLK, &whole);
    FileRange::closeInBackground(m_fd);
    m_fd = -1;
}

ArchiveLock::~ArchiveLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
}
