/*
 * Turns one entry's raw bytes into content through a single loop in read(), with one adapter per
 * compression library behind step(). The constructor picks the adapter from the ZIP method. From
 * then on refill() loads raw bytes into one buffer, step() consumes them and writes into the
 * memory read() was given, and the loop goes on until the request is filled or the stream ends.
 * Raw bytes and content bytes still to come are counted separately, which is how a stream that
 * ends too early or runs on too long is noticed. Library failures leave as EntryDecoder::Error.
 */
#include "entrystream.h"

#include "entrydecoder.h"
#include "filerange.h"
#include "zipdirectory.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>

using EntryDecoder::Error;

namespace {

// Both the size of the buffer and the most that one refill() reads: 256 KiB.
constexpr std::size_t inputSize = std::size_t(256) << 10;

QString damaged()
{
    return QStringLiteral("its compressed data cannot be decompressed");
}

QString noMemory()
{
    return QStringLiteral("there is not enough memory to read it");
}

QString windowTooLarge()
{
    return QStringLiteral("its compressed data need a window of more than %1 MiB, more than a "
                          "save sets aside for one entry")
        .arg(EntryStream::windowLimit >> 20);
}

// zlib and libbz2 count in unsigned int. A larger size is cut to UINT_MAX, and since step()
// advances by what was really used, the rest is offered on the next round of the loop.
unsigned clampUInt(std::size_t n)
{
    return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX));
}

} // namespace

// One method's decoder. step() decodes from in (advancing it) into out and
// says whether the stream has ended; last: no raw data follow in.
struct EntryStream::Decoder
{
    virtual ~Decoder() = default;
    // made receives the bytes written to out. Returning false with made at 0 is allowed, as when
    // only a header was consumed; read() decides when that has gone on too long.
    virtual bool step(const char *&in, std::size_t &inLen, char *out, std::size_t outLen,
        std::size_t &made, bool last)
        = 0;
    // LZMA in ZIP may end without an end marker: its size is its end.
    virtual bool endsAtSize() const { return false; }
};

namespace {

struct Stored : EntryStream::Decoder
{
    bool step(const char *&in, std::size_t &inLen, char *out, std::size_t outLen, std::size_t &made,
        bool last) override
    {
        made = std::min(inLen, outLen);
        std::memcpy(out, in, made);
        in += made;
        inLen -= made;
        // Stored data carry no end of their own, so they end where the raw data do.
        return last && inLen == 0;
    }
};

struct Inflate : EntryStream::Decoder
{
    z_stream stream {};
    Inflate()
    {
        // Negative window bits select raw deflate: ZIP entries have no zlib header or checksum
        // around the stream.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            throw Error(noMemory());
    }
    ~Inflate() override { inflateEnd(&stream); }
    bool step(const char *&in, std::size_t &inLen, char *out, std::size_t outLen, std::size_t &made,
        bool) override
    {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
        stream.avail_in = clampUInt(inLen);
        stream.next_out = reinterpret_cast<Bytef *>(out);
        stream.avail_out = clampUInt(outLen);
        // The counts after clamping, not inLen and outLen, are the base for working out what the
        // call used and made.
        const unsigned inBefore = stream.avail_in, outBefore = stream.avail_out;
        const int ret = inflate(&stream, Z_NO_FLUSH);
        in += inBefore - stream.avail_in;
        inLen -= inBefore - stream.avail_in;
        made = outBefore - stream.avail_out;
        if (ret == Z_STREAM_END)
            return true;
        if (ret == Z_MEM_ERROR)
            throw Error(noMemory());
        // Z_BUF_ERROR only says that no progress was possible this time. It is passed over here,
        // and the idle count in read() turns it into an error if it persists.
        if (ret != Z_OK && ret != Z_BUF_ERROR)
            throw Error(damaged());
        return false;
    }
};

struct Bzip2 : EntryStream::Decoder
{
    bz_stream stream {};
    Bzip2()
    {
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
            throw Error(noMemory());
    }
    ~Bzip2() override { BZ2_bzDecompressEnd(&stream); }
    bool step(const char *&in, std::size_t &inLen, char *out, std::size_t outLen, std::size_t &made,
        bool) override
    {
        stream.next_in = const_cast<char *>(in);
        stream.avail_in = clampUInt(inLen);
        stream.next_out = out;
        stream.avail_out = clampUInt(outLen);
        const unsigned inBefore = stream.avail_in, outBefore = stream.avail_out;
        const int ret = BZ2_bzDecompress(&stream);
        in += inBefore - stream.avail_in;
        inLen -= inBefore - stream.avail_in;
        made = outBefore - stream.avail_out;
        if (ret == BZ_STREAM_END)
            return true;
        if (ret == BZ_MEM_ERROR)
            throw Error(noMemory());
        if (ret != BZ_OK)
            throw Error(damaged());
        return false;
    }
};

// xz (95), and ZIP's LZMA (14): a 2-byte version, a 2-byte length of the
// properties, the 5 bytes of properties, then the data. liblzma reads the
// .lzma format, the properties, the uncompressed size, then the data, so
// that header is made from the entry's and given first.
struct Lzma : EntryStream::Decoder
{
    // liblzma requires this initial value before a decoder is set up on the stream.
    lzma_stream stream = LZMA_STREAM_INIT;
    bool zipLzma;
    std::uint64_t size;
    std::string header; // ZIP's LZMA header while it is being gathered
    bool started = false;
    std::uint8_t alone[13]; // the .lzma header made from it, given first
    // Bytes of alone that liblzma has not taken yet; raw data reach it only once this is 0. For xz
    // it keeps its first value and is not looked at.
    std::size_t aloneLeft = sizeof alone;

