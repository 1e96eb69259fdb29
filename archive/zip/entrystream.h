#ifndef KORVATH_ENTRYSTREAM_H
#define KORVATH_ENTRYSTREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>

struct ZipEntry;

// Decompresses one entry piece by piece, reading its raw data from the
// archive as it goes, so that an entry of any size passes through a few
// MiB: its input buffer and the decoder's window, which is capped
// (windowLimit). The whole-buffer decoders (EntryDecoder) are faster, but
// need the entry's content in memory at once.
//
// Every method EntryDecoder reads: deflate (zlib), bzip2, LZMA, xz, zstd,
// and stored. The stream must end exactly where the entry's size says;
// read() throws EntryDecoder::Error otherwise, or when the data are damaged,
// cannot be read, or need a larger window than windowLimit. Checks no CRC.
class EntryStream
{
public:
    static constexpr std::size_t windowLimit = std::size_t(24) << 20;

    // fd stays open for the stream's lifetime; dataOffset: where the entry's
    // raw data begin.
    EntryStream(int fd, std::uint64_t dataOffset, const ZipEntry &entry);
    ~EntryStream();
    EntryStream(const EntryStream &) = delete;
    EntryStream &operator=(const EntryStream &) = delete;

    // Fills out with the next min(n, what is left) bytes of content and
    // returns how many. After the last byte, the stream's end is checked.
    std::size_t read(char *out, std::size_t n);

    struct Decoder;

private:
    // Refills the input buffer; false at the end of the raw data.
    bool refill();

    int m_fd;
    std::uint64_t m_rawOffset;
    std::uint64_t m_rawLeft;
    std::uint64_t m_left; // content still to come
    std::uint64_t m_size = 0;
    std::unique_ptr<char[]> m_input;
    const char *m_next = nullptr; // unread input in m_input
    std::size_t m_inputSize = 0; // of it
    bool m_ended = false;
    std::unique_ptr<Decoder> m_decoder;
};

#endif
