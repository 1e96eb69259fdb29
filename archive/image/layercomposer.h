#ifndef KORVATH_LAYERCOMPOSER_H
#define KORVATH_LAYERCOMPOSER_H

#include <QImage>

#include <atomic>
#include <cstddef>

class SeparationMask;

// Composes a layer's two separation images into one colour image: black,
// separation 0's set pixels green, separation 1's yellow over them. A pixel
// is set when QColor(image.pixel(x, y)) has a red, green or blue component
// above 0; alpha is not considered. The pixels are written straight into
// the composite's buffer, rows in parallel; the result is identical to
// painting every set pixel as a point.
namespace LayerComposer {

// Pixels in QImage::Format_RGB32, as 0xFFRRGGBB.
constexpr QRgb black = 0xFF000000u;
constexpr QRgb green = 0xFF00FF00u;
constexpr QRgb yellow = 0xFFFFFF00u;

// The composite is as large as image1; image2's set pixels outside it are
// clipped. A null image1 gives a null composite.
QImage compose(const QImage &image1, const QImage &image2);
// The same from the separations' set pixels.
QImage compose(const SeparationMask &mask1, const SeparationMask &mask2);
// The same into combined, an RGB32 image of mask1's size; only its rows
// from row from on.
void composeInto(
    const SeparationMask &mask1, const SeparationMask &mask2, QImage *combined, int from = 0);
// Rows [begin, end) of such a composite whose pixels are at bits, stride
// bytes a row, on the calling thread; line is room for one row of pixels.
// pastCache: the rows are streamed to memory past the cache (for rows whose
// memory is not in it), and a thread reading them waits for this one to
// return first (a join, or a release it acquires).
void composeRows(const SeparationMask &mask1, const SeparationMask &mask2, uchar *bits,
    qsizetype stride, int begin, int end, QRgb *line, bool pastCache);

// An RGB32 image of width x height (its pixels not set) whose memory holds
// at least bytes, so that a decoder may use it as its scratch before the
// composite is written there. The memory is asked for in huge pages where
// the kernel has them: a tray-sized composite is then mapped, and given back,
// in some sixty steps rather than thirty thousand. A null image when the
// memory cannot be had.
QImage allocate(int width, int height, std::size_t bytes = 0);

// Maps the pages of bytes at bits (memory from allocate()) on a few
// threads, so that the kernel maps them there rather than one by one as
// they are first written. What the memory holds is kept: it may be written
// meanwhile. Stops early once *stop is set. Does nothing where the kernel
// cannot map without writing (before Linux 5.14): the pages come as they
// are written.
void faultIn(uchar *bits, std::size_t bytes, const std::atomic<bool> *stop = nullptr);
// The same work shared among parts threads that may have more to do: part
// (0 to parts - 1) maps its share of the pages on the calling thread.
// faultThreads() is how many faultIn() shares the work among.
void faultInPart(uchar *bits, std::size_t bytes, unsigned part, unsigned parts,
    const std::atomic<bool> *stop = nullptr);
unsigned faultThreads(std::size_t bytes);
// The pages are mapped this many bytes at a time.
constexpr std::size_t faultChunk = std::size_t(2) << 20;

// A black RGB32 image of the given size: the stand-in for a separation
// without an image.
QImage blackImage(int width, int height);

// Whether pixel (x, y) is set, by the rule above; the reference the fast
// paths are tested against.
bool isSetPixel(const QImage &image, int x, int y);

// The same composite painted point by point with a QPainter, pixel by
// pixel: slow, kept as the reference the fast way is tested and measured
// against.
QImage composeByPainting(const QImage &image1, const QImage &image2);

} // namespace LayerComposer

#endif
