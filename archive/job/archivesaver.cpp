#include "archivesaver.h"

#include "archiveerror.h"
#include "archivelock.h"
#include "durablereplace.h"
#include "entrycopier.h"
#include "entrydecoder.h"
#include "filerange.h"
#include "zipwriter.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

const char infoName[] = "pcbj.info";

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The archive a path names (through a symbolic link), its temporary file and
// its folder.
struct Paths
{
    std::string target;
    std::string temp;
    std::string directory;

    explicit Paths(const QString &path)
    {
        const QFileInfo info(path);
        const QString real = info.isSymLink() ? info.canonicalFilePath() : info.absoluteFilePath();
        target = QFile::encodeName(real).toStdString();
        temp = DurableReplace::tempPath(target);
        directory = QFile::encodeName(QFileInfo(real).absolutePath()).toStdString();
    }
};

// Refuses an archive this user is not meant to replace: its permission bits
// deny writing (for root, whom the bits do not stop, no write bit at all),
// it is marked immutable or append-only, it lies on a read-only file
// system, or its folder does not let the user replace it. The replace
// itself needs only the folder's permission, so without this a protected
// archive would be overwritten.
void refuseUnwritable(const QString &path, const Paths &paths, const struct stat &st, int fd)
{
    const QString protectedText = QStringLiteral(
        "is write-protected; nothing was written. Remove the protection (chmod u+w) to update it");
    if (::geteuid() == 0) {
        if (!(st.st_mode & 0222))
            throw ArchiveError(path, protectedText);
    } else if (::faccessat(AT_FDCWD, paths.target.c_str(), W_OK, AT_EACCESS) != 0) {
        if (errno == EACCES)
            throw ArchiveError(path, protectedText);
        if (errno == EROFS)
            throw ArchiveError(
                path, QStringLiteral("is on a read-only file system; nothing was written"));
    }
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
        throw ArchiveError(path,
            QStringLiteral("is marked immutable or append-only (chattr); nothing was written. "
                           "Remove the mark (chattr -i -a) to update it"));
    if (::faccessat(AT_FDCWD, paths.directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        throw ArchiveError(path,
            QStringLiteral("cannot be saved: its folder %1 does not let this user replace it "
                           "(%2); nothing was written")
                .arg(QString::fromStdString(paths.directory), systemError(errno)));
}

// The archive's entries as the locked file holds them, checked against what
// was opened when that is given.
ZipDirectory lockedDirectory(const QString &path, int fd, const ZipDirectory *expected)
{
    ZipDirectory old;
    try {
        old = ZipDirectory::read(fd, path);
    } catch (const ArchiveError &error) {
        if (!expected)
            throw;
        throw ArchiveError(path,
            QStringLiteral("changed on disk since it was opened; nothing was written (it %1)")
                .arg(error.problem()));
    }
    if (expected && !expected->sameEntries(old))
        throw ArchiveError(
            path, QStringLiteral("changed on disk since it was opened; nothing was written"));
    return old;
}

// Returns the new archive's estimated size; throws when the folder's disk
// has less room.
// oldSize: the archive's length now. Where the new archive is copied over
// the old one in place, the archive grows to the new length while the new
// one still stands beside it: that growth is counted too.
std::int64_t requireRoom(const QString &path, const Paths &paths, const ZipDirectory &old,
    std::size_t infoSize, std::int64_t oldSize, FileSystem &fs, std::int64_t *free = nullptr)
{
    const std::int64_t size = ArchiveSaver::estimatedSize(old, infoSize);
    const std::int64_t needed = size + std::max<std::int64_t>(0, size - oldSize);
    const std::int64_t available = fs.freeSpace(paths.directory);
    if (free)
        *free = available;
    if (available >= 0 && available < needed)
        throw ArchiveError(path,
            QStringLiteral("cannot be saved: the disk needs %1 MB free for the new archive "
                           "but has only %2 MB")
                .arg(QString::number((needed + (1 << 20) - 1) >> 20),
                    QString::number(available >> 20)));
    return needed;
}

bool isAscii(const std::string &text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// An entry's name is marked UTF-8 where the old archive marked it so, or
// gave it as Unicode text (the field 0x7075, not written again); a name in
// plain ASCII is not marked, whatever the old archive did.
bool savedAsUtf8(const ZipEntry &entry)
{
    return !isAscii(entry.savedName()) && (entry.utf8() || entry.unicodePath);
}

// Every copied entry of the written archive, read back, against the old
// one: its name, size and CRC (which the copy checked against the bytes).
QString checkWritten(const std::string &temp, const ZipDirectory &old,
    const std::vector<std::size_t> &copied, ZipDirectory *written)
{
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("the new archive cannot be read back: %1").arg(systemError(errno));
    try {
        *written = ZipDirectory::read(fd, QString::fromStdString(temp));
    } catch (const ArchiveError &error) {
        ::close(fd);
        return QStringLiteral("the new archive cannot be read back: %1").arg(error.problem());
    }
    ::close(fd);
    const auto &entries = written->entries();
    if (entries.size() != copied.size() + 1)
        return QStringLiteral("the new archive holds %1 entries instead of %2")
            .arg(entries.size())
            .arg(copied.size() + 1);
    for (std::size_t i = 0; i < copied.size(); ++i) {
        const ZipEntry &before = old.entries()[copied[i]];
        if (entries[i].name != before.savedName())
            return QStringLiteral("entry \"%1\": its name changed while writing")
                .arg(ZipDirectory::displayName(before));
        if (entries[i].crc != before.crc || entries[i].size != before.size)
            return QStringLiteral("entry \"%1\": CRC error (the entry is damaged)")
                .arg(ZipDirectory::displayName(before));
    }
    return QString();
}

// Gives the file at temp the owner and group of old, on a descriptor of
// its own (never through a link). Empty when both were kept; what the
// operator should know when only the group was; "-" when not even that.
QString keepOwners(const std::string &temp, const struct stat &old)
{
    const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("-");
    QString said;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) {
            said = QStringLiteral("it now belongs to you instead of user %1, who could not be "
                                  "kept as its owner; its group and permissions are kept")
                       .arg(old.st_uid);
        } else if (((old.st_mode >> 3) & 07) & ~(old.st_mode & 07)) {
            // The group had access that others have not: it would be lost.
            ::close(fd);
            return QStringLiteral("-");
        } else {
            said = QStringLiteral("it now belongs to you instead of user %1 and group %2, who "
                                  "could not be kept; its permissions, which give everyone the "
                                  "group's access, are kept")
                       .arg(old.st_uid)
                       .arg(old.st_gid);
        }
    }
    // chown may clear set-id bits; the permission bits are the old ones.
    ::fchmod(fd, old.st_mode & 07777);
    ::close(fd);
    return said;
}

// Gives the file at temp every extended attribute of the archive open on
// fd, its POSIX ACL (system.posix_acl_access) among them. False when one
// could not be read or given: the new file would lose it.
bool keepAttributes(const std::string &temp, int fd)
{
    const ssize_t length = ::flistxattr(fd, nullptr, 0);
    if (length < 0)
        return errno == ENOTSUP; // a file system without them: nothing to keep
    if (length == 0)
        return true;
    std::vector<char> names(static_cast<std::size_t>(length));
    const ssize_t listed = ::flistxattr(fd, names.data(), names.size());
    if (listed < 0)
        return false;
    const int out = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0)
        return false;
    bool kept = true;
    for (std::size_t at = 0; kept && at < static_cast<std::size_t>(listed);) {
        const char *name = names.data() + at;
        at += std::strlen(name) + 1;
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        std::vector<char> value(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
        kept = size >= 0 && ::fgetxattr(fd, name, value.data(), value.size()) == size
            && ::fsetxattr(out, name, value.data(), value.size(), 0) == 0;
    }
    ::close(out);
    return kept;
}

} // namespace

