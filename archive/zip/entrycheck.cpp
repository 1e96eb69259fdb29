/*
 * Tests an entry's header fields without reading its data, the first failure giving the message,
 * and separately compares the CRC and size of content with the entry's.
 */
#include "entrycheck.h"

#include "entrydecoder.h"
#include "zipdirectory.h"

QString EntryCheck::problem(const ZipEntry &entry)
{
    const QString name = ZipDirectory::displayName(entry);
    if (entry.encrypted())
        return QStringLiteral("entry \"%1\" is encrypted, which the tool does not support")
            .arg(name);
    if (!EntryDecoder::supported(entry.method))
        return QStringLiteral("entry \"%1\" is compressed with %2, which the tool cannot read")
            .arg(name, EntryDecoder::methodName(entry.method));
    if (entry.method == 0 && entry.size != entry.compressedSize)
        return QStringLiteral("is damaged: entry \"%1\" is stored uncompressed, but its header "
                              "claims %2 bytes of content in %3 bytes of data")
            .arg(name)
            .arg(entry.size)
            .arg(entry.compressedSize);
    const std::uint64_t expansion = EntryDecoder::maxExpansion(entry.method);
    // A bound of 0 means none is known (bzip2, LZMA, Zstandard, xz) and skips the test. Ten bytes
    // of Deflate may claim up to 10 * 1032 + 64 = 10384 bytes.
    if (expansion && entry.size > entry.compressedSize * expansion + 64)
        return QStringLiteral("is damaged: the header of entry \"%1\" claims %2 bytes of content, "
                              "which its %3 bytes of data cannot hold")
            .arg(name)
            .arg(entry.size)
            .arg(entry.compressedSize);
    return QString();
}

bool EntryCheck::contentMatches(const ZipEntry &entry, std::uint32_t crc, std::uint64_t size)
{
    // Size is compared too, since contents of different lengths can share a CRC.
    return crc == entry.crc && size == entry.size;
}
