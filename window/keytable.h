#ifndef KORVATH_KEYTABLE_H
#define KORVATH_KEYTABLE_H

#include <QKeySequence>
#include <QString>

#include <vector>

// Every key of the main window and what it does, in one table: the
// shortcuts are made from it, and so are the buttons' tooltips.
class KeyTable
{
public:
    enum class Action {
        Fit,
        Grid,
        Drop,
        Ruler,
        LoadBase,
        LoadTop,
        Update,
        MoveTo,
        Quit,
        Undo,
        Redo,
        Nudge,
        Blink,
        Difference,
        MoreTransparent,
        LessTransparent,
        Align,
        FitCheck,
        TwoPoints,
        FinishPoints, // Enter, named in the row of TwoPoints
        Loupes,
        Pan,
        ZoomIn,
        ZoomOut,
        ZoomOne,
        Help,
        FitArrows,
        Close,
        // Mouse actions, and other ways in, listed in the overview only.
        DragTop,
        Wheel,
        ContextMenu,
        DropFiles,
        CommandLine,
    };

    struct Entry
    {
        Action action;
        // The shortcut; empty for keys the window's own key handling reads
        // (they act on the top image from whichever widget has the focus).
        QKeySequence shortcut;
        // The keys as an operator reads them, and what they do; none for a
        // key named in the row before it.
        QString keys;
        QString what;
        // A second shortcut for the same action, or none.
        QKeySequence shortcut2 = {};
        // For a key that acts on the top image: why it does nothing
        // without one, in words of its own.
        QString withoutTop = {};
    };

    static const std::vector<Entry> &entries();
    // The first entry of the action.
    static const Entry &entry(Action action);
    // A button's tooltip (rich text, so that it wraps): what it does, and
    // its key.
    static QString tooltip(Action action);
    // The same as plain text, for the accessibility tools.
    static QString description(Action action);
    // The action of a key the window's key handling reads (arrows, B, D, A,
    // C, P, Enter, L, Space, +, -, 1, ?); false for any other.
    static bool handledKey(int key, Action *action);
    // Every key and mouse action with what it does, one row an action, in
    // two columns of tables, for the help overview; version is named in its
    // heading.
    static QString overviewHtml(const QString &version);
};

#endif
