#include "statusline.h"

StatusLine::StatusLine(QWidget *parent)
    : QLabel(parent)
{
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setContentsMargins(6, 2, 6, 0);
    // Room for its three lines from the start, so that the view does not
    // change size with every message; only a line too long for the window
    // makes it taller.
    setMinimumHeight(3 * fontMetrics().lineSpacing() + 4);
    setText(QStringLiteral(
        "Load a base job (Ctrl+O), then a top job (Ctrl+T); drag or nudge the top into place, "
        "then Update SP (Ctrl+S)."));
}
