#include "outputdialog.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

OutputDialog::OutputDialog(QWidget *parent, const QString &output_text, const QString &changes_text)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Update SP"));
    layout = new QVBoxLayout;
    setLayout(layout);
    output_label = new QLabel(output_text, this);
    output_label->setTextFormat(Qt::PlainText);
    output_label->setWordWrap(true);
    output_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(output_label);
    if (!changes_text.isEmpty()) {
        changes_label = new QLabel(changes_text, this);
        changes_label->setTextFormat(Qt::PlainText);
        changes_label->setWordWrap(true);
        changes_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(changes_label);
    }
    ok_button = new QPushButton(QStringLiteral("OK"), this);
    connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
    // Return closes it wherever the focus is in it.
    ok_button->setDefault(true);
    ok_button->setFocus();
    // As wide as its text asks, at the right, not across the dialog.
    layout->addWidget(ok_button, 0, Qt::AlignRight);
    // No wider than the window it reports on (the text wraps; a margin for
    // the dialog's frame), and over it.
    if (parent) {
        const int room = parent->window()->width() - 16;
        setMaximumWidth(room);
        const int width = std::min(room,
            std::max(sizeHint().width(),
                output_label->fontMetrics().horizontalAdvance(output_text) + 40));
        resize(width, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
    }
}
