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

} // namespace

// The stripes still being drawn. Told under its lock, so that the caller,
// once it sees none left, may let go of it at once.
class ScaledDraw::Countdown
{
public:
    void add(int stripes)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_left += stripes;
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

void ScaledDraw::drawStripe(const Drawing &d, int firstRow, int endRow)
{
    QImage stripe(d.bits + firstRow * d.bytesPerLine, d.width, endRow - firstRow,
        static_cast<int>(d.bytesPerLine), d.format);
    if (stripe.hasAlphaChannel())
        stripe.fill(Qt::transparent);
    QPainter painter(&stripe);
    painter.setRenderHints(d.hints);
    painter.setTransform(
        d.transform * QTransform::fromTranslate(-d.area.x(), -(d.area.y() + firstRow)));
    painter.drawImage(d.at, d.source);
}

ScaledDraw::ScaledDraw()
    : m_left(std::make_unique<Countdown>())
{
    const unsigned stripes = std::min<unsigned>(UsableCores::count(), maxStripes);
    for (unsigned i = 0; i < stripes; ++i)
        m_threads.push_back(std::make_unique<WaitingThread>());
}

ScaledDraw::~ScaledDraw()
{
    finish();
}

bool ScaledDraw::suits(const QTransform &transform, const QRect &area)
{
    return transform.type() <= QTransform::TxScale && transform.m11() > 0
        && transform.m22() > 0 && area.height() >= 2 * minStripeRows
        && static_cast<qint64>(area.width()) * area.height() >= 64 * 1024;
}

void ScaledDraw::post(int from)
{
    const int rows = m_drawing.area.height();
    const int count = (rows + m_step - 1) / m_step - from;
    if (count <= 0)
        return;
    m_left->add(count);
    postNode(from, 0, count);
}

void ScaledDraw::postNode(int from, int node, int count)
{
    // Waking a thread costs the waker some 15 us here (an idle core is
    // called in): each thread wakes the next two, so that no one thread
    // wakes them all.
    m_threads[static_cast<std::size_t>(node)]->post([this, from, node, count] {
        for (int child = 2 * node + 1; child <= 2 * node + 2 && child < count; ++child)
            postNode(from, child, count);
        const int first = (from + node) * m_step;
        drawStripe(m_drawing, first, std::min(m_drawing.area.height(), first + m_step));
        m_left->done();
    });
}

void ScaledDraw::plan(QImage &target, const QRect &area, const QTransform &transform,
    const QPointF &at, const QImage &source, QPainter::RenderHints hints, bool callerDraws)
{
    finish();
    m_drawing = { target.bits(), target.width(), target.bytesPerLine(), target.format(), area,
        transform, at, source, hints };
    const int threads = static_cast<int>(m_threads.size()) + (callerDraws ? 1 : 0);
    const int stripes = std::max(1, std::min(threads, target.height() / minStripeRows));
    m_step = (target.height() + stripes - 1) / stripes;
}

void ScaledDraw::draw(QImage &target, const QRect &area, const QTransform &transform,
    const QPointF &at, const QImage &source, QPainter::RenderHints hints)
{
    plan(target, area, transform, at, source, hints, true);
    // The first stripe is drawn here, while the kept threads draw the others.
    post(1);
    drawStripe(m_drawing, 0, std::min(target.height(), m_step));
    m_left->wait();
    m_drawing.source = QImage();
}

void ScaledDraw::start(QImage &target, const QRect &area, const QTransform &transform,
    const QPointF &at, const QImage &source, QPainter::RenderHints hints)
{
    plan(target, area, transform, at, source, hints, false);
    m_started = true;
    post(0);
}

void ScaledDraw::finish()
{
    if (!m_started)
        return;
    m_left->wait();
    m_started = false;
    m_drawing.source = QImage();
}
