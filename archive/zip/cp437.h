#ifndef KORVATH_CP437_H
#define KORVATH_CP437_H

// Code page 437, the encoding of ZIP entry names that are not marked as
// UTF-8: the characters of the bytes 0x80 to 0xFF (below 0x80 it is ASCII).
namespace Cp437 {

extern const char16_t high[128];

} // namespace Cp437

#endif
