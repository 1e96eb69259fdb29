#ifndef KORVATH_POINTPAIRS_H
#define KORVATH_POINTPAIRS_H

#include <QPointF>
#include <QString>

#include <vector>

// Matching points of the top and the base, and the placement they imply:
// the top moved so that the pairs coincide on average (with one pair,
// exactly), and from two pairs on, the rotation and scale of the top against
// the base that they imply, in the fit check's words.
class PointPairs
{
public:
    struct Pair
    {
        QPointF top; // in the top image's own pixels
        QPointF base; // in the base image's pixels (scene units)
    };

    void add(const Pair &pair) { m_pairs.push_back(pair); }
    void clear() { m_pairs.clear(); }
    const std::vector<Pair> &pairs() const { return m_pairs; }
    bool empty() const { return m_pairs.empty(); }

    // Where the top image's corner goes: the mean of the pairs' base points
    // less their top points (least squares for a translation).
    QPointF topPosition() const;

    struct Shape
    {
        bool known = false; // two pairs or more, not on one point
        double rotationDeg = 0; // of the top against the base, clockwise on screen
        double scalePpm = 0; // the top's size against the base's
        double rotationShiftPx = 0; // what each moves points farRadius away by
        double scaleShiftPx = 0;
        double worstResidualPx = 0; // a pair's distance from the fitted motion
    };
    // The rotation and scale the pairs imply (a least-squares similarity);
    // farRadius: how far from the middle the far corners of the overlap lie.
    Shape shape(double farRadius) const;
    // "rotated 0.050°, scaled 12 ppm: 4.9 px at the far corners, a
    // translation cannot fix that" (the fit check's numbers; with three
    // pairs that disagree, by how much instead), or empty with fewer than
    // two pairs.
    QString shapeText(double farRadius) const;

private:
    std::vector<Pair> m_pairs;
};

#endif
