#ifndef KORVATH_ENTRYCOPIER_H
#define KORVATH_ENTRYCOPIER_H

#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

class ZipDirectory;
class ZipWriter;

// Copies the entries of an archive into a new one that a ZipWriter writes,
// all stored. Before anything is written every entry to copy is checked (its
// local header against the central directory, its method, no encryption).
// Worker threads work ahead, in order: compressed entries are read and
// decompressed within a budget of bytes in flight, and the CRC of each is
// computed; a stored entry is copied by the kernel from the old archive
// while a worker reads its CRC from the archive's pages. A compressed entry
// too large for the budget is decompressed piece by piece as it is written
// (EntryStream). A save's memory is so bounded by the budget and one
// stream's window, whatever the entries declare. Every entry's CRC is
// checked against the directory's, whatever its method, and an entry whose
// CRC differs is not copied.
class EntryCopier
{
public:
    // fd: the old archive, open for reading for the copier's lifetime;
    // toCopy: the directory indices of the entries to copy, in order. Throws
    // ArchiveError naming displayPath and the entry. threads 0: one per core,
    // at most 8.
    EntryCopier(int fd, const ZipDirectory &directory, const QString &displayPath,
        const std::vector<std::size_t> &toCopy, std::size_t budgetBytes = std::size_t(18) << 20,
        unsigned threads = 0);
    ~EntryCopier();
    EntryCopier(const EntryCopier &) = delete;
    EntryCopier &operator=(const EntryCopier &) = delete;

    // Everything a copy could refuse, found now, writing nothing: the checks
    // of the constructor, and for each entry that would be streamed the
    // first bytes of its data decoded (a window larger than a stream
    // allows is refused there). Throws ArchiveError as the copy would.
    void probe() const;

    // Starts working ahead.
    void start();
    // Writes the content of the n-th entry to copy through writer, which
    // has begun the entry; entries are copied in order. 0; -1 when the
    // entry could not be copied (problem() says why, naming it); or the
    // errno of the write that failed.
    int copy(std::size_t n, ZipWriter &writer);
    // The first problem met while copying, naming the entry; empty if none.
    QString problem() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

#endif
