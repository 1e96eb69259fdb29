/*
 * Turns an encoded image into a SeparationMask, trying the cheapest reader first. decode() checks
 * the declared size against SeparationMask::maxSide, gives PNG data to PngRowReader and, if that
 * reports interlacing, to SpngReader; what neither decodes goes on to Qt, after a check for BMP
 * data that ends early. A PNG failure is therefore not final, and only the Qt path ends in an
 * exception for undecodable data. scratchBytes() and planScratch() come before decode(): the first
 * tells how much working memory an image wants, the second divides one block between two images.
 */
#include "separationdecoder.h"

#include "donerows.h"
#include "pngrowreader.h"
#include "spngreader.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

bool isPng(const char *data, std::size_t size)
{
    static const unsigned char signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    // The size test comes first, so memcmp never reads past a shorter buffer.
    return size >= 8 && std::memcmp(data, signature, 8) == 0;
}

std::string tooLarge(int width, int height)
{
    return "its header declares " + std::to_string(width) + " x " + std::to_string(height)
        + " pixels, more than the " + std::to_string(SeparationMask::maxSide) + " x "
        + std::to_string(SeparationMask::maxSide) + " the tool accepts";
}

// An uncompressed BMP (BI_RGB, BI_BITFIELDS) shorter than its rows: Qt would
// leave the rows it cannot read uninitialised, so it is refused first.
bool truncatedBmp(const char *data, std::size_t size)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    // 30 bytes cover each field read below except the compression at 30 to 33, which the 40-byte
    // header branch checks for itself.
    if (size < 30 || p[0] != 'B' || p[1] != 'M')
        return false;
    const auto u16
        = [p](std::size_t at) { return std::uint32_t(p[at]) | (std::uint32_t(p[at + 1]) << 8); };
    const auto u32 = [&u16](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    const std::uint64_t offset = u32(10);
    const std::uint32_t header = u32(14);
    std::uint64_t width = 0, height = 0, bits = 0, compression = 0;
    if (header == 12) { // OS/2
        width = u16(18);
        height = u16(20);
        bits = u16(24);
    } else if (header >= 40 && size >= 34) {
        width = u32(18);
        const std::int32_t h = static_cast<std::int32_t>(u32(22));
        // A negative height marks rows stored top down; widening before negating keeps the most
        // negative 32-bit value from overflowing.
        height = static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h);
        bits = u16(28);
        compression = u32(30);
    } else {
        return false;
    }
    if (compression != 0 && compression != 3)
        return false; // run-length data: its length cannot be told here
    // BMP rows are padded to whole 4-byte units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 =
    // 3 units, so 12 bytes.
    const std::uint64_t rowBytes = (width * bits + 31) / 32 * 4;
    return offset + rowBytes * height > size;
}

} // namespace

bool SeparationDecoder::declaredSize(const char *data, std::size_t size, int *width, int *height)
{
    if (isPng(data, size)) {
        // IHDR is the first chunk: width and height right after its type.
        if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0)
            return false;
        const auto *p = reinterpret_cast<const unsigned char *>(data) + 16;
        // PNG numbers are big-endian. Values beyond int are clamped below rather than cast, as a
        // negative size would slip under the limit check in decode().
        const std::uint32_t w = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        const std::uint32_t h = (std::uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
        *width = w > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(w);
        *height = h > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(h);
        return true;
    }
    // fromRawData does not copy, so data must stay valid while the reader uses it.
    QByteArray bytes = QByteArray::fromRawData(data, static_cast<int>(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize declared = reader.size();
    if (!declared.isValid())
        return false;
    *width = declared.width();
    *height = declared.height();
    return true;
}

std::size_t SeparationDecoder::scratchBytes(const char *data, std::size_t size)
{
    // Only PngRowReader takes scratch; other formats go through Qt, which is given none.
    return isPng(data, size) ? PngRowReader::scratchBytes(data, size) : 0;
}

SeparationMask SeparationDecoder::decode(const char *data, std::size_t size, unsigned char *scratch,
    std::size_t scratchBytes, SeparationMask *inPlace, DoneRows *done, bool scratchAgain)
{
    int width = 0, height = 0;
    const bool declared = declaredSize(data, size, &width, &height);
    if (declared && (width > SeparationMask::maxSide || height > SeparationMask::maxSide))
        throw std::length_error(tooLarge(width, height));
    SeparationMask mask;
    if (isPng(data, size)) {
        // In place only for the rows declared: the reader would otherwise
        // hand its own mask over into *inPlace, which others may read.
        const bool intoPlace = inPlace && done && declared && done->rows() == height;
        const PngRowReader::Result rows
            = PngRowReader::decode(data, size, intoPlace ? inPlace : &mask, scratch, scratchBytes,
                intoPlace ? done : nullptr, scratchAgain);
        // An in-place decode leaves mask untouched, so what is returned here is null. Any other
        // outcome falls through to Qt.
        if (rows == PngRowReader::Result::Decoded
            || (rows == PngRowReader::Result::Interlaced && SpngReader::decode(data, size, &mask)))
            return mask;
    }
    if (truncatedBmp(data, size))
        throw std::runtime_error("is cut short: its rows end before the image does");
    const QImage image
        = QImage::fromData(reinterpret_cast<const uchar *>(data), static_cast<int>(size));
    if (image.isNull())
        throw std::runtime_error("cannot be decoded");
    // Checked again on the decoded image, since declaredSize() may have failed and skipped the
    // first check.
    if (image.width() > SeparationMask::maxSide || image.height() > SeparationMask::maxSide)
        throw std::length_error(tooLarge(image.width(), image.height()));
    return SeparationMask::fromImage(image);
}

SeparationDecoder::ScratchPlan SeparationDecoder::planScratch(
    const std::size_t wants[2], std::size_t compositeBytes, unsigned cores)
{
    ScratchPlan plan;
    // A little more memory than the composite's, never much more.
    const std::size_t most = compositeBytes + compositeBytes / 16;
    // The second area starts at a multiple of 64. With wants of 100 and 50 and a composite of 170,
    // most is 180 and second is 128; 128 + 50 = 178 fits, so both lie side by side.
    const std::size_t second = (wants[0] + 63) / 64 * 64;
    const std::size_t larger = std::max(wants[0], wants[1]);
    const std::size_t smaller = std::min(wants[0], wants[1]);
    if (wants[0] && wants[1] && second + wants[1] <= most) {
        plan.size[0] = wants[0];
        plan.at[1] = second;
        plan.size[1] = wants[1];
    } else if (smaller && larger <= most && smaller >= larger / 2 && cores >= 4) {
        // Both areas stay at offset 0 and overlap, so the two decodes must not run at once. Wants
        // of 100 and 50 with a composite of 100 come here on four cores, as 178 exceeds 106.
        plan.size[0] = wants[0];
        plan.size[1] = wants[1];
        plan.inTurn = true;
    } else {
        // A tie picks the first. If the larger does not fit, both sizes stay 0, even where the
        // smaller would fit.
        const int k = wants[1] > wants[0] ? 1 : 0;
        if (wants[k] <= most)
            plan.size[k] = wants[k];
    }
    // The furthest end, not the sum: areas used in turn need only the larger size.
    for (int k = 0; k < 2; ++k)
        plan.end = std::max(plan.end, plan.at[k] + plan.size[k]);
    return plan;
}