    Lzma(bool zip, std::uint64_t contentSize)
        : zipLzma(zip)
        , size(contentSize)
    {
        // With LZMA_CONCATENATED, several xz streams in a row decode as one, and the end is
        // reported only under LZMA_FINISH, so step() must be told truthfully when the raw data are
        // used up.
        const lzma_ret ret = zip
            ? lzma_alone_decoder(&stream, windowLimitBytes())
            : lzma_stream_decoder(&stream, windowLimitBytes(), LZMA_CONCATENATED);
        if (ret != LZMA_OK)
            throw Error(noMemory());
        started = !zip;
    }
    ~Lzma() override { lzma_end(&stream); }
    // liblzma's limit covers all the memory of the decoder, not just its window, hence 1 MiB on
    // top: 24 + 1 = 25 MiB.
    static std::uint64_t windowLimitBytes() { return EntryStream::windowLimit + (1 << 20); }
    bool endsAtSize() const override { return zipLzma; }

    // One call of lzma_code, shared by the made-up header and the real data. It moves in and inLen
    // past what was consumed, whichever of the two they point to.
    bool run(const std::uint8_t *&in, std::size_t &inLen, std::uint8_t *out, std::size_t outLen,
        std::size_t &made, bool last)
    {
        stream.next_in = in;
        stream.avail_in = inLen;
        stream.next_out = out;
        stream.avail_out = outLen;
        const lzma_ret ret = lzma_code(&stream, last ? LZMA_FINISH : LZMA_RUN);
        in = stream.next_in;
        inLen = stream.avail_in;
        made = outLen - stream.avail_out;
        if (ret == LZMA_STREAM_END)
            return true;
        if (ret == LZMA_MEMLIMIT_ERROR)
            throw Error(windowTooLarge());
        if (ret == LZMA_MEM_ERROR)
            throw Error(noMemory());
        if (ret != LZMA_OK && ret != LZMA_BUF_ERROR)
            throw Error(damaged());
        return false;
    }

    bool step(const char *&in, std::size_t &inLen, char *out, std::size_t outLen, std::size_t &made,
        bool last) override
    {
        made = 0;
        if (!started) {
            // The 9 bytes may arrive split over several calls: with 4 gathered, at most 5 more are
            // taken, and what follows them stays in in as compressed data.
            const std::size_t take = std::min(inLen, 9 - header.size());
            header.append(in, take);
            in += take;
            inLen -= take;
            if (header.size() < 9) {
                if (last && inLen == 0)
                    throw Error(damaged());
                return false;
            }
            if ((static_cast<unsigned char>(header[2])
                    | (static_cast<unsigned char>(header[3]) << 8))
                != 5)
                throw Error(damaged());
            for (int i = 0; i < 5; ++i)
                alone[i] = static_cast<std::uint8_t>(header[4 + i]);
            // The size goes in as 8 bytes, lowest first: 300 (0x12C) becomes 2C 01 and six zeros.
            // From it liblzma knows where to stop without an end marker.
            for (int i = 0; i < 8; ++i)
                alone[5 + i] = static_cast<std::uint8_t>((size >> (8 * i)) & 0xFF);
            started = true;
        }
        // The raw data wait while the header is fed. last is passed as false because they still
        // follow it, even if they are already all in the buffer.
        if (zipLzma && aloneLeft > 0) {
            const std::uint8_t *from = alone + (sizeof alone - aloneLeft);
            return run(from, aloneLeft, reinterpret_cast<std::uint8_t *>(out), outLen, made, false);
        }
        const auto *from = reinterpret_cast<const std::uint8_t *>(in);
        const bool ended
            = run(from, inLen, reinterpret_cast<std::uint8_t *>(out), outLen, made, last);
        in = reinterpret_cast<const char *>(from);
        return ended;
    }
};

struct Zstd : EntryStream::Decoder
{
    ZSTD_DCtx *context = ZSTD_createDCtx();
    bool frameDone = false;
    Zstd()
    {
        if (!context)
            throw Error(noMemory());
        int log = 10;
        // Ends with log at 24: 2^24 is 16 MiB, while 2^25, 32 MiB, would exceed the limit of 24
        // MiB. zstd takes its cap only as a power of two.
        while ((std::size_t(1) << (log + 1)) <= EntryStream::windowLimit)
            ++log;
        ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, log);
    }
    ~Zstd() override { ZSTD_freeDCtx(context); }
    bool step(const char *&in, std::size_t &inLen, char *out, std::size_t outLen, std::size_t &made,
        bool last) override
    {
        ZSTD_inBuffer input { in, inLen, 0 };
        ZSTD_outBuffer output { out, outLen, 0 };
        // Returns 0 once a frame is fully decoded and flushed. With raw data left over, step()
        // still answers false and the next call starts on the next frame.
        const std::size_t ret = ZSTD_decompressStream(context, &output, &input);
        in += input.pos;
        inLen -= input.pos;
        made = output.pos;
        if (ZSTD_isError(ret)) {
            if (ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge)
                throw Error(windowTooLarge());
            if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation)
                throw Error(noMemory());
            throw Error(damaged());
        }
        // A frame is complete; another may follow.
        return ret == 0 && last && inLen == 0;
    }
};

} // namespace

