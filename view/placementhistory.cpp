#include "placementhistory.h"

void PlacementHistory::reset(const QPointF &start)
{
    m_positions.assign(1, start);
    m_current = 0;
}

void PlacementHistory::record(const QPointF &position)
{
    // Exact comparison: a move by a fraction of a pixel is a placement too.
    if (position.x() == current().x() && position.y() == current().y())
        return;
    m_positions.resize(m_current + 1);
    m_positions.push_back(position);
    m_current = m_positions.size() - 1;
}

QPointF PlacementHistory::undo()
{
    if (canUndo())
        --m_current;
    return current();
}

QPointF PlacementHistory::redo()
{
    if (canRedo())
        ++m_current;
    return current();
}

QPointF PlacementHistory::current() const
{
    return m_positions[m_current];
}
