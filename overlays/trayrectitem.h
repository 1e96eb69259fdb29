#ifndef KORVATH_TRAYRECTITEM_H
#define KORVATH_TRAYRECTITEM_H

#include <QBrush>
#include <QGraphicsRectItem>
#include <QPen>

// The grey outline of the 200000 µm square tray, centred on the job image,
// drawn beneath it (Z -1). Its rectangle is in scene units, image pixels.
class trayRectItem : public QGraphicsRectItem
{
public:
    enum { Type = UserType + 2 };

    trayRectItem();

    int type() const override { return Type; }

    // The image size in pixels; draw() then sizes the rectangle for it.
    void setImageSize(double width, double height);
    void draw();

    double ResolutionInUM_PrintAxis; // µm per pixel, image rows (vertical)
    double ResolutionInUM_GroupAxis; // µm per pixel, image columns (horizontal)
    QPen pen;
    QBrush brush;
    double width = 0;
    double height = 0;
};

#endif
