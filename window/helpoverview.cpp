#include "helpoverview.h"

#include "keytable.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QTextBrowser>
#include <QVBoxLayout>

HelpOverview::HelpOverview(QWidget *parent)
    : QDialog(parent)
    , m_text(new QTextBrowser(this))
{
    setWindowTitle(QStringLiteral("Keys and mouse"));
    m_text->setHtml(KeyTable::overviewHtml(QCoreApplication::applicationVersion()));
    m_text->setOpenLinks(false);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(buttons);
    // Within the main window at its default size, over it, and the whole
    // overview in view without scrolling there.
    const QSize room = parent ? parent->size() - QSize(24, 24) : QSize(776, 576);
    resize(std::min(room.width(), 776), std::min(room.height(), 576));
}
