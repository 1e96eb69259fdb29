#include "fitpanel.h"

#include <QEvent>

#include <algorithm>

FitPanel::FitPanel(QWidget *view)
    : QLabel(view)
{
    setTextFormat(Qt::PlainText);
    setAutoFillBackground(true);
    setMargin(6);
    setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(20, 20, 20, 220); color: white; border: 1px solid #888; }"));
    hide();
    view->installEventFilter(this);
}

void FitPanel::showReport(const QString &verdict, const QString &details, double arrowScale)
{
    setText(QStringLiteral("Fit check: %1\n%2\narrows: each window's residual x %3 "
                           "(grey cross: no match)")
                .arg(verdict, details)
                .arg(arrowScale, 0, 'f', 0));
    place();
    show();
    raise();
}

bool FitPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    return QLabel::eventFilter(watched, event);
}

void FitPanel::place()
{
    const QWidget *view = parentWidget();
    const int room = std::max(120, view->width() - 24);
    const int wanted
        = fontMetrics().boundingRect(QRect(0, 0, 4000, 4000), 0, text()).width() + 2 * margin() + 4;
    setWordWrap(wanted > room);
    setFixedWidth(std::min(wanted, room));
    setFixedHeight(heightForWidth(width()) > 0 ? heightForWidth(width()) : sizeHint().height());
    move(view->width() - width() - 16, 8);
}
