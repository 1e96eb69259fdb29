#ifndef KORVATH_ENTRYCHECK_H
#define KORVATH_ENTRYCHECK_H

#include <QString>

#include <cstdint>

struct ZipEntry;

// Whether an entry's data can be read exactly, and whether what was read is
// the entry's content: one rule for reading an entry and for copying it
// into a new archive.
class EntryCheck
{
public:
    // What keeps the entry from being read exactly, in the words of an
    // archive message ("entry "a.png" is encrypted, ...", "is damaged: ...");
    // empty when nothing does. Checks the encryption, the method, and the
    // sizes the directory claims: a stored entry's content is its data, so
    // both sizes are one; a compressed one cannot expand beyond its method's
    // bound.
    static QString problem(const ZipEntry &entry);

    // Whether content of that CRC and size is the entry's.
    static bool contentMatches(const ZipEntry &entry, std::uint32_t crc, std::uint64_t size);
};

#endif
