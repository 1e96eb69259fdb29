#include "scaleddraw.h"

#include "usablecores.h"
#include "waitingthread.h"

#include <QPainter>
#include <QRect>
#include <QTransform>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {

// Below this many rows a stripe's painter costs more than its share saves.
constexpr int minStripeRows = 32;
// A fitted view has 500 rows and more: more stripes than this only add
// wake-ups.
constexpr int maxStripes = 12;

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

// The stripes still being drawn. Told under its lock, so that the caller,
// once it sees none left, may let go of it at once.
class Countdown
{
public:
    void add()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_left;
    }
    void done()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_left == 0)
            m_none.notify_one();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_none.wait(lock, [this] { return m_left == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_none;
    int m_left = 0;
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
{
    const unsigned stripes = std::min<unsigned>(UsableCores::count(), maxStripes);
    for (unsigned i = 1; i < stripes; ++i)
        m_threads.push_back(std::make_unique<WaitingThread>());
}

ScaledDraw::~ScaledDraw() = default;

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
    const int stripes = std::max(
        1, std::min(static_cast<int>(m_threads.size()) + 1, rows / minStripeRows));
    const int step = (rows + stripes - 1) / stripes;
    // The first stripe is drawn here, while the kept threads draw the others.
    Countdown left;
    std::size_t thread = 0;
    for (int first = step; first < rows; first += step) {
        const int end = std::min(rows, first + step);
        left.add();
        m_threads[thread++]->post([&, first, end] {
            drawStripe(drawing, first, end);
            left.done();
        });
    }
    drawStripe(drawing, 0, std::min(rows, step));
    left.wait();
}
