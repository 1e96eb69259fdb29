#include "durablereplace.h"

#include "archiveerror.h"
#include "filerange.h"
#include "replacemarker.h"
#include "zipdirectory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Closes its descriptor on every way out of a scope. It must not be copied, or the descriptor
// would be closed twice.
struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies temp over the open target a megabyte at a time from the start (the
// writes begin at page boundaries, see ReplaceMarker), truncates it to the
// new length and syncs it; 0 or the errno.
int copyInto(const std::string &temp, int out, FileSystem &fs)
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
        const int written = fs.writeAt(
            out, static_cast<std::uint64_t>(total), buffer.data(), static_cast<std::size_t>(n));
        if (written != 0)
            return written;
        total += static_cast<off_t>(n);
        fs.step("copied", total);
    }
    if (::ftruncate(out, total) != 0)
        return errno;
    if (::fsync(out) != 0)
        return errno;
    fs.step("synced", -1);
    return 0;
}

// The copy is done: the archive gets the time it was changed.
void touch(int fd)
{
    const struct timespec times[2] = { { 0, UTIME_OMIT }, { 0, UTIME_NOW } };
    ::futimens(fd, times);
}

// Writes and syncs the marker; 0 or the errno. It carries the archive's
// access (archive: its stat), its group's included, so that whoever may
// save the archive may read the marker and settle an interrupted copy.
int writeMarker(const std::string &marker, const std::string &directory, const std::string &text,
    const struct stat &archive, FileSystem &fs)
{
    const mode_t mode = (archive.st_mode & 0666) | 0600;
    Fd mark { ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode) };
    if (mark.fd < 0)
        return errno;
    // As the archive's: the group (where this user is in it), and the mode
    // whatever the umask took away.
    if (::fchown(mark.fd, static_cast<uid_t>(-1), archive.st_gid) != 0) {
        // Not in the archive's group: the marker stays this user's own.
    }
    ::fchmod(mark.fd, mode);
    int code = FileRange::writeAt(mark.fd, 0, text.data(), text.size());
    if (code == 0 && ::fsync(mark.fd) != 0)
        code = errno;
    if (code == 0)
        code = fs.syncDirectory(directory);
    return code;
}

