#ifndef KORVATH_TOPIMAGEITEM_H
#define KORVATH_TOPIMAGEITEM_H

#include <QGraphicsPixmapItem>

#include <functional>

// The top job's image: movable, selectable, half-transparent, above the
// photo (Z 1). Its position is in scene units, base-image pixels.
class TopImageItem : public QGraphicsPixmapItem
{
public:
    enum { Type = UserType + 4 };

    explicit TopImageItem(const QPixmap &pixmap);

    int type() const override { return Type; }

    // Called after every change of the position, by drag or by key.
    void setMovedCallback(std::function<void()> callback) { m_moved = std::move(callback); }
    // Called once at the end of a drag that moved the image.
    void setDraggedCallback(std::function<void()> callback) { m_dragged = std::move(callback); }

    // Draw with the difference composition instead of the see-through look.
    void setDifferenceLook(bool on);
    // The see-through look's opacity (0.5: half transparent, the default; 1:
    // opaque); the difference look stays opaque.
    void setLookOpacity(double opacity);
    bool differenceLook() const { return m_difference; }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

protected:
    // A press moves the image only once the pointer has travelled the
    // platform's drag distance: a click, with the hand's jitter, only
    // selects it.
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant &value) override;

private:
    std::function<void()> m_moved;
    std::function<void()> m_dragged;
    QPointF m_pressPos; // scene units
    QPoint m_pressScreen; // screen pixels
    bool m_dragging = false;
    bool m_difference = false;
    double m_opacity = 0.5;
};

#endif
