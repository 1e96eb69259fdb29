#ifndef KORVATH_ARCHIVESAVER_H
#define KORVATH_ARCHIVESAVER_H

#include "filesystem.h"
#include "zipdirectory.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

// Rewrites a job archive atomically and durably, one save of an archive at a
// time across processes: with the archive locked, the new archive is written
// completely to "<archive>.temp" beside it, every copied entry's CRC is
// checked, the file is synced, given the archive's permission bits, and put
// in the archive's place (see DurableReplace). An archive whose permission
// bits deny this user writing is not replaced. On any failure the temporary
// file is removed and the archive is left as it was. Memory stays bounded
// whatever the entries' sizes.
class ArchiveSaver
{
public:
    // Progress of a save in bytes of the new archive written so far.
    using Progress = std::function<void(std::int64_t written, std::int64_t total)>;

    struct Result
    {
        // The new archive's entries, for the next save's check.
        ZipDirectory directory;
        // Set when the archive was replaced but may not be durable yet, or
        // was first restored from an interrupted save.
        QString warning;
    };

    // Writes every entry of the archive at path except "pcbj.info", in
    // central-directory order, with its uncompressed content, then
    // "pcbj.info" holding infoText; all stored, with the time of the save.
    // When expected is given, the archive must still hold exactly those
    // entries (names, sizes, CRCs), else nothing is written. Throws
    // ArchiveError.
    // Memory that runs out is said as that ("not enough memory to save
    // it"), never ends the program.
    static Result save(const QString &path, const std::string &infoText,
        const Progress &progress = {}, const ZipDirectory *expected = nullptr,
        FileSystem &fs = FileSystem::standard());

    // Whether a save could go ahead now, writing nothing: the archive still
    // exists, is the one opened (expected), can be locked, may be replaced
    // by this user (permission bits, immutable mark, folder), no interrupted
    // save of it is pending, every entry can be copied (a stream's window
    // included), and its disk has room for a new archive with an info
    // document of about infoSize bytes (and for its growth, should it be
    // copied over in place). Throws ArchiveError naming the reason, as
    // save() would.
    // What the check found a save would need: bytes on the disk of the
    // folder's device, which has available bytes free (-1: not known).
    struct Needs
    {
        std::int64_t bytes = 0;
        std::int64_t available = -1;
        std::uint64_t device = 0;
    };
    static Needs check(const QString &path, std::size_t infoSize, const ZipDirectory *expected,
        FileSystem &fs = FileSystem::standard());

    // Without TZ glibc looks at the time-zone file again for every local time
    // it converts, as every save does for its entries' time; naming the file it would read anyway (when TZ is unset) makes it read
    // it once. Call once at start-up, before any thread is started.
    static void nameLocalTimeZone();

    // The size the new archive will have, to within a few bytes an entry.
    static std::int64_t estimatedSize(const ZipDirectory &directory, std::size_t infoSize);

private:
    // How far a save got, for what an exception in it leaves behind.
    enum class Stage { Checking, Writing, Replacing };
    // save() itself; recovered: what settling an interrupted save said.
    static Result saveUnguarded(const QString &path, const std::string &infoText,
        const Progress &progress, const ZipDirectory *expected, FileSystem &fs, Stage *stage,
        QString *recovered);
};

#endif
