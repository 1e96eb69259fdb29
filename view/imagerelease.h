#ifndef KORVATH_IMAGERELEASE_H
#define KORVATH_IMAGERELEASE_H

class QPixmap;

// Replaced tray-sized images are let go of on a thread of their own:
// freeing the 120 MiB of one takes the window's thread 15-20 ms, which
// loading the next job need not wait for.
namespace ImageRelease {

// Drops the pixmap, and its pixels on another thread when this was their
// last use (a raster pixmap's image shares them). Where no thread can be
// started they are freed here.
void inBackground(QPixmap &&pixmap);

} // namespace ImageRelease

#endif
