/*
 * Aligns the top image to the base from pairs of clicks. While m_active is set, clicks alternate:
 * the first is stored in m_pendingTop in the top's own pixels, the second completes a pair in
 * m_pairs, and the top moves at once to the position the pairs give. finish hands that position to
 * the view, cancel hands back the one saved by start, and loading either job stops the tool. Marks
 * and pairs outlive finish, until clearMarks or the next start removes them.
 */
#include "twopointtool.h"

#include "imageoverlap.h"
#include "keytable.h"
#include "pointmarkitem.h"
#include "pointsnap.h"
#include "topimageitem.h"
#include "unittext.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

const QColor topColour(255, 150, 0);
const QColor baseColour(80, 200, 255);

// A point in the status line's words: "312.50, 220.25 px".
QString pointText(const QPointF &p)
{
    return QStringLiteral("%1, %2 px").arg(UnitText::px(p.x()), UnitText::px(p.y()));
}

} // namespace

TwoPointTool::TwoPointTool(
    QObject *parent, ImageOverlap *view, std::function<void(const QString &)> say)
    : QObject(parent)
    , m_view(view)
    , m_say(std::move(say))
{
    connect(m_view, &ImageOverlap::pointClicked, this, &TwoPointTool::clicked);
    // The marks on the top follow it.
    connect(m_view, &ImageOverlap::topMoved, this, [this] { placeMarksOnTop(); });
    // Another job: its points are not these.
    const auto newJob = [this] {
        // Cleared before stop so that no later call compares against, or reads from, an item that
        // no longer exists.
        m_top = nullptr; // the old item is gone with its job
        stop();
    };
    connect(m_view, &ImageOverlap::topLoaded, this, newJob);
    connect(m_view, &ImageOverlap::photoChanged, this, newJob);
}

void TwoPointTool::toggle()
{
    if (m_active)
        finish();
    else
        start();
}

void TwoPointTool::start()
{
    // Both refusals come before stop, so a start that fails leaves the marks of an earlier
    // alignment on show.
    if (!m_view->top_image_item) {
        m_say(KeyTable::entry(KeyTable::Action::TwoPoints).withoutTop);
        return;
    }
    if (!m_view->hasPhoto()) {
        m_say(QStringLiteral("Align by points needs a base job: load one first (Ctrl+O)"));
        return;
    }
    // Removes the pairs and marks a finished alignment left behind; otherwise the numbering would
    // go on from them and the old pairs would pull on the new position.
    stop();
    m_active = true;
    // Remembers which item this run belongs to. clicked, cancel and placeMarksOnTop compare it
    // with the view's current one and leave a different top alone.
    m_top = m_view->top_image_item;
    m_startPosition = m_top->pos();
    m_view->setPicking(true);
    m_say(QStringLiteral("Align by points: click a feature on the top, then the same "
                         "on the base (up to %1 pairs); Esc cancels")
              .arg(maxPairs));
}

void TwoPointTool::clicked(const QPointF &scenePos)
{
    if (!m_active || m_view->top_image_item != m_top || !m_top)
        return;
    // A waiting top point is the only thing that tells the two kinds of click apart.
    const bool onTop = !m_pendingTop;
    const QPixmap &pixmap = onTop ? m_view->pixmap : m_view->_photo->pixmap();
    // Scene coordinates serve as the base's pixels, while the top's are counted from its own
    // corner: with the top at (40, 25), a click at (100, 60) is its pixel (60, 35).
    const QPointF at = onTop ? scenePos - m_top->pos() : scenePos;
    // Both clicks of a pair get the same number, because the pair is added only after the second.
    const int number = static_cast<int>(m_pairs.pairs().size()) + 1;
    // A click outside the image changes nothing: the tool goes on waiting for the same point and
    // says so. The test also makes sure that the neighbourhood below is taken around a point
    // inside the pixmap.
    if (!QRectF(QPointF(0, 0), QSizeF(pixmap.size())).contains(at)) {
        m_say((onTop ? QStringLiteral("Point %1: click a feature on the top image, inside it "
                                      "(Esc cancels)")
                     : QStringLiteral("Point %1: now click the matching feature on the base "
                                      "image, inside it (Esc cancels)"))
                  .arg(number));
        return;
    }
    // Only the part near the click is read.
    const QRect part = PointSnap::neighbourhood(pixmap.size(), at);
    // The copied part has its own origin, so its corner and the full size go along with it; the
    // click is still given in pixels of the whole image.
    const PointSnap::Snap snap
        = PointSnap::snap(pixmap.copy(part).toImage(), part.topLeft(), pixmap.size(), at, slack());
    if (onTop) {
        // Kept in the top's pixels, the point stays on its feature if the top is moved before the
        // base click; only the mark needs the scene position.
        m_pendingTop = snap.point;
        addMark(snap.point + m_top->pos(), true, snap.point);
        m_say(QStringLiteral("Top point %1: %2, at %3. Now click the same feature on the base")
                  .arg(number)
                  .arg(PointSnap::describe(snap), pointText(snap.point)));
        return;
    }
    m_pairs.add({ *m_pendingTop, snap.point });
    m_pendingTop.reset();
    // Must follow m_pairs.add, since addMark takes the number of a base mark from the count of
    // complete pairs.
    addMark(snap.point, false, {});
    const QPointF from = m_top->pos();
    // Live, not yet a step of the history: finishing makes it one.
    m_top->setPos(m_pairs.topPosition());
    // The last pair ends the picking without Enter. The top has to be moved before this, because
    // finish keeps the position it finds.
    if (number >= maxPairs) {
        finish();
        return;
    }
    // What the status line has room for: a base click taken as it was
    // first, then the rotation and scale.
    const QString shape = m_pairs.shapeText(farRadius());
    QString text = QStringLiteral("Pair %1: ").arg(number);
    // The two additions exclude each other: the rotation and scale are said only when the base
    // click did snap to a centroid.
    if (snap.kind != PointSnap::Kind::Centroid)
        text += QStringLiteral("base %1; ").arg(PointSnap::describe(snap));
    text += QStringLiteral("the top moved %1").arg(pointText(m_top->pos() - from));
    if (snap.kind == PointSnap::Kind::Centroid && !shape.isEmpty())
        text += QStringLiteral("; ") + shape;
    m_say(text
        + (number == 1 ? QStringLiteral(". Another pair, or Enter keeps it")
                       : QStringLiteral(". Enter keeps it")));
}

