#ifndef KORVATH_ZIPDIRECTORY_H
#define KORVATH_ZIPDIRECTORY_H

#include <QString>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// One entry of a ZIP archive's central directory.
struct ZipEntry
{
    std::string name; // raw bytes as stored
    std::string text; // the name in UTF-8, as readers decode it
    bool unicodePath = false; // text came from Info-ZIP's Unicode path field (0x7075)
    std::uint16_t flags = 0; // general purpose bits: 0 encrypted, 3 data descriptor, 11 UTF-8
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localOffset = 0; // of the local header, from the start of the file
    std::uint64_t centralOffset = 0; // of its central record
    std::uint16_t versionMadeBy = 0;
    std::uint32_t externalAttributes = 0;

    bool encrypted() const { return flags & 0x1; }
    bool utf8() const { return flags & 0x800; }
    bool isDirectory() const { return !name.empty() && name.back() == '/'; }
    // The name a save writes: the bytes as they were, but for a name given
    // by the Unicode path field, which is written as that text marked UTF-8
    // (a save does not write the field), so the entry keeps the name it is
    // found by.
    const std::string &savedName() const { return unicodePath ? text : name; }
};

// The central directory of a ZIP archive, read from an open file, and the
// checks of each entry's local header against it.
//
// Written here rather than taken from libzip: libzip does not check local headers against the central directory, does
// not tell where an entry's data lies, and one of its archive handles cannot
// be read from several threads, which the parallel copy of a save needs.
class ZipDirectory
{
public:
    // Reads the directory of the archive open on fd. Throws ArchiveError
    // naming displayPath and, in plain words, what is damaged.
    static ZipDirectory read(int fd, const QString &displayPath);

    const std::vector<ZipEntry> &entries() const { return m_entries; }
    // The entry of that exact name (its bytes, or failing that its decoded
    // text), or null.
    const ZipEntry *find(const std::string &name) const;
    // The first entry whose name an earlier entry has too, or null.
    const ZipEntry *duplicate() const
    {
        return m_duplicate ? &m_entries[m_duplicate - 1] : nullptr;
    }

    // Checks the entry's local header (signature, method, name, and CRC and
    // sizes where the header carries them) and returns the offset of the
    // entry's data. Throws ArchiveError.
    std::uint64_t dataOffset(int fd, const ZipEntry &entry, const QString &displayPath) const;

    // The same entries (names, sizes, CRCs) in the same order.
    bool sameEntries(const ZipDirectory &other) const;

    // The entry's name for messages.
    static QString displayName(const ZipEntry &entry);

private:
    std::vector<ZipEntry> m_entries;
    std::unordered_map<std::string, std::size_t> m_index;
    std::unordered_map<std::string, std::size_t> m_textIndex;
    std::size_t m_duplicate = 0; // index + 1 of the first duplicate name
    std::uint64_t m_directoryOffset = 0; // entry data ends before this
};

#endif