void ArchiveSaver::nameLocalTimeZone()
{
    if (!qEnvironmentVariableIsSet("TZ") && QFileInfo::exists(QStringLiteral("/etc/localtime")))
        qputenv("TZ", ":/etc/localtime");
}

std::int64_t ArchiveSaver::estimatedSize(const ZipDirectory &directory, std::size_t infoSize)
{
    std::int64_t total = 22 + 56 + 20 + 2 * 200 + static_cast<std::int64_t>(infoSize);
    for (const ZipEntry &entry : directory.entries()) {
        // Local header, central header, names, ZIP64 and descriptor room.
        total += 200 + 2 * static_cast<std::int64_t>(entry.name.size());
        if (entry.name != infoName)
            total += static_cast<std::int64_t>(entry.size);
    }
    return total;
}

ArchiveSaver::Result ArchiveSaver::save(const QString &path, const std::string &infoText,
    const Progress &progress, const ZipDirectory *expected, FileSystem &fs)
{
    Stage stage = Stage::Checking;
    QString recovered;
    try {
        return saveUnguarded(path, infoText, progress, expected, fs, &stage, &recovered);
    } catch (const ArchiveError &error) {
        // What settling an interrupted save did first is said with any
        // failure after it: the archive may have changed before this one.
        if (recovered.isEmpty() || error.message().contains(recovered))
            throw;
        throw ArchiveError(path, error.problem() + QStringLiteral(".\n") + recovered);
    } catch (const std::bad_alloc &) {
        // Before the replacement the archive is untouched; the partial new
        // one, once this save made it (under the lock), is removed.
        if (stage != Stage::Replacing) {
            if (stage == Stage::Writing)
                ::unlink(Paths(path).temp.c_str());
            throw ArchiveError(
                path, QStringLiteral("not enough memory to save it; nothing was written"));
        }
        throw ArchiveError(path,
            QStringLiteral("ran out of memory while it was being replaced; open it again to see "
                           "which version it holds"));
    }
}

