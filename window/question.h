#ifndef KORVATH_QUESTION_H
#define KORVATH_QUESTION_H

#include <QString>

class QWidget;

// A question before something that cannot be taken back: a yes button of
// the caller's words and "Cancel", the default, so that Return and Esc do
// nothing.
class Question
{
public:
    // True when the yes button was pressed.
    static bool ask(QWidget *parent, const QString &title, const QString &text, const QString &yes);
};

#endif
