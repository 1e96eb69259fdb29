/*
 * Keeps four loupes on the corners of the overlap. A wheel step in any of them goes through
 * setMagnification(), which clamps the value and gives it to all four. That call, a new overlap
 * and a resize each end in place(), which works out where every loupe looks. The labels, m_loupes
 * and the arrays in place() must keep the same corner order.
 */
#include "loupestrip.h"

#include "loupeview.h"
#include "viewgeometry.h"

#include <QVBoxLayout>

#include <algorithm>

LoupeStrip::LoupeStrip(QGraphicsScene *scene, QWidget *parent)
    : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Corner loupes"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 0, 0, 0);
    layout->setSpacing(2);
    const QString labels[4] = { QStringLiteral("top left"), QStringLiteral("top right"),
        QStringLiteral("bottom left"), QStringLiteral("bottom right") };
    for (int i = 0; i < 4; ++i) {
        m_loupes[static_cast<std::size_t>(i)] = new LoupeView(scene, labels[i], this);
        layout->addWidget(m_loupes[static_cast<std::size_t>(i)]);
        connect(
            m_loupes[static_cast<std::size_t>(i)], &LoupeView::wheelStep, this, [this](int delta) {
                setMagnification(m_magnification
                    * (delta > 0 ? ViewGeometry::zoomInStep : ViewGeometry::zoomOutStep));
            });
    }
    setFixedWidth(170);
    // Needs all four loupes to exist, as it writes to each.
    setMagnification(m_magnification);
}

void LoupeStrip::setMagnification(double magnification)
{
    m_magnification = std::clamp(magnification, 2.0, 64.0);
    for (LoupeView *loupe : m_loupes)
        loupe->setMagnification(m_magnification);
    place();
    emit magnificationChanged();
}

void LoupeStrip::setOverlap(const QRectF &overlap)
{
    m_overlap = overlap;
    place();
}

void LoupeStrip::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void LoupeStrip::place()
{
    // Without an overlap the loupes keep their last targets.
    if (m_overlap.isEmpty())
        return;
    const QRectF &o = m_overlap;
    // Each loupe looks a quarter of its extent inward from its corner, so
    // the corner shows near its edge and the rest is the overlap's content.
    // The loupes' size from the strip's (theirs may not be laid out yet).
    const double w = width() - 2, h = (height() - 6) / 4.0;
    // At the fixed width of 170 and magnification 8, w is 168 and dx is 168 / 8 / 4 = 5.25 scene
    // units. An overlap 6 wide caps it at 3, so the loupe never looks past the middle.
    const double dx = std::min(o.width() / 2, w / m_magnification / 4);
    const double dy
        = std::min(o.height() / 2, h / (m_magnification * ViewGeometry::verticalStretch) / 4);
    const QPointF corners[4] = { o.topLeft(), o.topRight(), o.bottomLeft(), o.bottomRight() };
    const QPointF inward[4] = { { dx, dy }, { -dx, dy }, { dx, -dy }, { -dx, -dy } };
    for (std::size_t i = 0; i < 4; ++i)
        m_loupes[i]->setTarget(corners[i] + inward[i], corners[i]);
}
