/*
 * Turns the fit check's numbers into a wrapped text strip whose height follows from its width. A
 * new report and a change of width both lead to fitHeight(), which fixes the height.
 */
#include "fitpanel.h"

FitPanel::FitPanel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setAccessibleName(QStringLiteral("Fit check numbers"));
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setAutoFillBackground(true);
    setMargin(6);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setStyleSheet(QStringLiteral(
        "QLabel { background: rgb(20, 20, 20); color: white; border-top: 1px solid #888; }"));
    // The width hint is ignored, so a long line wraps and does not widen the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    hide();
}

void FitPanel::showReport(
    const QString &details, double arrowScale, bool translationOnly, bool canSwitch)
{
    const QString arrows = translationOnly
        ? QStringLiteral("Arrows x %1: what a translation alone leaves (a rotation swirls, a "
                         "scale points in or out)")
        : QStringLiteral("Arrows x %1: what is still off beyond rotation and scale");
    // The three texts are filled in by one call, so a percent sign followed by a digit inside
    // details is not taken for a placeholder.
    setText(QStringLiteral("%1\n%2 (cyan within 0.3 px, magenta within 1 px, red beyond, grey "
                           "cross: no match). %3C or Esc closes.")
                .arg(details, arrows.arg(arrowScale, 0, 'f', 0),
                    canSwitch ? (translationOnly ? QStringLiteral("T: after the fit. ")
                                                 : QStringLiteral("T: a translation alone. "))
                              : QString()));
    // A hidden panel may not have its final width yet, so the parent's is used.
    fitHeight(parentWidget() ? parentWidget()->width() : width());
    show();
}

void FitPanel::fitHeight(int width)
{
    const int height = heightForWidth(std::max(200, width));
    // Setting the height resizes the panel and leads back here through resizeEvent(); the
    // comparison ends that circle.
    if (height > 0 && height != this->height())
        setFixedHeight(height);
}

void FitPanel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fitHeight(this->width());
}
