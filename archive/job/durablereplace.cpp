#include "durablereplace.h"

#include "archiveerror.h"
#include "filerange.h"
#include "zipdirectory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::function<int(const char *, const char *)> DurableReplace::renameHook;
std::function<int(const std::string &)> DurableReplace::directorySyncHook;
std::function<void(const char *, std::int64_t)> DurableReplace::copyHook;

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

void step(const char *name, std::int64_t bytes = -1)
{
    if (DurableReplace::copyHook)
        DurableReplace::copyHook(name, bytes);
}

int renameFile(const std::string &from, const std::string &to)
{
    if (DurableReplace::renameHook)
        return DurableReplace::renameHook(from.c_str(), to.c_str());
    return ::rename(from.c_str(), to.c_str());
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies temp over the open target and syncs it; 0 or the errno.
int copyInto(const std::string &temp, int out)
{
    Fd in { ::open(temp.c_str(), O_RDONLY | O_CLOEXEC) };
    if (in.fd < 0)
        return errno;
    std::vector<char> buffer(std::size_t(1) << 20);
    off_t total = 0;
    for (;;) {
        const long long n = FileRange::readSome(
            in.fd, static_cast<std::uint64_t>(total), buffer.data(), buffer.size());
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        const int written = FileRange::writeAt(
            out, static_cast<std::uint64_t>(total), buffer.data(), static_cast<std::size_t>(n));
        if (written != 0)
            return written;
        total += static_cast<off_t>(n);
        step("copied", total);
    }
    if (::ftruncate(out, total) != 0 || ::fsync(out) != 0)
        return errno;
    step("synced");
    return 0;
}

QString durabilityWarning(const QString &displayPath, int code)
{
    return QStringLiteral("%1 was replaced by the new archive, but its folder could not be "
                          "synced (%2): the change may not be on the disk yet and could be lost "
                          "in a power failure.")
        .arg(displayPath, systemError(code));
}

} // namespace

std::string DurableReplace::tempPath(const std::string &target)
{
    return target + ".temp";
}

std::string DurableReplace::markerPath(const std::string &target)
{
    return target + ".replacing";
}

int DurableReplace::syncDirectory(const std::string &directory)
{
    if (directorySyncHook)
        return directorySyncHook(directory);
    Fd fd { ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (fd.fd < 0)
        return errno;
    // Some file systems cannot sync a folder; that is no failure of ours.
    if (::fsync(fd.fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        return errno;
    return 0;
}

QString DurableReplace::replace(const std::string &temp, const std::string &target,
    const std::string &directory, const QString &displayPath)
{
    if (renameFile(temp, target) == 0) {
        const int code = syncDirectory(directory);
        return code ? durabilityWarning(displayPath, code) : QString();
    }
    const int refused = errno;
    if (refused != EEXIST && refused != EBUSY && refused != EPERM) {
        ::unlink(temp.c_str());
        throw ArchiveError(displayPath,
            QStringLiteral("was not changed; the new archive could not replace it: %1")
                .arg(systemError(refused)));
    }

    // Copy over the archive in place, marked so that an interrupted copy is
    // finished from the temporary file later.
    Fd out { ::open(target.c_str(), O_WRONLY | O_CLOEXEC) };
    if (out.fd < 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        throw ArchiveError(displayPath,
            QStringLiteral("was not changed; the new archive could not replace it: %1")
                .arg(systemError(code)));
    }
    const std::string marker = markerPath(target);
    {
        Fd mark { ::open(
            marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) };
        int code = mark.fd < 0 ? errno : (::fsync(mark.fd) != 0 ? errno : 0);
        if (code == 0)
            code = syncDirectory(directory);
        if (code != 0) {
            ::unlink(marker.c_str());
            ::unlink(temp.c_str());
            throw ArchiveError(displayPath,
                QStringLiteral("was not changed; the new archive could not replace it: %1")
                    .arg(systemError(code)));
        }
    }
    step("marked");
    const int code = copyInto(temp, out.fd);
    if (code != 0)
        throw ArchiveError(displayPath,
            QStringLiteral("could not be replaced completely (%1). The complete new archive is "
                           "kept as %2; the archive is restored from it when it is next opened "
                           "or saved.")
                .arg(systemError(code), QString::fromStdString(temp)));
    ::unlink(marker.c_str());
    step("unmarked");
    ::unlink(temp.c_str());
    const int synced = syncDirectory(directory);
    return synced ? durabilityWarning(displayPath, synced) : QString();
}

QString DurableReplace::recoverInterrupted(const std::string &target, const QString &displayPath)
{
    const std::string marker = markerPath(target);
    if (!exists(marker))
        return QString();
    const std::string temp = tempPath(target);
    if (!exists(temp)) {
        // The marker goes before the temporary file: without the file the
        // copy had finished.
        ::unlink(marker.c_str());
        return QString();
    }
    const QString tempShown = QString::fromStdString(temp);
    {
        Fd check { ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) };
        if (check.fd < 0)
            throw ArchiveError(displayPath,
                QStringLiteral("may be damaged by an interrupted save, and its complete copy %1 "
                               "cannot be read: %2")
                    .arg(tempShown, systemError(errno)));
        ZipDirectory::read(check.fd, tempShown);
    }
    std::string directory = target.substr(0, target.rfind('/'));
    if (directory.empty())
        directory = "/";
    if (renameFile(temp, target) != 0) {
        Fd out { ::open(target.c_str(), O_WRONLY | O_CLOEXEC) };
        const int code = out.fd < 0 ? errno : copyInto(temp, out.fd);
        if (code != 0)
            throw ArchiveError(displayPath,
                QStringLiteral("was damaged by a save that was interrupted while replacing it, "
                               "and restoring it from %1 failed: %2")
                    .arg(tempShown, systemError(code)));
        ::unlink(temp.c_str());
    }
    ::unlink(marker.c_str());
    const int synced = syncDirectory(directory);
    const QString restored = QStringLiteral("%1 was left half-written by a save that was "
                                            "interrupted while replacing it; it has been restored "
                                            "from the complete new archive that save had written "
                                            "(%2).")
                                 .arg(displayPath, tempShown);
    return synced ? restored + QLatin1Char('\n') + durabilityWarning(displayPath, synced)
                  : restored;
}
