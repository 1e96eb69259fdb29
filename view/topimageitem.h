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

    // Draw with the difference composition instead of half transparency.
    void setDifferenceLook(bool on);
    bool differenceLook() const { return m_difference; }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant &value) override;

private:
    std::function<void()> m_moved;
    bool m_difference = false;
};

#endif
