#ifndef KORVATH_ENTRYDECODER_H
#define KORVATH_ENTRYDECODER_H

#include <QString>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

// Decompression of one entry's raw data, whole, by its ZIP method: stored,
// deflate (libdeflate), bzip2 (12) through libbz2, LZMA (14) and xz (95)
// through liblzma, zstd (93) through libzstd. Safe to use on several threads at once.
namespace EntryDecoder {

// What went wrong, in an operator's words, without the archive or entry
// names (the caller adds them).
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &text)
        : std::runtime_error(text.toStdString())
        , m_text(text)
    {
    }
    QString text() const { return m_text; }

private:
    QString m_text;
};

bool supported(std::uint16_t method);
// "Deflate64 (method 9)", "an unknown method (77)".
QString methodName(std::uint16_t method);
// The most a method can expand its data by; 0 for no known bound.
std::uint64_t maxExpansion(std::uint16_t method);

// Decodes raw into exactly size bytes at out. Throws Error when the data
// are damaged or the method is not supported. Checks no CRC.
void decodeInto(
    std::uint16_t method, const char *raw, std::size_t rawSize, char *out, std::size_t size);

// The first bytes of an entry's content from the start of its raw data,
// for a glance at a header before the whole is read: at most n into out,
// and how many; 0 where the method is neither stored nor deflate or the
// data do not give them. Checks nothing: what matters is read whole.
std::size_t decodePrefix(
    std::uint16_t method, const char *raw, std::size_t rawSize, char *out, std::size_t n);

std::uint32_t crc32(const char *data, std::size_t size, std::uint32_t crc = 0);

} // namespace EntryDecoder

#endif
