#include "pointpairs.h"

#include "fitcheck.h"
#include "unittext.h"

#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;
using UnitText::fixed;

} // namespace

QPointF PointPairs::topPosition() const
{
    QPointF sum;
    for (const Pair &p : m_pairs)
        sum += p.base - p.top;
    return m_pairs.empty() ? QPointF() : sum / static_cast<double>(m_pairs.size());
}

PointPairs::Shape PointPairs::shape(double farRadius) const
{
    Shape result;
    if (m_pairs.size() < 2)
        return result;
    QPointF topMean, baseMean;
    for (const Pair &p : m_pairs) {
        topMean += p.top;
        baseMean += p.base;
    }
    topMean /= static_cast<double>(m_pairs.size());
    baseMean /= static_cast<double>(m_pairs.size());
    // base - baseMean = [[a, -b], [b, a]] (top - topMean): a = s cos t,
    // b = s sin t, in the screen's coordinates (y down, so t clockwise).
    double dot = 0, cross = 0, norm = 0;
    for (const Pair &p : m_pairs) {
        const QPointF u = p.top - topMean, v = p.base - baseMean;
        dot += u.x() * v.x() + u.y() * v.y();
        cross += u.x() * v.y() - u.y() * v.x();
        norm += u.x() * u.x() + u.y() * u.y();
    }
    if (norm < 1) // the top points lie within a pixel of each other
        return result;
    const double a = dot / norm, b = cross / norm;
    const double s = std::hypot(a, b), t = std::atan2(b, a);
    result.known = true;
    // The base's features are the top's turned by t and scaled by s: the
    // top itself is turned by -t against the base, and 1 / s its size.
    result.rotationDeg = -t * 180 / pi;
    result.scalePpm = (1 / s - 1) * 1e6;
    result.rotationShiftPx = 2 * std::sin(std::abs(t) / 2) * farRadius;
    result.scaleShiftPx = std::abs(s - 1) * farRadius;
    for (const Pair &p : m_pairs) {
        const QPointF u = p.top - topMean;
        const QPointF model = baseMean + QPointF(a * u.x() - b * u.y(), b * u.x() + a * u.y());
        const QPointF off = p.base - model;
        result.worstResidualPx = std::max(result.worstResidualPx, std::hypot(off.x(), off.y()));
    }
    return result;
}

QString PointPairs::shapeText(double farRadius) const
{
    const Shape s = shape(farRadius);
    if (!s.known)
        return {};
    const double far = std::max(s.rotationShiftPx, s.scaleShiftPx);
    QString text = QStringLiteral("rotated %1°, scaled %2 ppm: %3 px at the far corners")
                       .arg(fixed(s.rotationDeg, 3), fixed(s.scalePpm, 0), fixed(far, 1));
    // Pairs that disagree make the numbers doubtful: that comes first.
    if (s.worstResidualPx >= FitCheck::goodPx)
        text += QStringLiteral("; the pairs disagree by %1 px").arg(fixed(s.worstResidualPx, 1));
    else if (far >= FitCheck::goodPx)
        text += QStringLiteral(", a translation cannot fix that");
    return text;
}
