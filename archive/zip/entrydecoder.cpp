/*
 * Turns the raw data of one ZIP entry, held in memory, into content in a buffer the caller owns.
 * decodeInto picks a decoder by method number, and each decoder must yield exactly the declared
 * size: too much, too little and damage each end in an Error with its own wording. The CRC is left
 * to the caller, who runs crc32 over the result. decodePrefix is the lenient side path, which
 * returns 0 where decodeInto would throw. The one state kept between calls is a libdeflate
 * decompressor per thread, so calls on different threads share nothing that changes.
 */
#include "entrydecoder.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

struct DecompressorFree
{
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// A libdeflate decompressor must not serve two threads at once, so each thread allocates its own
// on first use, reuses it for later entries and frees it when the thread ends. Null when the
// allocation failed, which decodeDeflate reports.
libdeflate_decompressor *threadDecompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

using EntryDecoder::Error;

// A clause rather than a sentence: EntryCopier puts the entry's name and a colon in front of it.
QString damagedData()
{
    return QStringLiteral("its compressed data cannot be decompressed");
}

void decodeDeflate(const char *raw, std::size_t rawSize, char *out, std::size_t size)
{
    libdeflate_decompressor *d = threadDecompressor();
    if (!d)
        throw Error(QStringLiteral("there is not enough memory to read it"));
    // Passing actual makes libdeflate accept a stream that ends early and report its length, so
    // the short case can be told from damage below: 90 bytes decoded for a declared 100 is a
    // success here and fails the comparison.
    std::size_t actual = 0;
    const libdeflate_result result
        = libdeflate_deflate_decompress(d, raw, rawSize, out, size, &actual);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE)
        throw Error(QStringLiteral("it holds more data than its header says (%1 bytes)").arg(size));
    if (result != LIBDEFLATE_SUCCESS)
        throw Error(damagedData());
    if (actual != size)
        throw Error(
            QStringLiteral("it holds %1 bytes, not the %2 its header says").arg(actual).arg(size));
}

// requireEnd: the stream must say it ended (xz has an index and a footer
// after the data; without them the stream was cut).
void runLzma(lzma_stream &stream, const char *raw, std::size_t rawSize, char *out, std::size_t size,
    bool requireEnd)
{
    stream.next_in = reinterpret_cast<const uint8_t *>(raw);
    stream.avail_in = rawSize;
    stream.next_out = reinterpret_cast<uint8_t *>(out);
    stream.avail_out = size;
    lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    // Taken before the probe, which reuses avail_out and would spoil the subtraction.
    const std::size_t produced = size - stream.avail_out;
    if (ret == LZMA_OK && stream.avail_out == 0) {
        // Full: anything more is too much.
        uint8_t probe;
        stream.next_out = &probe;
        stream.avail_out = 1;
        // A full buffer does not mean the stream has ended: xz may still have its index and footer
        // to read. With 100 bytes declared and held, this call leaves the probe untouched and can
        // report the end; a 101st byte lands in the probe and is refused.
        ret = lzma_code(&stream, LZMA_FINISH);
        if (stream.avail_out == 0)
            throw Error(
                QStringLiteral("it holds more data than its header says (%1 bytes)").arg(size));
    }
    lzma_end(&stream);
    // ZIP's LZMA data may lack an end marker, so for it LZMA_OK with exactly size bytes also
    // counts as complete. With requireEnd only LZMA_STREAM_END does.
    if (ret != LZMA_STREAM_END && (requireEnd || !(ret == LZMA_OK && produced == size)))
        throw Error(ret == LZMA_MEM_ERROR ? QStringLiteral("there is not enough memory to read it")
                                          : damagedData());
    if (produced != size)
        throw Error(QStringLiteral("it holds %1 bytes, not the %2 its header says")
                        .arg(produced)
                        .arg(size));
}

void decodeXz(const char *raw, std::size_t rawSize, char *out, std::size_t size)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    // UINT64_MAX sets no memory limit. LZMA_CONCATENATED accepts several xz streams in a row, and
    // reports the end only because runLzma passes LZMA_FINISH.
    if (lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
        throw Error(QStringLiteral("there is not enough memory to read it"));
    runLzma(stream, raw, rawSize, out, size, true);
}

