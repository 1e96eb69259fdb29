#ifndef KORVATH_LOUPESTRIP_H
#define KORVATH_LOUPESTRIP_H

#include <QRectF>
#include <QWidget>

#include <array>

class LoupeView;
class QGraphicsScene;

// Four corner loupes in a column beside the view, each on one corner of the
// region where the top and base overlap, all at one magnification (8 at
// first; the wheel over any of them changes it).
class LoupeStrip : public QWidget
{
    Q_OBJECT

public:
    LoupeStrip(QGraphicsScene *scene, QWidget *parent = nullptr);

    // The overlap, in scene units; the loupes follow it. An empty one shows
    // nothing to look at.
    void setOverlap(const QRectF &overlap);
    void setMagnification(double magnification);
    double magnification() const { return m_magnification; }
    // Top left, top right, bottom left, bottom right.
    const std::array<LoupeView *, 4> &loupes() const { return m_loupes; }

signals:
    void magnificationChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    std::array<LoupeView *, 4> m_loupes {};
    double m_magnification = 8;
    QRectF m_overlap;
};

#endif
