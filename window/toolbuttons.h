#ifndef KORVATH_TOOLBUTTONS_H
#define KORVATH_TOOLBUTTONS_H

#include "keytable.h"

#include <QObject>

#include <functional>
#include <map>

class QLineEdit;
class QPushButton;
class QWidget;

// The main window's row of buttons and the window's shortcuts, both from
// the key table. A button acts on a click or its shortcut only: it never
// takes the keyboard focus, so Space, Return and the arrows, meant for the
// view, can never press it, and a click leaves the keys where they were.
class ToolButtons : public QObject
{
    Q_OBJECT

public:
    explicit ToolButtons(QWidget *window);

    // A flat button of the window with the action's tooltip and accessible
    // description; clicked runs slot.
    QPushButton *make(KeyTable::Action action, const QString &text, std::function<void()> slot);
    // The information line beside the buttons: it only shows (read-only, no
    // focus, out of the Tab order), wide enough for the longest ruler text
    // over a tray-sized image.
    QLineEdit *makeReadout();
    // The shortcuts of the key table, each to its button (a disabled one
    // runs disabled instead, to say why), or to actions[its action].
    void makeShortcuts(const std::map<KeyTable::Action, std::function<void()>> &actions,
        const std::map<KeyTable::Action, std::function<void()>> &disabled);

private:
    QWidget *m_window;
    std::map<KeyTable::Action, QPushButton *> m_buttons;
};

#endif
