#include "spngreader.h"

#include "pngrowrule.h"
#include "separationmask.h"

#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct SpngFree
{
    void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};
using Spng = std::unique_ptr<spng_ctx, SpngFree>;

} // namespace

bool SpngReader::decode(const char *data, std::size_t size, SeparationMask *mask)
{
    // Every checksum checked, as Qt's reader does: a damaged critical chunk
    // or image data fail, a damaged ancillary chunk is dropped.
    Spng ctx(spng_ctx_new(0));
    if (!ctx)
        return false;
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    if (spng_set_png_buffer(ctx.get(), data, size) != 0)
        return false;
    spng_ihdr ihdr;
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0)
        return false;
    PngRowRule rule;
    rule.colourType = ihdr.color_type;
    rule.depth = ihdr.bit_depth;
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte;
        if (spng_get_plte(ctx.get(), &plte) != 0)
            return false; // a palette image without palette: Qt decides
        for (std::uint32_t i = 0; i < plte.n_entries && i < 256; ++i)
            rule.paletteSet[i]
                = plte.entries[i].red || plte.entries[i].green || plte.entries[i].blue;
        rule.fillPastPalette(static_cast<int>(std::min<std::uint32_t>(plte.n_entries, 256)));
    }
    spng_trns trns;
    // Qt makes the tRNS level of 2- to 8-bit grey transparent black; at 1
    // bit it keeps the colour (black or white), at 16 bits too.
    if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth >= 2 && ihdr.bit_depth <= 8
        && spng_get_trns(ctx.get(), &trns) == 0) {
        rule.greyTrns = true;
        rule.trnsGrey = trns.gray;
    }
    std::size_t imageBytes = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &imageBytes) != 0)
        return false;
    const int width = static_cast<int>(ihdr.width);
    const int height = static_cast<int>(ihdr.height);
    SeparationMask result(width, height);
    const std::size_t rowBytes = imageBytes / ihdr.height;
    // Interlaced rows come pass by pass, each holding only its pass's pixels
    // at their places in the row: the row is filled first with a value
    // that is not set, so that only the pass's pixels can mark. (A palette
    // whose every index is set makes every pixel set.)
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    unsigned char filler = 0;
    bool everySet = false;
    if (interlaced && ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        const int depth = ihdr.bit_depth;
        int unset = -1;
        for (int i = 0; i < (1 << depth) && unset < 0; ++i)
            if (!rule.paletteSet[i])
                unset = i;
        everySet = unset < 0;
        for (int bit = 0; unset > 0 && bit < 8; bit += depth)
            filler = static_cast<unsigned char>(filler | (unset << bit));
    }
    // Interlaced palette images of 1, 2 or 4 bits: libspng merges a pass's
    // sub-byte pixels into the row as it stands, so no filler can keep the
    // other pixels unset without turning some of the pass's own. Decoded
    // whole instead, as the rows of the same image without interlacing (at
    // most half a byte a pixel).
    if (interlaced && ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && ihdr.bit_depth < 8) {
        std::vector<unsigned char> image(imageBytes);
        if (spng_decode_image(ctx.get(), image.data(), image.size(), SPNG_FMT_PNG, 0) != 0)
            return false;
        if (spng_decode_chunks(ctx.get()) != 0)
            return false; // damaged after the image, or no end
        for (int y = 0; y < height; ++y)
            rule.mark(image.data() + static_cast<std::size_t>(y) * rowBytes, width, y, &result);
        *mask = std::move(result);
        return true;
    }
    if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0)
        return false;
    // 16-bit samples are read as uint16_t: the row must be aligned.
    std::vector<std::uint16_t> row((rowBytes + 1) / 2 + 1);
    auto *bytes = reinterpret_cast<unsigned char *>(row.data());
    for (;;) {
        spng_row_info info;
        if (spng_get_row_info(ctx.get(), &info) != 0)
            return false;
        if (interlaced)
            std::memset(bytes, filler, rowBytes);
        const int ret = spng_decode_row(ctx.get(), bytes, rowBytes);
        if (ret != 0 && ret != SPNG_EOI)
            return false;
        if (!everySet)
            rule.mark(bytes, width, static_cast<int>(info.row_num), &result);
        if (ret == SPNG_EOI)
            break;
    }
    if (spng_decode_chunks(ctx.get()) != 0)
        return false; // damaged after the image, or no end
    if (everySet)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                result.set(x, y);
    *mask = std::move(result);
    return true;
}
