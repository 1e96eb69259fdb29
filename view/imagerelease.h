#ifndef KORVATH_IMAGERELEASE_H
#define KORVATH_IMAGERELEASE_H

#include "waitingthread.h"

#include <memory>

class QPixmap;
class ZipFileReader;

// Replaced tray-sized images, and the readers of replaced jobs, are let go of
// on a thread kept for it: freeing the 120 MiB of one image takes the
// window's thread 15-20 ms, and a reader's document of hundreds of layers a
// few tenths of a ms, which loading the next job need not wait for.
class ImageRelease
{
public:
    // Drops the pixmap, and its pixels on the thread when this was their
    // last use (a raster pixmap's image shares them). Where no thread can be
    // started they are freed here.
    void inBackground(QPixmap &&pixmap);
    // The reader's pixmap here (GUI thread), the rest on the thread.
    void inBackground(std::unique_ptr<ZipFileReader> reader);
    // Returns when all given so far is let go of.
    void wait() { m_thread.wait(); }

private:
    WaitingThread m_thread;
};

#endif
