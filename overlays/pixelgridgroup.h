#ifndef KORVATH_PIXELGRIDGROUP_H
#define KORVATH_PIXELGRIDGROUP_H

#include "gridgeometry.h"

#include <QGraphicsItemGroup>
#include <QPen>

#include <vector>

// The pixel grid of one image: a white line on every pixel boundary, every
// tenth line thicker (widths in scene units, image pixels, so they grow with
// the zoom). One item that draws only the lines in the exposed part: a
// tray-sized image has some 11,000 lines, and as one item each they made
// every repaint walk and every new image build them all. In a view that only
// scales and moves, the lines are filled as device-pixel rectangles.
class PixelGridGroup : public QGraphicsItemGroup
{
public:
    enum { Type = UserType + 5 };

    PixelGridGroup(int width, int height);

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    // The lines it draws, vertical ones first, each with its pen's kind.
    std::vector<GridGeometry::GridLine> lines() const;
    int imageWidth() const { return m_width; }
    int imageHeight() const { return m_height; }

    QPen pen1; // every tenth line: width 0.2
    QPen pen2; // the others: width 0.05

private:
    // The general way, for a view that rotates or shears.
    void paintStroked(QPainter *painter, int x0, int x1, int y0, int y1) const;

    int m_width;
    int m_height;
};

#endif
