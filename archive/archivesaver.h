#ifndef KORVATH_ARCHIVESAVER_H
#define KORVATH_ARCHIVESAVER_H

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

// Rewrites a job archive atomically and durably: the new archive is written
// completely to "<archive>.temp" beside it, synced, given the archive's
// permission bits, renamed over the archive, and the directory is synced.
// On any failure the temporary file is removed and the archive is left as it
// was. Entries are streamed in chunks, so memory stays flat whatever their
// size.
class ArchiveSaver
{
public:
    // Progress of a save in bytes of the new archive written so far.
    using Progress = std::function<void(std::int64_t written, std::int64_t total)>;

    // Writes every entry of the archive at path except "pcbj.info", in
    // central-directory order, with its uncompressed content, then
    // "pcbj.info" holding infoText; all stored, with the time of the save.
    // Throws ArchiveError.
    static void save(
        const QString &path, const std::string &infoText, const Progress &progress = {});

    // The size the new archive will have, to within a few bytes an entry.
    static std::int64_t estimatedSize(const QString &path, std::size_t infoSize);

    // Seams for the tests: the rename that replaces the archive, and the
    // query for free space in a directory (bytes).
    static std::function<int(const char *from, const char *to)> renameHook;
    static std::function<std::int64_t(const std::string &directory)> freeSpaceHook;
};

#endif
