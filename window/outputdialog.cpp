#include "outputdialog.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

OutputDialog::OutputDialog(QWidget *parent, const QString &output_text, const QString &changes_text)
    : QDialog(parent)
{
    layout = new QVBoxLayout;
    setLayout(layout);
    output_label = new QLabel(output_text, this);
    output_label->setTextFormat(Qt::PlainText);
    output_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(output_label);
    if (!changes_text.isEmpty()) {
        changes_label = new QLabel(changes_text, this);
        changes_label->setTextFormat(Qt::PlainText);
        changes_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(changes_label);
    }
    ok_button = new QPushButton(QStringLiteral("OK"), this);
    connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok_button);
}
