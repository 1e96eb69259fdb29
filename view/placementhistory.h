#ifndef KORVATH_PLACEMENTHISTORY_H
#define KORVATH_PLACEMENTHISTORY_H

#include <QPointF>

#include <vector>

// The places the top image has been put, for undo and redo. Positions are in
// scene units (base-image pixels). One entry per placement: a whole drag, a
// nudge, an automatic alignment.
class PlacementHistory
{
public:
    // Starts afresh at the given place (a new top job).
    void reset(const QPointF &start);
    // A new placement; drops what could be redone. A placement where the
    // image already is adds nothing.
    void record(const QPointF &position);

    bool canUndo() const { return m_current > 0; }
    bool canRedo() const { return m_current + 1 < m_positions.size(); }
    // The place to go back or forward to; the current one when there is none.
    QPointF undo();
    QPointF redo();
    QPointF current() const;

private:
    std::vector<QPointF> m_positions { QPointF() };
    std::size_t m_current = 0;
};

#endif
