#ifndef KORVATH_DURABLEREPLACE_H
#define KORVATH_DURABLEREPLACE_H

#include "filesystem.h"

#include <QString>

#include <cstdint>
#include <string>

// Puts a complete, synced new archive ("<archive>.temp") in the place of the
// archive, so that after a crash or a kill at any moment the archive is the
// old one, the new one, or is restored from the complete new one at the next
// open or save.
//
// The rename onto the archive is atomic. Where the platform refuses it (a
// sticky folder, an archive of another owner), the new archive is copied
// over the old one in place; before that a marker "<archive>.replacing" is
// made and synced, and only after the copy is synced are the marker and then
// the temporary file removed. A marker beside a temporary file therefore
// means: the archive may be half-copied, the temporary file is complete.
// The marker records which file it guards and the CRC of each of its blocks
// before the copy (see ReplaceMarker): an archive that anything else changed
// since is told from one the copy left half-written by its contents alone,
// and is never overwritten by the old copy; the copy is then kept beside it
// under a name of its own, and the operator told. The marker carries the
// archive's access, so any user who may save the archive may settle it.
namespace DurableReplace {

std::string tempPath(const std::string &target);
std::string markerPath(const std::string &target);

// Replaces target by temp; lockedFd is the archive, locked and open for
// writing (an in-place copy writes through it: where locks are mandatory,
// as on SMB, no other descriptor could). Throws ArchiveError when the
// archive was not changed (the temporary file is then removed). Returns a
// warning when the archive was replaced but the folder could not be synced,
// so the change may not survive a power loss yet; empty otherwise.
// copiedOver, when given, is set when the new archive was copied over the
// old one in place (which keeps the old file, its owner and inode); inPlace
// copies over without trying the rename (to keep what a new file could not
// carry).
QString replace(const std::string &temp, const std::string &target, const std::string &directory,
    const QString &displayPath, int lockedFd, FileSystem &fs, bool *copiedOver = nullptr,
    bool inPlace = false);

struct Recovery
{
    // For the operator; empty when there was nothing to do.
    QString notice;
    // The path now names another file than the one locked (the complete
    // copy was renamed into place): lock and read it again.
    bool renamed = false;
};

// Finishes a replacement that was interrupted while copying over the
// archive: restores the archive from its complete temporary file when the
// marker shows that nothing but that copy touched it; otherwise keeps the
// archive as it is and the temporary file under a name of its own. Call
// with the archive locked (lockedFd). Throws ArchiveError when neither can
// be done; the files are then left as they are, and a save must not go on.
Recovery recoverInterrupted(
    const std::string &target, const QString &displayPath, int lockedFd, FileSystem &fs);

// The name a temporary file is kept under when it is not used to restore
// the archive: "<archive stem>.interrupted-save[-N].zorud" beside it.
std::string keptName(const std::string &target, int attempt);

} // namespace DurableReplace

#endif