// Reads nothing yet: the buffer counts as empty, so the first read() that decodes fills it. fd is
// borrowed and not closed here.
EntryStream::EntryStream(int fd, std::uint64_t dataOffset, const ZipEntry &entry)
    : m_fd(fd)
    , m_rawOffset(dataOffset)
    , m_rawLeft(entry.compressedSize)
    , m_left(entry.size)
    , m_size(entry.size)
    , m_input(new char[inputSize])
{
    switch (entry.method) {
    case 0:
        m_decoder = std::make_unique<Stored>();
        break;
    case 8:
        m_decoder = std::make_unique<Inflate>();
        break;
    case 12:
        m_decoder = std::make_unique<Bzip2>();
        break;
    case 14:
    case 95:
        // The entry's size matters only to method 14, which needs it for the header; xz records
        // its own end.
        m_decoder = std::make_unique<Lzma>(entry.method == 14, entry.size);
        break;
    case 93:
        m_decoder = std::make_unique<Zstd>();
        break;
    default:
        throw Error(QStringLiteral("it is compressed with %1, which the tool cannot read")
                        .arg(EntryDecoder::methodName(entry.method)));
    }
}

// Defined here because the unique_ptr can delete a Decoder only where that type is complete; the
// header just declares it.
EntryStream::~EntryStream() = default;

// To be called only when the buffer is used up, as it overwrites it from the start. 600 KiB of raw
// data come as 256, 256 and 88 KiB.
bool EntryStream::refill()
{
    if (m_rawLeft == 0)
        return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_rawLeft, inputSize));
    if (FileRange::readAt(m_fd, m_rawOffset, m_input.get(), n) != 0)
        throw Error(QStringLiteral("it cannot be read"));
    m_rawOffset += n;
    m_rawLeft -= n;
    m_next = m_input.get();
    m_inputSize = n;
    return true;
}

// An entry of size 0 needs one call too, or its stream is never checked.
std::size_t EntryStream::read(char *out, std::size_t n)
{
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_left));
    std::size_t produced = 0;
    const auto shortBy = [&](std::uint64_t have) {
        return Error(
            QStringLiteral("it holds %1 bytes, not the %2 its header says").arg(have).arg(m_size));
    };
    // Decodes into the buffer until it is full or the stream ends.
    const auto decode = [&](char *buffer, std::size_t room, std::size_t *made) {
        *made = 0;
        int idle = 0;
        while (*made < room && !m_ended) {
            // Must come before step(): only after the refill does m_rawLeft == 0 mean that the
            // buffer holds the last raw bytes.
            const bool refilled = m_inputSize == 0 && refill();
            std::size_t step = 0;
            const std::size_t before = m_inputSize;
            m_ended = m_decoder->step(
                m_next, m_inputSize, buffer + *made, room - *made, step, m_rawLeft == 0);
            *made += step;
            // A decoder may take a call or two without visible progress
            // (a header); more than that, with nothing more to give, is a
            // stream cut short (or one that goes nowhere).
            idle = step > 0 || refilled || m_inputSize != before ? 0 : idle + 1;
            // The third call in a row that neither takes nor makes a byte gives up; without this,
            // a truncated stream would loop forever.
            if (!m_ended && idle > 2)
                throw Error(damaged());
        }
    };
    if (n > 0) {
        decode(out, n, &produced);
        m_left -= produced;
        // decode() stops short only when the stream has ended. For a size of 100 and a stream of
        // 60, m_left is 40 by now and the message says 60.
        if (produced < n)
            throw shortBy(m_size - m_left);
    }
    // A decoder may have delivered the last byte without having seen the end of its stream. Asking
    // for one more byte makes it go on to that end, or shows that there is surplus content.
    if (m_left == 0 && !m_ended && !m_decoder->endsAtSize()) {
        // Full: the stream must end here; one byte more is too much.
        char probe;
        std::size_t extra = 0;
        decode(&probe, 1, &extra);
        if (extra > 0)
            throw Error(
                QStringLiteral("it holds more data than its header says (%1 bytes)").arg(m_size));
    }
    return produced;
}
