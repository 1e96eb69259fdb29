#ifndef KORVATH_LOUPEVIEW_H
#define KORVATH_LOUPEVIEW_H

#include <QGraphicsView>

// One corner loupe: the view's scene, magnified, centred on a point near a
// corner of the overlap, the corner itself marked with a thin cross and the
// loupe labelled. It only shows: input goes to the main view, but for the
// wheel, which asks for another magnification.
class LoupeView : public QGraphicsView
{
    Q_OBJECT

public:
    LoupeView(QGraphicsScene *scene, const QString &label, QWidget *parent = nullptr);

    // Screen pixels per image pixel, horizontally (vertically stretched as
    // the main view is).
    void setMagnification(double magnification);
    // Scene units: the point shown at the centre, and the corner marked.
    void setTarget(const QPointF &centre, const QPointF &corner);
    QPointF centre() const { return m_centre; }
    QPointF corner() const { return m_corner; }
    const QString &label() const { return m_label; }

signals:
    void wheelStep(int delta);

protected:
    void drawForeground(QPainter *painter, const QRectF &rect) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QString m_label;
    QPointF m_centre;
    QPointF m_corner;
};

#endif
