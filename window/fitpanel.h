#ifndef KORVATH_FITPANEL_H
#define KORVATH_FITPANEL_H

#include <QLabel>

// The fit check's numbers, over the top right of the view it is made on:
// as wide as its lines or the view allows (the longer lines then wrap), and
// placed again whenever the view changes size.
class FitPanel : public QLabel
{
    Q_OBJECT

public:
    explicit FitPanel(QWidget *view);

    // Shows the verdict, the numbers and what the arrows mean.
    void showReport(const QString &verdict, const QString &details, double arrowScale);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
};

#endif
