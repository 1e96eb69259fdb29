#ifndef KORVATH_HELPOVERVIEW_H
#define KORVATH_HELPOVERVIEW_H

#include <QDialog>

class QTextBrowser;

// Every key and mouse action of the main window, from the same table as
// its shortcuts and tooltips, with the version. Esc or Close closes it.
class HelpOverview : public QDialog
{
    Q_OBJECT

public:
    explicit HelpOverview(QWidget *parent);

    QTextBrowser *text() const { return m_text; }

private:
    QTextBrowser *m_text;
};

#endif