ArchiveSaver::Result ArchiveSaver::saveUnguarded(const QString &path, const std::string &infoText,
    const Progress &progress, const ZipDirectory *expected, FileSystem &fs, Stage *stage,
    QString *recovered)
{
    // Write through a symbolic link to the archive it names, so the link stays.
    const Paths paths(path);
    const std::string &target = paths.target;
    const std::string &temp = paths.temp;
    const std::string &directory = paths.directory;

    struct stat targetStat;
    if (::stat(target.c_str(), &targetStat) != 0)
        throw ArchiveError(path, QStringLiteral("cannot be saved: %1").arg(systemError(errno)));

    // One save of an archive at a time: everything below, the removal of a
    // leftover temporary file included, happens with the archive locked.
    auto lock = std::make_unique<ArchiveLock>(target, path, 3000, fs);
    Result result;
    const DurableReplace::Recovery recovery
        = DurableReplace::recoverInterrupted(target, path, lock->fd(), fs);
    result.warning = recovery.notice;
    *recovered = recovery.notice;
    // A recovery that renamed the complete copy into place leaves the lock
    // on the old file: the new one is locked (and read) instead.
    if (recovery.renamed)
        lock = std::make_unique<ArchiveLock>(target, path, 3000, fs);
    if (::fstat(lock->fd(), &targetStat) != 0)
        throw ArchiveError(path, QStringLiteral("cannot be saved: %1").arg(systemError(errno)));
    refuseUnwritable(path, paths, targetStat, lock->fd());

    const ZipDirectory old = [&] {
        try {
            return lockedDirectory(path, lock->fd(), expected);
        } catch (const ArchiveError &error) {
            // Restored from another save, which this one must not undo.
            if (recovery.notice.isEmpty())
                throw;
            throw ArchiveError(path, error.problem() + QStringLiteral(".\n") + recovery.notice);
        }
    }();

    std::vector<std::size_t> toCopy;
    toCopy.reserve(old.entries().size());
    for (std::size_t i = 0; i < old.entries().size(); ++i)
        if (old.entries()[i].name != infoName)
            toCopy.push_back(i);
    // Checks every entry before anything is written.
    EntryCopier copier(lock->fd(), old, path, toCopy);

    const std::int64_t needed = requireRoom(
        path, paths, old, infoText.size(), static_cast<std::int64_t>(targetStat.st_size), fs);

    // A leftover temporary file (or a link of that name) is removed, never
    // followed; it is no other save's, since we hold the lock.
    struct stat tempStat;
    if (::lstat(temp.c_str(), &tempStat) == 0) {
        if (S_ISDIR(tempStat.st_mode) || ::unlink(temp.c_str()) != 0)
            throw ArchiveError(path,
                QStringLiteral("cannot be saved: %1 is in the way and cannot "
                               "be removed")
                    .arg(QString::fromStdString(temp)));
    }

    *stage = Stage::Writing;
    ZipWriter writer(temp, targetStat.st_mode & 07777, std::time(nullptr));
    // The writer removes a file it did not finish.
    const auto failWriting = [&](const QString &what) {
        throw ArchiveError(
            path, QStringLiteral("was not changed; writing the new archive failed: %1").arg(what));
    };
    if (const int code = writer.create())
        throw ArchiveError(path, QStringLiteral("cannot be saved: %1").arg(systemError(code)));

    // The progress goes on in steps of a thousandth at least.
    std::int64_t said = 0;
    const auto tell = [&] {
        const auto at = static_cast<std::int64_t>(writer.offset());
        if (progress && at - said >= needed / 1000) {
            said = at;
            progress(std::min(at, needed), needed);
        }
    };
    copier.start();
    for (std::size_t n = 0; n < toCopy.size(); ++n) {
        const ZipEntry &entry = old.entries()[toCopy[n]];
        ZipWriter::Entry written;
        written.name = entry.savedName();
        written.utf8 = savedAsUtf8(entry);
        written.directory = entry.isDirectory() && entry.size == 0;
        written.size = entry.size;
        written.crc = entry.crc;
        int code = writer.begin(written);
        if (code == 0 && !written.directory)
            code = copier.copy(n, writer);
        if (code < 0)
            failWriting(copier.problem());
        if (code > 0)
            failWriting(systemError(code));
        tell();
    }
    ZipWriter::Entry info;
    info.name = infoName;
    info.size = infoText.size();
    info.crc = EntryDecoder::crc32(infoText.data(), infoText.size());
    int code = writer.begin(info);
    if (code == 0)
        code = writer.write(infoText.data(), infoText.size());
    // Writes the directory, then syncs and closes the temporary file.
    if (code == 0)
        code = writer.finish();
    if (code != 0)
        failWriting(systemError(code));
    QString damaged = checkWritten(temp, old, toCopy, &result.directory);
    if (!damaged.isEmpty()) {
        ::unlink(temp.c_str());
        throw ArchiveError(path,
            QStringLiteral("was not changed; writing the new archive failed: %1").arg(damaged));
    }

    // The new archive keeps the old one's owner and group. A save by another
    // user than the owner (a member of the archive's group) cannot give the
    // file away: it keeps the group then, so that the group, the owner
    // included, keeps its access, and says so; without even the group the
    // archive is not replaced.
    // What a new file in the archive's place could not carry (another
    // user's ownership, the archive's other names, an attribute or ACL that
    // cannot be given) is kept by copying the new archive over the old one
    // in place instead, as careful editors do; the file then stays the one
    // it was. Where even that is impossible, nothing is changed.
    const QString owners = keepOwners(temp, targetStat);
    const bool attributesKept = keepAttributes(temp, lock->fd());
    const bool inPlace = !owners.isEmpty() || targetStat.st_nlink > 1 || !attributesKept;
    if (inPlace && !lock->writable()) {
        ::unlink(temp.c_str());
        throw ArchiveError(path,
            QStringLiteral("was not changed: a new file in its place would lose %1, and it "
                           "cannot be written in place")
                .arg(!owners.isEmpty() ? QStringLiteral("its owner and group")
                        : targetStat.st_nlink > 1
                        ? QStringLiteral("its other names (hard links)")
                        : QStringLiteral("its extended attributes or ACL")));
    }
    // What the operator should know, a line each.
    const auto addWarning = [&result](const QString &text) {
        if (!text.isEmpty())
            result.warning += (result.warning.isEmpty() ? QString() : QStringLiteral("\n")) + text;
    };
    *stage = Stage::Replacing;
    bool copiedOver = false;
    addWarning(DurableReplace::replace(
        temp, target, directory, path, lock->fd(), fs, &copiedOver, inPlace));
    lock->releaseInBackground();
    if (progress)
        progress(needed, needed);
    return result;
}

