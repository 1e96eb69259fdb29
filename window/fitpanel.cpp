/*
 * Shows a fit report as wrapped plain text in a label that sets its own height to suit its width.
 * showReport builds the text, sizes the label and shows it; later resizes go through fitHeight
 * again.
 */
#include "fitpanel.h"

FitPanel::FitPanel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setAutoFillBackground(true);
    setMargin(6);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setStyleSheet(QStringLiteral(
        "QLabel { background: rgb(20, 20, 20); color: white; border-top: 1px solid #888; }"));
    // The text's width must not push the layout wider; the height comes from fitHeight.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    hide();
}

void FitPanel::showReport(const QString &verdict, const QString &details, double arrowScale,
    bool translationOnly, bool canSwitch)
{
    const QString arrows = translationOnly
        ? QStringLiteral("arrows: what a translation alone leaves in each window x %1 (a "
                         "rotation shows as a swirl, a scale as arrows in or out)")
        : QStringLiteral("arrows: each window's residual after translation, rotation and scale x "
                         "%1");
    // All four texts go in with one arg call, so a percent sign inside one is not taken for a
    // placeholder.
    setText(QStringLiteral("Fit check: %1\n%2\n%3; cyan within 0.3 px, magenta within 1 px, red "
                           "beyond, grey cross: no match.\n%4C or Esc closes.")
                .arg(verdict, details, arrows.arg(arrowScale, 0, 'f', 0),
                    canSwitch
                        ? (translationOnly ? QStringLiteral("T shows the residuals after the fit; ")
                                           : QStringLiteral("T shows what a translation alone "
                                                            "leaves; "))
                        : QString()));
    fitHeight(parentWidget() ? parentWidget()->width() : width());
    show();
}

void FitPanel::fitHeight(int width)
{
    const int height = heightForWidth(std::max(200, width));
    // Setting the height causes another resizeEvent; skipping an unchanged height ends that cycle.
    if (height > 0 && height != this->height())
        setFixedHeight(height);
}

void FitPanel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fitHeight(this->width());
}
