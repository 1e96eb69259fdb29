#ifndef KORVATH_SCALEDDRAW_H
#define KORVATH_SCALEDDRAW_H

#include <QImage>
#include <QPainter>

#include <memory>
#include <vector>

class QPointF;
class QRect;
class QTransform;
class WaitingThread;

// Draws a tray-sized image scaled down (or up) the way one QPainter would,
// in stripes of the target on several threads. A freshly composed image is
// not in any core's cache yet, so its first drawing waits on memory at every
// sampled pixel (about 1 ms for a fitted view); stripes drawn side by side
// wait together. Each stripe has its own QPainter on its own QImage over the
// target's rows, and nearest-pixel sampling under a scale and an integer
// shift picks the same source pixels, so the result is the one painter's,
// pixel for pixel.
class ScaledDraw
{
public:
    ScaledDraw();
    ~ScaledDraw();
    ScaledDraw(const ScaledDraw &) = delete;
    ScaledDraw &operator=(const ScaledDraw &) = delete;

    // Whether draw() can take this: a scale and a translation, no rotation
    // or shear, and enough pixels for threads to pay.
    static bool suits(const QTransform &transform, const QRect &area);

    // Draws source at `at` (in the transform's source space) under transform
    // into `target`, whose top-left is `area`'s top-left in the transform's
    // destination space; target is area's size. It is cleared to transparent
    // first. Drawn with the given hints, as a painter with them would.
    void draw(QImage &target, const QRect &area, const QTransform &transform, const QPointF &at,
        const QImage &source, QPainter::RenderHints hints = {});

private:
    // Kept for the next drawing: one fewer than the stripes, the first
    // stripe being the caller's.
    std::vector<std::unique_ptr<WaitingThread>> m_threads;
};

#endif
