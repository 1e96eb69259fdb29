#include "archivelock.h"

#include "archiveerror.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

int ArchiveLock::attempt(const std::string &target)
{
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return code == EWOULDBLOCK ? 0 : -1;
    }
    // Still the file the path names? A save that held the lock before may
    // have renamed a new archive onto the path.
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || ::stat(target.c_str(), &named) != 0
        || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        ::close(fd);
        return 0;
    }
    m_fd = fd;
    return 1;
}

ArchiveLock::ArchiveLock(const std::string &target, const QString &displayPath, int waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const int result = attempt(target);
        if (result > 0)
            return;
        if (result < 0)
            throw ArchiveError(displayPath,
                QStringLiteral("cannot be saved: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (std::chrono::steady_clock::now() >= deadline)
            throw ArchiveError(displayPath,
                QStringLiteral("was not changed: another save of this archive is in progress "
                               "(another window or another user); try again when it is done"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ArchiveLock ArchiveLock::tryLock(const std::string &target)
{
    ArchiveLock lock;
    lock.attempt(target);
    return lock;
}

ArchiveLock::ArchiveLock(ArchiveLock &&other) noexcept
    : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

void ArchiveLock::releaseInBackground()
{
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    const int fd = m_fd;
    m_fd = -1;
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error &) {
        ::close(fd); // no thread to be had: here, then
    }
}

ArchiveLock::~ArchiveLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
}
