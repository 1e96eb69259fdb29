#ifndef KORVATH_TWOPOINTTOOL_H
#define KORVATH_TWOPOINTTOOL_H

#include "pointpairs.h"

#include <QObject>
#include <QPointF>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class ImageOverlap;
class PointMarkItem;
class TopImageItem;

// Align by points (P): the operator clicks a feature on the top image, then
// the matching one on the base; each click snaps to the centroid of the
// feature under it, and the top moves so that the pairs coincide. Up to
// three pairs; from two on, the rotation and scale they imply are said.
// P again or Enter keeps the placement as one step of the top's history,
// Esc puts the top back. Writes nothing.
class TwoPointTool : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxPairs = 3;

    // say: the status line's last action.
    TwoPointTool(QObject *parent, ImageOverlap *view, std::function<void(const QString &)> say);

    bool active() const { return m_active; }
    // P: starts picking; while picking, finishes.
    void toggle();
    // Enter: keeps what the pairs gave; false when not picking.
    bool finish();
    // Esc: the top back where it was before P; false when not picking.
    bool cancel();
    // Esc after that: the marks gone; false when none show.
    bool clearMarks();
    int markCount() const { return static_cast<int>(m_marks.size()); }
    const PointPairs &pairs() const { return m_pairs; }

private:
    void start();
    void clicked(const QPointF &scenePos);
    // Stops picking and takes the marks away, the top left where it is.
    void stop();
    void addMark(const QPointF &scenePos, bool top, const QPointF &topPoint);
    void placeMarksOnTop();
    double slack() const;
    double farRadius() const;

    ImageOverlap *m_view;
    std::function<void(const QString &)> m_say;
    bool m_active = false;
    TopImageItem *m_top = nullptr;
    QPointF m_startPosition; // the top's place before P
    PointPairs m_pairs;
    std::optional<QPointF> m_pendingTop; // a top point waiting for its base point
    struct Mark
    {
        PointMarkItem *item;
        bool onTop;
        QPointF topPoint; // in the top's pixels, for a mark on the top
    };
    std::vector<Mark> m_marks;
};

#endif
