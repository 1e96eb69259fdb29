#include "separationdecoder.h"

#include "pngrowreader.h"
#include "spngreader.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

bool isPng(const char *data, std::size_t size)
{
    static const unsigned char signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    return size >= 8 && std::memcmp(data, signature, 8) == 0;
}

std::string tooLarge(int width, int height)
{
    return "its header declares " + std::to_string(width) + " x " + std::to_string(height)
        + " pixels, more than the " + std::to_string(SeparationMask::maxSide) + " x "
        + std::to_string(SeparationMask::maxSide) + " the tool accepts";
}

} // namespace

bool SeparationDecoder::declaredSize(const char *data, std::size_t size, int *width, int *height)
{
    if (isPng(data, size)) {
        // IHDR is the first chunk: width and height right after its type.
        if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0)
            return false;
        const auto *p = reinterpret_cast<const unsigned char *>(data) + 16;
        const std::uint32_t w = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        const std::uint32_t h = (std::uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
        *width = w > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(w);
        *height = h > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(h);
        return true;
    }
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

SeparationMask SeparationDecoder::decode(const char *data, std::size_t size)
{
    int width = 0, height = 0;
    if (declaredSize(data, size, &width, &height)
        && (width > SeparationMask::maxSide || height > SeparationMask::maxSide))
        throw std::length_error(tooLarge(width, height));
    SeparationMask mask;
    if (isPng(data, size)) {
        const PngRowReader::Result rows = PngRowReader::decode(data, size, &mask);
        if (rows == PngRowReader::Result::Decoded
            || (rows == PngRowReader::Result::Interlaced && SpngReader::decode(data, size, &mask)))
            return mask;
    }
    const QImage image
        = QImage::fromData(reinterpret_cast<const uchar *>(data), static_cast<int>(size));
    if (image.isNull())
        throw std::runtime_error("cannot be decoded");
    if (image.width() > SeparationMask::maxSide || image.height() > SeparationMask::maxSide)
        throw std::length_error(tooLarge(image.width(), image.height()));
    return SeparationMask::fromImage(image);
}
