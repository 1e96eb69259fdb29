/*
 * Builds the buttons, the read-out line and the keyboard shortcuts of one window, with texts and
 * key sequences taken from the key table. make records each button under its action, and
 * makeShortcuts looks them up there, so the buttons must be made first. A shortcut with a button
 * goes through that button and so follows its enabled state; one without runs the caller's
 * function directly.
 */
#include "toolbuttons.h"

#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QWidget>

ToolButtons::ToolButtons(QWidget *window)
    : QObject(window)
    , m_window(window)
{
}

// The window is the parent and owns the button; m_buttons only refers to it. A second button for
// the same action would replace the first in the map, and the shortcut would then press the new
// one. slot must hold a function, since calling an empty std::function throws.
QPushButton *ToolButtons::make(
    KeyTable::Action action, const QString &text, std::function<void()> slot)
{
    auto *button = new QPushButton(m_window);
    button->setText(text);
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    // The style's minimum of 80 pixels a button would leave too little of
    // the row for the information line; a flat button needs only its text.
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(text) + 14);
    button->setToolTip(KeyTable::tooltip(action));
    button->setAccessibleDescription(KeyTable::description(action));
    connect(button, &QPushButton::clicked, m_window, [slot = std::move(slot)] { slot(); });
    m_buttons[action] = button;
    return button;
}

QLineEdit *ToolButtons::makeReadout()
{
    auto *line = new QLineEdit(m_window);
    line->setReadOnly(true);
    line->setFocusPolicy(Qt::NoFocus);
    line->setAccessibleName(QStringLiteral("Ruler and cursor read-out"));
    line->setAccessibleDescription(
        QStringLiteral("With the ruler on: the measured length, or the pixel under the pointer"));
    // The style turns the width of the text into that of the whole field by adding its own frame
    // and margins, so the minimum fits whatever style is in use.
    QStyleOptionFrame option;
    option.initFrom(line);
    const QString longest = QStringLiteral("Length 0000.00 pixel, 000000.00 um");
    const QSize text(
        line->fontMetrics().horizontalAdvance(longest) + 8, line->fontMetrics().height());
    line->setMinimumWidth(
        line->style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, line).width());
    return line;
}

void ToolButtons::makeShortcuts(const std::map<KeyTable::Action, std::function<void()>> &actions,
    const std::map<KeyTable::Action, std::function<void()>> &disabled)
{
    for (const KeyTable::Entry &entry : KeyTable::entries()) {
        // An entry without a first shortcut is skipped whole; its second one is not looked at.
        if (entry.shortcut.isEmpty())
            continue;
        for (const QKeySequence &sequence : { entry.shortcut, entry.shortcut2 }) {
            if (sequence.isEmpty())
                continue;
            auto *shortcut = new QShortcut(sequence, m_window);
            // Not WindowShortcut: that would also fire in the file dialogs,
            // which are child windows of this one, while the operator types
            // a path.
            shortcut->setContext(Qt::WidgetWithChildrenShortcut);
            // A button takes precedence: if the action is also in actions, that function is not
            // connected here.
            const auto button = m_buttons.find(entry.action);
            if (button != m_buttons.end()) {
                QPushButton *target = button->second;
                const auto whyNot = disabled.find(entry.action);
                const std::function<void()> says
                    = whyNot == disabled.end() ? std::function<void()>() : whyNot->second;
                // The shortcut belongs to the window, not to the button, so it still fires while
                // the button is disabled, when click() would do nothing. The enabled state is read
                // at each key press. says is captured by value because disabled is the caller's
                // map and may be gone by then; with target as context, the connection ends with
                // the button.
                connect(shortcut, &QShortcut::activated, target, [target, says] {
                    if (target->isEnabled())
                        target->click();
                    else if (says)
                        says();
                });
            } else if (const auto action = actions.find(entry.action); action != actions.end()) {
                connect(shortcut, &QShortcut::activated, m_window, action->second);
            }
        }
    }
}
