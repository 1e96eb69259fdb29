/*
 * Asks for a place of the top image in one of two modes, offset or start position, and shows the
 * outcome while the operator types. Each edit runs showResult(), which asks target() and enables
 * the Move button only when both fields parse. The dialog moves nothing itself: the caller reads
 * target() after exec().
 */
#include "movetodialog.h"

#include "statustext.h"
#include "unittext.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

MoveToDialog::MoveToDialog(QWidget *parent, const Registration::StartPosition &base,
    double topHeight, double baseHeight, const Registration::PixelChange &at)
    : QDialog(parent)
    , m_base(base)
    , m_topHeight(topHeight)
    , m_baseHeight(baseHeight)
    , m_at(at)
{
    setWindowTitle(QStringLiteral("Move the top to"));
    byOffset = new QRadioButton(QStringLiteral("&Offset of the top against the base"), this);
    byStart = new QRadioButton(QStringLiteral("&Start position to reach"), this);
    // Checked before the signal is connected below, so modeChanged() does not run while the fields
    // and labels are still missing.
    byOffset->setChecked(true);
    first = new QLineEdit(this);
    second = new QLineEdit(this);
    m_firstLabel = new QLabel(this);
    m_secondLabel = new QLabel(this);
    m_firstLabel->setBuddy(first);
    m_secondLabel->setBuddy(second);
    result = new QLabel(this);
    result->setWordWrap(true);
    result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&Move"));
    auto *form = new QFormLayout;
    form->addRow(m_firstLabel, first);
    form->addRow(m_secondLabel, second);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(byOffset);
    layout->addWidget(byStart);
    layout->addLayout(form);
    layout->addWidget(result);
    layout->addWidget(buttons);
    // Radio buttons with the same parent exclude each other, so byOffset toggles on every change
    // of mode and byStart needs no connection of its own.
    connect(byOffset, &QRadioButton::toggled, this, [this] { modeChanged(); });
    connect(first, &QLineEdit::textChanged, this, [this] { showResult(); });
    connect(second, &QLineEdit::textChanged, this, [this] { showResult(); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Fills the labels, fields and result for the first time; it has to come before selectAll(),
    // which would otherwise find an empty field, and before sizeHint() is taken.
    modeChanged();
    first->setFocus();
    first->selectAll();
    resize(std::max(sizeHint().width(), 520), sizeHint().height());
}

// Refills both fields from m_at, the offset the dialog was opened with, so numbers typed in the
// other mode are dropped and not converted.
void MoveToDialog::modeChanged()
{
    const bool offset = byOffset->isChecked();
    m_firstLabel->setText(
        offset ? QStringLiteral("dx, px &right") : QStringLiteral("&GroupAxis, mm"));
    m_secondLabel->setText(
        offset ? QStringLiteral("dy, px &up") : QStringLiteral("&PrintAxis, mm"));
    // The fields start from where the top lies now, in the mode's terms.
    const Registration::StartPosition now = Registration::newStartPosition(m_base, m_at);
    // Each setText() that changes the text already triggers showResult(), after the first one with
    // the second field still in the old mode's unit. The call at the end sets the result right,
    // and also covers fields whose text did not change.
    first->setText(offset ? UnitText::px(m_at.pixels_change_x) : UnitText::mm(now.groupAxis));
    second->setText(offset ? UnitText::px(m_at.pixels_change_y) : UnitText::mm(now.printAxis));
    showResult();
}

// Reads the fields afresh on each call, in the unit of the mode chosen; empty when either of them
// is no finite number.
std::optional<MoveTarget::Target> MoveToDialog::target() const
{
    double a = 0, b = 0;
    if (!MoveTarget::parse(first->text(), &a) || !MoveTarget::parse(second->text(), &b))
        return std::nullopt;
    if (byOffset->isChecked())
        return MoveTarget::fromOffset(a, b, m_topHeight, m_baseHeight);
    return MoveTarget::fromStart(m_base, { a, b }, m_topHeight, m_baseHeight);
}

void MoveToDialog::showResult()
{
    // The text is worked out from the rounded change and not from the typed numbers, so it tells
    // what the move will really give: a dx of 1.234 is shown as the offset 1.23.
    const std::optional<MoveTarget::Target> t = target();
    buttons->button(QDialogButtonBox::Ok)->setEnabled(t.has_value());
    result->setText(t ? QStringLiteral("The top will lie: %1. Nothing is written until Update SP.")
                            .arg(StatusText::offsetText(
                                Registration::newStartPosition(m_base, t->change), t->change))
                      : QStringLiteral("Type two numbers (a point or a comma for decimals)."));
}
