#include "outputdialog.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

OutputDialog::OutputDialog(QWidget *parent, const QString &output_text)
    : QDialog(parent)
{
    layout = new QVBoxLayout;
    setLayout(layout);
    output_label = new QLabel(output_text, this);
    output_label->setTextFormat(Qt::PlainText);
    output_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(output_label);
    ok_button = new QPushButton(QStringLiteral("OK"), this);
    connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok_button);
}