bool TwoPointTool::finish()
{
    if (!m_active)
        return false;
    m_active = false;
    m_view->setPicking(false);
    m_pendingTop.reset();
    // Without a complete pair the top has not been moved by this tool, so nothing is placed, and
    // the mark of a lone top click goes too. The result is still true, because picking was on and
    // has now ended.
    if (m_pairs.empty()) {
        clearMarks();
        m_say(QStringLiteral("Align by points: no pair was clicked; the top stays where it was"));
        return true;
    }
    const std::size_t n = m_pairs.pairs().size();
    const QString shape = m_pairs.shapeText(farRadius());
    const QString pairs
        = n == 1 ? QStringLiteral("1 point pair") : QStringLiteral("%1 point pairs").arg(n);
    // When there is a text for rotation and scale it takes the place of the distance moved, which
    // is counted from the start and not from the last pair.
    const QString said = shape.isEmpty()
        ? QStringLiteral("Aligned by %1: moved %2 (Ctrl+Z undoes)")
              .arg(pairs, pointText(m_top->pos() - m_startPosition))
        : QStringLiteral("Aligned by %1; %2").arg(pairs, shape);
    // One step of the history, from where P found the top.
    m_view->placeTop(m_top->pos());
    m_say(said);
    return true;
}

bool TwoPointTool::cancel()
{
    if (!m_active)
        return false;
    m_active = false;
    m_view->setPicking(false);
    // The saved position means something only for the item it was read from, so a top that has
    // been replaced since is not touched.
    if (m_top && m_view->top_image_item == m_top)
        m_view->placeTop(m_startPosition); // adds no step unless a nudge came between
    clearMarks();
    m_say(QStringLiteral("Align by points cancelled: the top is back where it was"));
    return true;
}

void TwoPointTool::stop()
{
    // The view's cursor is set again only where picking showed its own.
    if (std::exchange(m_active, false))
        m_view->setPicking(false);
    clearMarks();
}

// The pairs and the waiting point are dropped even when no mark shows; the result tells only
// whether there were marks to remove.
bool TwoPointTool::clearMarks()
{
    m_pairs.clear();
    m_pendingTop.reset();
    if (m_marks.empty())
        return false;
    for (const Mark &mark : m_marks)
        delete mark.item; // takes itself out of the scene
    m_marks.clear();
    return true;
}

void TwoPointTool::addMark(const QPointF &scenePos, bool top, const QPointF &topPoint)
{
    // A top mark is added before its pair exists and a base mark after, hence the 1 for the top:
    // in the first pair the top counts 0 + 1 and the base 1, so both read 1.
    const int number = static_cast<int>(m_pairs.pairs().size()) + (top ? 1 : 0);
    auto *item = new PointMarkItem(QStringLiteral("%1 %2")
                                       .arg(top ? QStringLiteral("top") : QStringLiteral("base"))
                                       .arg(number),
        top ? topColour : baseColour, !top);
    item->setPos(scenePos);
    // The scene takes ownership, but m_marks keeps the pointer, so an item must leave both
    // together, as in clearMarks.
    m_view->scene()->addItem(item);
    m_marks.push_back({ item, top, topPoint });
}

void TwoPointTool::placeMarksOnTop()
{
    if (!m_top || m_view->top_image_item != m_top)
        return;
    // Base marks stay put, as the base does not move with the top.
    for (const Mark &mark : m_marks)
        if (mark.onTop)
            mark.item->setPos(m_top->pos() + mark.topPoint);
}

double TwoPointTool::slack() const
{
    // A few screen pixels, in image pixels at the current zoom.
    const double zoom = std::max(1e-6, m_view->getScaleFactor());
    // At zoom 1 the reach is 3 image pixels. At zoom 0.1 it would be 30 and is held to 20; at zoom
    // 30 it would be 0.1 and is raised to 0.5. The floor on the zoom above keeps the division from
    // meeting zero.
    return std::clamp(3.0 / zoom, 0.5, 20.0);
}

double TwoPointTool::farRadius() const
{
    const QRectF overlap = m_view->overlapRect();
    // Half the diagonal is the distance from the centre of the overlap to its corners, its
    // farthest points: an overlap of 600 by 800 pixels gives 500.
    return std::hypot(overlap.width(), overlap.height()) / 2;
}
