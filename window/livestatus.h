#ifndef KORVATH_LIVESTATUS_H
#define KORVATH_LIVESTATUS_H

#include "registration.h"
#include "statusline.h"

class ImageOverlap;
class LoupeStrip;
class ZipFileReader;

// What the status line and the title say of the window as it is: where the
// top lies and what Update SP would write from there, the files, the zoom
// with the looks and tools that are on.
class LiveStatus
{
public:
    // base may be null; baseStart: the base's start values as loaded.
    static StatusLine::Content content(const ImageOverlap &view, const ZipFileReader *base,
        const Registration::StartPosition &baseStart, const LoupeStrip &loupes,
        const QString &lastAction);
    // The window's title with the two files and the place for its mark;
    // empty while neither is loaded.
    static QString title(const QString &prefix, const StatusLine::Content &content);
};

#endif
