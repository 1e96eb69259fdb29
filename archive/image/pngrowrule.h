#ifndef KORVATH_PNGROWRULE_H
#define KORVATH_PNGROWRULE_H

#include <cstdint>

class SeparationMask;

// Marks the set pixels of one row of PNG samples (the file's own layout:
// sub-byte samples packed from the high bits, 16-bit samples big-endian as
// stored or in host order as libspng gives them), by the rule SeparationMask
// states.
struct PngRowRule
{
    int colourType = 0;
    int depth = 8;
    bool bigEndian = false;
    bool greyTrns = false;
    std::uint16_t trnsGrey = 0;
    bool paletteSet[256] = {};

    // Where at most four of the 256 indices are set, or at most four are
    // not, those indices (fewCount of them, -1 for neither): rows of 8-bit
    // indices are then marked sixteen at a time by comparing. Set by
    // fillPastPalette.
    int fewCount = -1;
    bool fewAreSet = true;
    unsigned char few[4] = {};

    // Indices past a palette of entries entries are drawn in entry 0's
    // colour (libpng's way, and so the toolkit's): they are set exactly
    // when entry 0 is. Called once the palette's entries are in paletteSet.
    void fillPastPalette(int entries);

    void mark(const unsigned char *row, int count, int y, SeparationMask *mask) const;
};

#endif