std::string readMarker(const std::string &marker)
{
    Fd fd { ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) };
    if (fd.fd < 0)
        return std::string();
    // A CRC a page of the archive: some 2.7 MB a gigabyte, bounded here far
    // above any job's.
    struct stat st;
    if (::fstat(fd.fd, &st) != 0)
        return std::string();
    std::string text(
        static_cast<std::size_t>(std::min<off_t>(std::max<off_t>(st.st_size, 0), off_t(64) << 20)),
        '\0');
    const long long n = FileRange::readSome(fd.fd, 0, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// A marker whose archive was restored, but whose temporary file could not
// be removed.
const char settledHeading[] = "korvath replaced";

void writeSettled(const std::string &marker)
{
    Fd mark { ::open(marker.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC) };
    if (mark.fd < 0)
        return;
    const std::string text = std::string(settledHeading) + "\n";
    if (FileRange::writeAt(mark.fd, 0, text.data(), text.size()) == 0)
        ::fsync(mark.fd);
}

std::string folderOf(const std::string &target)
{
    // "/jobs/a.zorud" gives "/jobs", "/a.zorud" gives "/" and a bare "a.zorud" gives ".", so the
    // result is never empty.
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : target.substr(0, slash);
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

QString DurableReplace::replace(const std::string &temp, const std::string &target,
    const std::string &directory, const QString &displayPath, int lockedFd, FileSystem &fs,
    bool *copiedOver, bool inPlace)
{
    if (copiedOver)
        *copiedOver = false;
    if (!inPlace && fs.rename(temp.c_str(), target.c_str()) == 0) {
        const int code = fs.syncDirectory(directory);
        return code ? durabilityWarning(displayPath, code) : QString();
    }
    const int refused = inPlace ? EPERM : errno;
    if (refused != EEXIST && refused != EBUSY && refused != EPERM) {
        ::unlink(temp.c_str());
        throw ArchiveError(displayPath,
            QStringLiteral("was not changed; the new archive could not replace it: %1")
                .arg(systemError(refused)));
    }

    // Copy over the archive in place, marked so that an interrupted copy is
    // finished from the temporary file later.
    const auto notReplaced = [&](int code) {
        ::unlink(temp.c_str());
        return ArchiveError(displayPath,
            QStringLiteral("was not changed; the new archive could not replace it: %1")
                .arg(systemError(code)));
    };
    struct stat before;
    if (::fstat(lockedFd, &before) != 0)
        throw notReplaced(errno);
    std::optional<ReplaceMarker> record;
    {
        Fd in { ::open(temp.c_str(), O_RDONLY | O_CLOEXEC) };
        if (in.fd < 0)
            throw notReplaced(errno);
        record = ReplaceMarker::describe(before, lockedFd, in.fd);
        if (!record)
            throw notReplaced(errno ? errno : EIO);
    }
    const std::string marker = markerPath(target);
    if (const int code = writeMarker(marker, directory, record->text(), before, fs)) {
        ::unlink(marker.c_str());
        throw notReplaced(code);
    }
    fs.step("marked", -1);
    const int code = copyInto(temp, lockedFd, fs);
    if (code != 0)
        throw ArchiveError(displayPath,
            QStringLiteral("could not be replaced completely (%1). The complete new archive is "
                           "kept as %2; the archive is restored from it when it is next opened "
                           "or saved.")
                .arg(systemError(code), QString::fromStdString(temp)));
    ::unlink(marker.c_str());
    fs.step("unmarked", -1);
    if (copiedOver)
        *copiedOver = true;
    touch(lockedFd);
    ::unlink(temp.c_str());
    const int synced = fs.syncDirectory(directory);
    return synced ? durabilityWarning(displayPath, synced) : QString();
}

// Attempt 1 turns "/jobs/a.zorud" into "/jobs/a.interrupted-save.zorud", attempt 2 into
// "/jobs/a.interrupted-save-2.zorud".
std::string DurableReplace::keptName(const std::string &target, int attempt)
{
    const std::size_t slash = target.rfind('/');
    const std::size_t dot = target.rfind('.');
    // A dot in a folder's name or right after the last slash starts no extension: "/my.jobs/board"
    // and "/jobs/.board" both get the default one.
    const bool hasExtension
        = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? target.substr(0, dot) : target;
    const std::string extension = hasExtension ? target.substr(dot) : std::string(".zorud");
    return stem + ".interrupted-save" + (attempt > 1 ? "-" + std::to_string(attempt) : "")
        + extension;
}

namespace {

// Whether the file open on fd reads as a sound archive (its list of
// entries, at least).
bool readsAsArchive(int fd, const QString &shown)
{
    try {
        ZipDirectory::read(fd, shown);
        return true;
    } catch (const ArchiveError &) {
        return false;
    }
}

// Moves the temporary file to a name of its own beside the archive, never
// over another file; the kept name, or empty (errno set) when it cannot be.
std::string keepAside(const std::string &temp, const std::string &target)
{
    // Numbers 1 to 99 are tried, going on only when a name is taken. RENAME_NOREPLACE makes the
    // test and the move one step, so a file that appears in between is not overwritten.
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string kept = DurableReplace::keptName(target, attempt);
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0)
            return kept;
        if (errno == EINVAL || errno == ENOSYS) {
            // No RENAME_NOREPLACE on this file system: a link cannot replace.
            if (::link(temp.c_str(), kept.c_str()) == 0) {
                ::unlink(temp.c_str());
                return kept;
            }
        }
        // errno comes from the link when that was tried, else from the rename.
        if (errno != EEXIST)
            return std::string();
    }
    errno = EEXIST;
    return std::string();
}

} // namespace