// ZIP's LZMA: a 2-byte version, a 2-byte length of the properties, the
// properties, then the LZMA data. The .lzma ("alone") format that liblzma
// reads is the properties, the uncompressed size, then the data, so the
// header is rebuilt in front of the data.
void decodeLzma(const char *raw, std::size_t rawSize, char *out, std::size_t size)
{
    if (rawSize < 4)
        throw Error(damagedData());
    // Little-endian, as ZIP fields are: the bytes 05 00 give 5, the only size accepted, since the
    // .lzma header has room for exactly 5 property bytes.
    const std::size_t propertiesSize
        = static_cast<unsigned char>(raw[2]) | (static_cast<unsigned char>(raw[3]) << 8);
    if (propertiesSize != 5 || rawSize < 4 + propertiesSize)
        throw Error(damagedData());
    // 13 is the new header (5 of properties, 8 of size) and 9 the ZIP one it replaces (4 and 5).
    // For rawSize 109 that is 100 bytes of data in a block of 113. The check above keeps rawSize -
    // 9 from wrapping.
    std::unique_ptr<char[]> alone(new char[13 + rawSize - 9]);
    std::memcpy(alone.get(), raw + 4, 5);
    std::uint64_t length = size;
    // The size goes in little-endian whatever the machine's byte order: 300 becomes 2C 01 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i)
        alone[5 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    std::memcpy(alone.get() + 13, raw + 9, rawSize - 9);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK)
        throw Error(QStringLiteral("there is not enough memory to read it"));
    runLzma(stream, alone.get(), 13 + rawSize - 9, out, size, false);
}

void decodeZstd(const char *raw, std::size_t rawSize, char *out, std::size_t size)
{
    // Decodes all the frames in raw and returns their total, which is what must equal size.
    const std::size_t result = ZSTD_decompress(out, size, raw, rawSize);
    if (ZSTD_isError(result)) {
        if (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall)
            throw Error(
                QStringLiteral("it holds more data than its header says (%1 bytes)").arg(size));
        throw Error(damagedData());
    }
    if (result != size)
        throw Error(
            QStringLiteral("it holds %1 bytes, not the %2 its header says").arg(result).arg(size));
}

// bzip2 (method 12), streamed: its buffer-to-buffer call counts in 32 bits.
void decodeBzip2(const char *raw, std::size_t rawSize, char *out, std::size_t size)
{
    bz_stream stream {};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        throw Error(QStringLiteral("there is not enough memory to read it"));
    // Keeps each count within bz_stream's 32-bit fields: an output of 2.5 GiB is offered as 1, 1
    // and 0.5 GiB.
    constexpr std::size_t step = std::size_t(1) << 30;
    std::size_t in = 0, produced = 0;
    int ret = BZ_OK;
    char probe = 0;
    while (ret == BZ_OK) {
        if (stream.avail_in == 0 && in < rawSize) {
            stream.next_in = const_cast<char *>(raw + in);
            stream.avail_in = static_cast<unsigned>(std::min(step, rawSize - in));
            in += stream.avail_in;
        }
        // The loop goes on after the output is full because the decoder still has to reach its end
        // mark. That final call must leave the probe byte unused; for an entry of size 0 the probe
        // is the output from the start.
        const bool full = produced == size;
        // Once full, one byte more would be too much.
        stream.next_out = full ? &probe : out + produced;
        stream.avail_out = full ? 1 : static_cast<unsigned>(std::min(step, size - produced));
        const unsigned room = stream.avail_out;
        const unsigned left = stream.avail_in;
        ret = BZ2_bzDecompress(&stream);
        if (full && stream.avail_out == 0) {
            BZ2_bzDecompressEnd(&stream);
            throw Error(
                QStringLiteral("it holds more data than its header says (%1 bytes)").arg(size));
        }
        // A byte in the probe is not content, so only room inside out is counted.
        if (!full)
            produced += room - stream.avail_out;
        // Without this a truncated stream would loop forever, as bzlib keeps answering BZ_OK when
        // it has no input left. The code set here just leaves the loop and ends as damaged data.
        if (ret == BZ_OK && stream.avail_in == left && stream.avail_out == room && in == rawSize)
            ret = BZ_UNEXPECTED_EOF; // no progress and nothing more to give: cut short
    }
    BZ2_bzDecompressEnd(&stream);
    if (ret == BZ_MEM_ERROR)
        throw Error(QStringLiteral("there is not enough memory to read it"));
    if (ret != BZ_STREAM_END)
        throw Error(damagedData());
    if (produced != size)
        throw Error(QStringLiteral("it holds %1 bytes, not the %2 its header says")
                        .arg(produced)
                        .arg(size));
}

} // namespace

