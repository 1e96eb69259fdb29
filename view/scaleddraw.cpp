#include "scaleddraw.h"

#include "usablecores.h"

#include <QPainter>
#include <QRect>
#include <QRunnable>
#include <QSemaphore>
#include <QThreadPool>
#include <QTransform>

#include <algorithm>

namespace {

// Below this many rows a stripe's painter costs more than its share saves.
constexpr int minStripeRows = 32;
// A fitted view has about 500 rows: more stripes than this only add wake-ups.
constexpr int maxStripes = 8;

struct Drawing
{
    // The target's, taken once: bits() is not for several threads at once.
    uchar *bits;
    int width;
    qsizetype bytesPerLine;
    QImage::Format format;
    const QRect &area;
    const QTransform &transform;
    const QPointF &at;
    const QImage &source;
    QPainter::RenderHints hints;
};

void drawStripe(const Drawing &d, int firstRow, int endRow)
{
    QImage stripe(d.bits + firstRow * d.bytesPerLine, d.width, endRow - firstRow,
        static_cast<int>(d.bytesPerLine), d.format);
    stripe.fill(Qt::transparent);
    QPainter painter(&stripe);
    painter.setRenderHints(d.hints);
    painter.setTransform(
        d.transform * QTransform::fromTranslate(-d.area.x(), -(d.area.y() + firstRow)));
    painter.drawImage(d.at, d.source);
}

} // namespace

ScaledDraw::ScaledDraw()
    : m_pool(std::make_unique<QThreadPool>())
    , m_threads(static_cast<int>(std::min<unsigned>(UsableCores::count(), maxStripes)))
{
    // The threads wait for the next image rather than being started for it.
    m_pool->setExpiryTimeout(-1);
    m_pool->setMaxThreadCount(std::max(1, m_threads - 1));
}

ScaledDraw::~ScaledDraw()
{
    m_pool->waitForDone();
}

bool ScaledDraw::suits(const QTransform &transform, const QRect &area)
{
    return transform.type() <= QTransform::TxScale && transform.m11() > 0
        && transform.m22() > 0 && area.height() >= 2 * minStripeRows
        && static_cast<qint64>(area.width()) * area.height() >= 64 * 1024;
}

void ScaledDraw::draw(QImage &target, const QRect &area, const QTransform &transform,
    const QPointF &at, const QImage &source, QPainter::RenderHints hints)
{
    const Drawing drawing { target.bits(), target.width(), target.bytesPerLine(), target.format(),
        area, transform, at, source, hints };
    const int rows = target.height();
    const int stripes = std::max(1, std::min(m_threads, rows / minStripeRows));
    const int step = (rows + stripes - 1) / stripes;
    // The first stripe is drawn here, while the pool draws the others. Not
    // the pool's waitForDone(): it ends the pool's threads.
    QSemaphore done;
    int started = 0;
    for (int first = step; first < rows; first += step, ++started) {
        const int end = std::min(rows, first + step);
        m_pool->start(QRunnable::create([&, first, end] {
            drawStripe(drawing, first, end);
            done.release();
        }));
    }
    drawStripe(drawing, 0, std::min(rows, step));
    done.acquire(started);
}
