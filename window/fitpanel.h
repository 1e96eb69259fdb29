#ifndef KORVATH_FITPANEL_H
#define KORVATH_FITPANEL_H

#include <QLabel>

// The fit check's numbers, in a strip below the view (as the loupes stand
// beside it), so that it never covers the arrows it explains; its longer
// lines wrap.
class FitPanel : public QLabel
{
    Q_OBJECT

public:
    explicit FitPanel(QWidget *parent);

    // Shows the numbers and what the arrows mean (the verdict is the status
    // line's); translationOnly: the arrows are what a translation alone
    // leaves.
    void showReport(
        const QString &details, double arrowScale, bool translationOnly, bool canSwitch);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // As tall as its lines need at the width it has (the window's).
    void fitHeight(int width);
};

#endif