ArchiveSaver::Needs ArchiveSaver::check(
    const QString &path, std::size_t infoSize, const ZipDirectory *expected, FileSystem &fs)
{
    const Paths paths(path);
    struct stat st;
    if (::stat(paths.target.c_str(), &st) != 0)
        throw ArchiveError(path,
            errno == ENOENT ? QStringLiteral("no longer exists; nothing was written")
                            : QStringLiteral("cannot be saved: %1; nothing was written")
                                  .arg(systemError(errno)));
    ArchiveLock lock = [&] {
        try {
            return ArchiveLock(paths.target, path, 500, fs);
        } catch (const ArchiveError &error) {
            throw ArchiveError(path, error.problem() + QStringLiteral("; nothing was written"));
        }
    }();
    if (::fstat(lock.fd(), &st) != 0)
        throw ArchiveError(path, QStringLiteral("cannot be saved: %1").arg(systemError(errno)));
    refuseUnwritable(path, paths, st, lock.fd());
    // A save would first settle an interrupted one, which may change the
    // archive: that is for the next open to do and to say, not a dry run.
    struct stat left;
    if (::lstat(DurableReplace::markerPath(paths.target).c_str(), &left) == 0
        && ::lstat(paths.temp.c_str(), &left) == 0)
        throw ArchiveError(path,
            QStringLiteral("has an interrupted save pending (%1 is beside it): open the job "
                           "again to settle it first; nothing was written")
                .arg(QString::fromStdString(DurableReplace::markerPath(paths.target))));
    const ZipDirectory old = lockedDirectory(path, lock.fd(), expected);
    std::vector<std::size_t> toCopy;
    for (std::size_t i = 0; i < old.entries().size(); ++i)
        if (old.entries()[i].name != infoName)
            toCopy.push_back(i);
    EntryCopier(lock.fd(), old, path, toCopy).probe();
    Needs needs;
    needs.bytes = requireRoom(
        path, paths, old, infoSize, static_cast<std::int64_t>(st.st_size), fs, &needs.available);
    struct stat folder;
    needs.device = ::stat(paths.directory.c_str(), &folder) == 0
        ? static_cast<std::uint64_t>(folder.st_dev)
        : 0;
    return needs;
}
