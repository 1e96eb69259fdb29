#include "pixelgridgroup.h"

#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QVector>

#include <algorithm>
#include <cmath>

PixelGridGroup::PixelGridGroup(int width, int height)
    : m_width(std::max(0, width))
    , m_height(std::max(0, height))
{
    pen1.setStyle(Qt::SolidLine);
    pen1.setBrush(Qt::white);
    pen1.setWidthF(GridGeometry::majorWidth);
    pen2.setStyle(Qt::SolidLine);
    pen2.setBrush(Qt::white);
    pen2.setWidthF(GridGeometry::minorWidth);
    // paint() gets the exposed part, not the whole rectangle.
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption, true);
}

QRectF PixelGridGroup::boundingRect() const
{
    // Half the widest pen, and its square caps, beyond the image.
    const double margin = GridGeometry::majorWidth;
    return QRectF(0, 0, m_width, m_height).adjusted(-margin, -margin, margin, margin);
}

std::vector<GridGeometry::GridLine> PixelGridGroup::lines() const
{
    return GridGeometry::gridLines(m_width, m_height);
}

void PixelGridGroup::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    const QRectF exposed = option->exposedRect.adjusted(-1, -1, 1, 1);
    const int x0 = std::max(0, static_cast<int>(std::floor(exposed.left())));
    const int x1 = std::min(m_width, static_cast<int>(std::ceil(exposed.right())));
    const int y0 = std::max(0, static_cast<int>(std::floor(exposed.top())));
    const int y1 = std::min(m_height, static_cast<int>(std::ceil(exposed.bottom())));
    if (x0 > x1 || y0 > y1)
        return;
    // Lines are cut to the exposed part (plus a pixel); where it reaches an
    // end of a line, the line keeps its true end and cap.
    QVector<QLineF> major, minor;
    for (int x = x0; x <= x1; ++x)
        (x % 10 == 0 ? major : minor) << QLineF(x, y0, x, y1);
    for (int y = y0; y <= y1; ++y)
        (y % 10 == 0 ? major : minor) << QLineF(x0, y, x1, y);
    painter->setPen(pen2);
    painter->drawLines(minor);
    painter->setPen(pen1);
    painter->drawLines(major);
}