DurableReplace::Recovery DurableReplace::recoverInterrupted(
    const std::string &target, const QString &displayPath, int lockedFd, FileSystem &fs)
{
    Recovery recovery;
    const std::string marker = markerPath(target);
    if (!exists(marker))
        return recovery;
    const std::string temp = tempPath(target);
    if (!exists(temp)) {
        // The marker goes before the temporary file: without the file the
        // copy had finished.
        ::unlink(marker.c_str());
        return recovery;
    }
    const QString tempShown = QString::fromStdString(temp);
    const QString markerShown = QString::fromStdString(marker);
    const std::string directory = folderOf(target);
    if (readMarker(marker).rfind(settledHeading, 0) == 0) {
        // Restored already by a user who could not remove the files.
        if (::unlink(temp.c_str()) == 0 || errno == ENOENT)
            ::unlink(marker.c_str());
        return recovery;
    }
    const auto unresolved = [&](const QString &why) {
        return ArchiveError(displayPath,
            QStringLiteral("was being replaced by a save that was interrupted, and %1; it and "
                           "the new archive %2 are left as they are. Move %2 and %3 away to "
                           "go on (keep %2 if the archive does not open: it holds that save)")
                .arg(why, tempShown, markerShown));
    };

    Fd check { ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) };
    if (check.fd < 0)
        throw unresolved(
            QStringLiteral("that new archive cannot be read (%1)").arg(systemError(errno)));
    struct stat now;
    if (::fstat(lockedFd, &now) != 0)
        throw unresolved(QStringLiteral("it cannot be examined (%1)").arg(systemError(errno)));

    // Restore only what the interrupted copy alone touched, from the
    // complete copy it had.
    const std::optional<ReplaceMarker> record = ReplaceMarker::parse(readMarker(marker));
    QString keptWhy;
    if (record) {
        std::int64_t size = 0;
        std::uint32_t crc = 0;
        if (!ReplaceMarker::measure(check.fd, &size, &crc))
            throw unresolved(
                QStringLiteral("that new archive cannot be read (%1)").arg(systemError(errno)));
        if (!record->tempIntact(size, crc))
            keptWhy = QStringLiteral("A save of %1 was interrupted while replacing it, and the new "
                                     "archive it left is not complete; %1 was left as it is, and "
                                     "that new archive is kept as %2.");
        else if (!record->onlyCopiedOver(now, lockedFd, check.fd))
            keptWhy = QStringLiteral("%1 was changed by another program after a save of it was "
                                     "interrupted while replacing it, so it was left as it is "
                                     "now; the archive that save had written is kept as %2.");
    } else if (readsAsArchive(lockedFd, displayPath)) {
        // A marker without a record (an earlier version's): restore only an
        // archive that is damaged.
        keptWhy = QStringLiteral("A save of %1 was interrupted while replacing it, but %1 reads as "
                                 "a sound archive, so it was left as it is; the archive that save "
                                 "had written is kept as %2.");
    }
    if (keptWhy.isEmpty() && !readsAsArchive(check.fd, tempShown))
        keptWhy = QStringLiteral("A save of %1 was interrupted while replacing it, and the new "
                                 "archive it left is damaged; %1 was left as it is, and that new "
                                 "archive is kept as %2.");

    if (!keptWhy.isEmpty()) {
        const std::string kept = keepAside(temp, target);
        if (kept.empty())
            throw unresolved(QStringLiteral("the new archive cannot be kept under another name "
                                            "(%1)")
                                 .arg(systemError(errno)));
        ::unlink(marker.c_str());
        const int synced = fs.syncDirectory(directory);
        recovery.notice = keptWhy.arg(displayPath, QString::fromStdString(kept));
        if (synced)
            recovery.notice += QLatin1Char('\n') + durabilityWarning(displayPath, synced);
        return recovery;
    }

    if (fs.rename(temp.c_str(), target.c_str()) == 0) {
        recovery.renamed = true;
    } else {
        const int code = copyInto(temp, lockedFd, fs);
        if (code != 0)
            throw ArchiveError(displayPath,
                QStringLiteral("was damaged by a save that was interrupted while replacing it, "
                               "and restoring it from %1 failed: %2")
                    .arg(tempShown, systemError(code)));
        touch(lockedFd);
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
            // Another user's files in a sticky folder: restored, but only
            // their owner may remove them. The marker then says so, and the
            // archive is not restored from them again.
            const int kept = errno;
            writeSettled(marker);
            fs.syncDirectory(directory);
            recovery.notice = QStringLiteral("%1 was left half-written by a save that was "
                                             "interrupted while replacing it; it has been "
                                             "restored from the complete new archive that save "
                                             "had written (%2), which cannot be removed here "
                                             "(%3): its owner may remove it and %4.")
                                  .arg(displayPath, tempShown, systemError(kept), markerShown);
            return recovery;
        }
    }
    ::unlink(marker.c_str());
    const int synced = fs.syncDirectory(directory);
    recovery.notice = QStringLiteral("%1 was left half-written by a save that was "
                                     "interrupted while replacing it; it has been restored "
                                     "from the complete new archive that save had written "
                                     "(%2).")
                          .arg(displayPath, tempShown);
    if (synced)
        recovery.notice += QLatin1Char('\n') + durabilityWarning(displayPath, synced);
    return recovery;
}