// Must list the same methods as the cases of decodeInto.
bool EntryDecoder::supported(std::uint16_t method)
{
    return method == 0 || method == 8 || method == 12 || method == 14 || method == 93
        || method == 95;
}

// Also names methods that decodeInto refuses, so that its message can say what the entry was
// compressed with.
QString EntryDecoder::methodName(std::uint16_t method)
{
    const char *name = nullptr;
    switch (method) {
    case 0:
        name = "stored";
        break;
    case 1:
        name = "Shrink";
        break;
    case 6:
        name = "Implode";
        break;
    case 8:
        name = "Deflate";
        break;
    case 9:
        name = "Deflate64";
        break;
    case 10:
        name = "PKWARE DCL Implode";
        break;
    case 12:
        name = "bzip2";
        break;
    case 14:
        name = "LZMA";
        break;
    case 18:
        name = "IBM TERSE";
        break;
    case 19:
        name = "IBM LZ77";
        break;
    case 93:
        name = "Zstandard";
        break;
    case 94:
        name = "MP3";
        break;
    case 95:
        name = "xz";
        break;
    case 96:
        name = "JPEG";
        break;
    case 97:
        name = "WavPack";
        break;
    case 98:
        name = "PPMd";
        break;
    case 99:
        name = "AES encryption";
        break;
    default:
        break;
    }
    if (!name)
        return QStringLiteral("an unknown method (%1)").arg(method);
    return QStringLiteral("%1 (method %2)").arg(QLatin1String(name)).arg(method);
}

std::uint64_t EntryDecoder::maxExpansion(std::uint16_t method)
{
    switch (method) {
    case 0:
        return 1;
    case 8:
        // A match gives up to 258 bytes for as little as 2 bits, one for the length and one for
        // the distance: 129 bytes a bit, 1032 a byte. So 1000 raw bytes cannot hold more than
        // 1,032,000.
        return 1032; // deflate's longest match per bit
    default:
        return 0;
    }
}

// out must have room for size bytes and not overlap raw. After an Error its contents are
// unspecified, as a decoder may have filled part of it.
void EntryDecoder::decodeInto(
    std::uint16_t method, const char *raw, std::size_t rawSize, char *out, std::size_t size)
{
    switch (method) {
    case 0:
        if (rawSize != size)
            throw Error(QStringLiteral("it holds %1 bytes, not the %2 its header says")
                            .arg(rawSize)
                            .arg(size));
        std::memcpy(out, raw, size);
        break;
    case 8:
        decodeDeflate(raw, rawSize, out, size);
        break;
    case 12:
        decodeBzip2(raw, rawSize, out, size);
        break;
    case 14:
        decodeLzma(raw, rawSize, out, size);
        break;
    case 93:
        decodeZstd(raw, rawSize, out, size);
        break;
    case 95:
        decodeXz(raw, rawSize, out, size);
        break;
    default:
        throw Error(QStringLiteral("it is compressed with %1, which the tool cannot read")
                        .arg(methodName(method)));
    }
}

std::size_t EntryDecoder::decodePrefix(
    std::uint16_t method, const char *raw, std::size_t rawSize, char *out, std::size_t n)
{
    if (method == 0) {
        const std::size_t count = std::min(n, rawSize);
        std::memcpy(out, raw, count);
        return count;
    }
    if (method != 8 || n == 0)
        return 0;
    // libdeflate inflates only whole streams: zlib, which stops where the
    // output ends.
    z_stream stream {};
    // Negative window bits mean bare deflate data, as ZIP stores it, without zlib's header and
    // checksum.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return 0;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw));
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(rawSize, 1u << 30));
    stream.next_out = reinterpret_cast<Bytef *>(out);
    stream.avail_out = static_cast<uInt>(n);
    const int code = inflate(&stream, Z_SYNC_FLUSH);
    const std::size_t produced = n - stream.avail_out;
    inflateEnd(&stream);
    // Running out of input or output is normal for a prefix, so those codes keep what was
    // produced: content of 10 bytes with n 16 returns 10. On damage the count is 0, even if some
    // bytes were already written to out.
    return code == Z_OK || code == Z_STREAM_END || code == Z_BUF_ERROR ? produced : 0;
}

// Pass the previous result as crc to continue over the next piece, starting from 0: pieces of 256,
// 256 and 88 KiB give the same value as one call over 600 KiB.
std::uint32_t EntryDecoder::crc32(const char *data, std::size_t size, std::uint32_t crc)
{
    return libdeflate_crc32(crc, data, size);
}
