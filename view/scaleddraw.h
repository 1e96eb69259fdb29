#ifndef KORVATH_SCALEDDRAW_H
#define KORVATH_SCALEDDRAW_H

#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QRect>
#include <QTransform>

#include <memory>
#include <vector>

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
    // first where it has an alpha channel; an opaque one keeps what it had
    // where the image does not cover it. Drawn with the given hints, as a
    // painter with them would.
    void draw(QImage &target, const QRect &area, const QTransform &transform, const QPointF &at,
        const QImage &source, QPainter::RenderHints hints = {});
    // The same, begun on the threads only: returns at once, and finish()
    // returns when it is done. target must stay, unchanged, until then.
    void start(QImage &target, const QRect &area, const QTransform &transform, const QPointF &at,
        const QImage &source, QPainter::RenderHints hints = {});
    void finish();

private:
    struct Drawing
    {
        // The target's, taken once: bits() is not for several threads at
        // once.
        uchar *bits = nullptr;
        int width = 0;
        qsizetype bytesPerLine = 0;
        QImage::Format format = QImage::Format_Invalid;
        QRect area;
        QTransform transform;
        QPointF at;
        QImage source;
        QPainter::RenderHints hints;
    };
    class Countdown;

    static void drawStripe(const Drawing &d, int firstRow, int endRow);
    // Takes the drawing and splits the target's rows among the threads, and
    // the caller where it draws too.
    void plan(QImage &target, const QRect &area, const QTransform &transform, const QPointF &at,
        const QImage &source, QPainter::RenderHints hints, bool callerDraws);
    // Gives the threads their stripes, from the stripe `from` on.
    void post(int from);
    void postNode(int from, int node, int count);

    // Kept for the next drawing, one to a stripe.
    std::vector<std::unique_ptr<WaitingThread>> m_threads;
    Drawing m_drawing;
    int m_step = 0; // rows to a stripe
    std::unique_ptr<Countdown> m_left;
    bool m_started = false;
};

#endif
