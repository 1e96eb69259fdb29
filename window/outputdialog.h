#ifndef KORVATH_OUTPUTDIALOG_H
#define KORVATH_OUTPUTDIALOG_H

#include <QDialog>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The report of an update: the text, selectable for copying, what changed in
// each job below it, and "OK".
class OutputDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OutputDialog(QWidget *parent = nullptr, const QString &output_text = QString(),
        const QString &changes_text = QString());

    QVBoxLayout *layout;
    QLabel *output_label;
    // The old and new value of each member written; absent without changes.
    QLabel *changes_label = nullptr;
    QPushButton *ok_button;
};

#endif
