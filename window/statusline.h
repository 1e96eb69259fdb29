#ifndef KORVATH_STATUSLINE_H
#define KORVATH_STATUSLINE_H

#include <QLabel>

// The status line along the bottom of the main window: where the top lies
// and what "Update SP" would write, the loaded files, and the last action's
// result (the texts are StatusText's). Plain, selectable text.
class StatusLine : public QLabel
{
    Q_OBJECT

public:
    explicit StatusLine(QWidget *parent);
};

#endif
