#ifndef KORVATH_ENTRYCOPIER_H
#define KORVATH_ENTRYCOPIER_H

#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

class ZipDirectory;
struct zip_source;

// Copies the entries of an archive into a new one that libzip writes, all
// stored. Before anything is written every entry to copy is checked (its
// local header against the central directory, its method, no encryption).
// Worker threads read ahead, in order: compressed entries decompressed,
// within a budget of bytes in flight, and stored ones a megabyte at a time,
// within a smaller budget of their own. A compressed entry too large for its
// budget is decompressed piece by piece as libzip writes it (EntryStream). A
// save's memory is so bounded by the budgets and one stream's window,
// whatever the entries declare. libzip computes each written entry's CRC,
// and the saver compares it with the old one (see ArchiveSaver), so every
// entry's CRC is checked whatever its method.
class EntryCopier
{
public:
    // fd: the old archive, open for reading for the copier's lifetime;
    // toCopy: the directory indices of the entries to copy, in order. Throws
    // ArchiveError naming displayPath and the entry. threads 0: one per core,
    // at most 8.
    EntryCopier(int fd, const ZipDirectory &directory, const QString &displayPath,
        const std::vector<std::size_t> &toCopy, std::size_t budgetBytes = std::size_t(20) << 20,
        unsigned threads = 0);
    ~EntryCopier();
    EntryCopier(const EntryCopier &) = delete;
    EntryCopier &operator=(const EntryCopier &) = delete;

    // Everything a copy could refuse, found now, writing nothing: the checks
    // of the constructor, and for each entry that would be streamed the
    // first bytes of its data decoded (a window larger than a stream
    // allows is refused there). Throws ArchiveError as the copy would.
    void probe() const;

    // A libzip source yielding the uncompressed content of the n-th entry to
    // copy; null on failure. libzip opens them in this order.
    zip_source *createSource(std::size_t n);
    // Starts decompressing ahead, once every source is made.
    void start();
    // The first problem met while copying, naming the entry; empty if none.
    QString problem() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

#endif
