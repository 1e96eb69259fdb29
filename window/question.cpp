/*
 * Shows a modal question and returns true only for the yes button; Cancel, Esc and closing the box
 * all count as no.
 */
#include "question.h"

#include <QMessageBox>
#include <QPushButton>

bool Question::ask(QWidget *parent, const QString &title, const QString &text, const QString &yes)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    QPushButton *yesButton = box.addButton(yes, QMessageBox::AcceptRole);
    QPushButton *cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == yesButton;
}
