#ifndef KORVATH_WINDOWDIALOGS_H
#define KORVATH_WINDOWDIALOGS_H

#include <QObject>
#include <QString>

class QWidget;

// Every dialog the main window opens: messages, questions, the report, the
// overview of keys and the two file dialogs. Each is announced through a
// signal first (the tests run without them); after each, open or
// cancelled, the keys come back to the window's view, with or without a
// window manager.
class WindowDialogs : public QObject
{
    Q_OBJECT

public:
    // focus: the widget that takes the keys again after a dialog.
    WindowDialogs(QWidget *window, QWidget *focus);

    // Without dialogs, only the signals (for the tests).
    void setInteractive(bool interactive) { m_interactive = interactive; }
    // The answer to questions without a dialog: true for the yes button.
    void setAnswer(bool yes) { m_answer = yes; }

    void message(const QString &title, const QString &text);
    // A yes button of the caller's words and Cancel, the default; true for
    // yes.
    bool ask(const QString &title, const QString &text, const QString &yes);
    void report(const QString &text, const QString &changes);
    void help(const QString &html);
    // The chosen job file, empty when cancelled; folder: where they open.
    QString openBase(const QString &folder);
    QString openTop(const QString &folder);

    // The window active again and the keys at its view.
    void giveFocusBack();

signals:
    void messageShown(const QString &title, const QString &text);
    void questionAsked(const QString &title, const QString &text);
    void reportShown(const QString &text, const QString &changes);
    void helpShown(const QString &html);

private:
    QWidget *m_window;
    QWidget *m_focus;
    bool m_interactive = true;
    bool m_answer = true;
};

#endif
