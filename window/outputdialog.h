#ifndef KORVATH_OUTPUTDIALOG_H
#define KORVATH_OUTPUTDIALOG_H

#include <QDialog>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The report of an update: the text, selectable for copying, and "OK".
class OutputDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OutputDialog(QWidget *parent = nullptr, const QString &output_text = QString());

    QVBoxLayout *layout;
    QLabel *output_label;
    QPushButton *ok_button;
};

#endif
