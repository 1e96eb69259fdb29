#include "keytable.h"

#include <stdexcept>

const std::vector<KeyTable::Entry> &KeyTable::entries()
{
    static const std::vector<Entry> table = [] {
        const auto keys = [](const QKeySequence &sequence) {
            return sequence.toString(QKeySequence::NativeText);
        };
        const QKeySequence f(Qt::Key_F), g(Qt::Key_G), drop(Qt::CTRL | Qt::Key_D), r(Qt::Key_R),
            open(Qt::CTRL | Qt::Key_O), top(Qt::CTRL | Qt::Key_T), save(Qt::CTRL | Qt::Key_S),
            undo(Qt::CTRL | Qt::Key_Z), redo(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
            redo2(Qt::CTRL | Qt::Key_Y), quit(Qt::CTRL | Qt::Key_Q), help(Qt::Key_F1);
        return std::vector<Entry> {
            { Action::Fit, f, keys(f), QStringLiteral("Fit the whole image into the window") },
            { Action::Grid, g, keys(g),
                QStringLiteral("Show or hide the pixel grid (visible when zoomed in beyond 2x)") },
            { Action::Drop, drop, keys(drop),
                QStringLiteral(
                    "Mark the CI and DI drops in the visible part (needs a zoom above 25); "
                    "again: clear the markers") },
            { Action::Ruler, r, keys(r),
                QStringLiteral(
                    "Measure: drag over the image to measure in pixels and micrometres") },
            { Action::LoadBase, open, keys(open),
                QStringLiteral("Open the base job, the one printed first") },
            { Action::LoadTop, top, keys(top),
                QStringLiteral(
                    "Open the top job and lay its first layer over the base; drag it or "
                    "nudge it with the arrow keys (Shift: 10 pixels), A to align it "
                    "automatically near where it lies, C to check whether a translation is "
                    "enough, L for the corner loupes. Hold B to blink, D for the difference "
                    "look") },
            { Action::Update, save, keys(save),
                QStringLiteral("Write the new start position and Z starts into both jobs") },
            { Action::Quit, quit, keys(quit),
                QStringLiteral("Close the window (asks first when the placement is not written)") },
            { Action::Undo, undo, keys(undo),
                QStringLiteral("Undo the top image's last placement") },
            { Action::Redo, redo, keys(redo) + QStringLiteral(", ") + keys(redo2),
                QStringLiteral("Redo the top image's placement"), redo2 },
            { Action::Nudge, {}, QStringLiteral("Arrows"),
                QStringLiteral("Move the top image by one pixel (Shift: 10)"), {},
                QStringLiteral("The arrow keys move the top image: load a top job first "
                               "(Ctrl+T)") },
            { Action::Blink, {}, QStringLiteral("B"),
                QStringLiteral("Hide the top image while held"), {},
                QStringLiteral("B hides the top image while held: load a top job first "
                               "(Ctrl+T)") },
            { Action::Difference, {}, QStringLiteral("D"),
                QStringLiteral("Switch between the half-transparent and the difference look"), {},
                QStringLiteral("D switches the top image's look: load a top job first "
                               "(Ctrl+T)") },
            { Action::Align, {}, QStringLiteral("A"),
                QStringLiteral("Align the top image automatically near where it lies"), {},
                QStringLiteral("A aligns the top image to the base: load a top job first "
                               "(Ctrl+T)") },
            { Action::FitCheck, {}, QStringLiteral("C"),
                QStringLiteral("Check the fit: is a translation enough (rotation, scale); again: "
                               "close the check"),
                {},
                QStringLiteral("C checks how the top image fits the base: load a top job first "
                               "(Ctrl+T)") },
            { Action::FitArrows, {}, QStringLiteral("T"),
                QStringLiteral("With the fit check shown: switch its arrows between what is left "
                               "after the fit and what a translation alone leaves") },
            { Action::Close, {}, QStringLiteral("Esc"), QStringLiteral("Close the fit check") },
            { Action::Loupes, {}, QStringLiteral("L"),
                QStringLiteral("Show or hide the corner loupes"), {},
                QStringLiteral("L shows loupes on the corners where the top overlaps the base: "
                               "load a top job first (Ctrl+T)") },
            { Action::Pan, {}, QStringLiteral("Space + drag"),
                QStringLiteral("Pan whatever lies under the pointer") },
            { Action::ZoomIn, {}, QStringLiteral("+"),
                QStringLiteral("Zoom in about the middle of the view") },
            { Action::ZoomOut, {}, QStringLiteral("-"),
                QStringLiteral("Zoom out about the middle of the view") },
            { Action::ZoomOne, {}, QStringLiteral("1"),
                QStringLiteral("Show one image pixel on one screen pixel") },
            { Action::Help, help, keys(help) + QStringLiteral(", ?"),
                QStringLiteral("This overview of every key and mouse action") },
            { Action::DragTop, {}, QStringLiteral("Drag the top image"),
                QStringLiteral("Move it (it moves once the pointer has travelled a few pixels, "
                               "so a click only selects it)") },
            { Action::Wheel, {}, QStringLiteral("Wheel"),
                QStringLiteral("Zoom in or out, keeping the point under the pointer; over a "
                               "loupe, change the loupes' magnification") },
            { Action::Pan, {}, QStringLiteral("Drag the background, middle drag"),
                QStringLiteral("Pan the view") },
            { Action::ContextMenu, {}, QStringLiteral("Right-click the top image"),
                QStringLiteral("Align automatically or check the fit") },
            { Action::DropFiles, {}, QStringLiteral("Drop .zorud files on the window"),
                QStringLiteral("Load them: two as the base and the top, one as the base until "
                               "there is one, then as the top") },
            { Action::CommandLine, {}, QStringLiteral("korvath BASE [TOP]"),
                QStringLiteral("Start with the jobs loaded; korvath --help lists the options") },
        };
    }();
    return table;
}

const KeyTable::Entry &KeyTable::entry(Action action)
{
    for (const Entry &entry : entries())
        if (entry.action == action)
            return entry;
    throw std::logic_error("an action without a key");
}

QString KeyTable::tooltip(Action action)
{
    const Entry &e = entry(action);
    return QStringLiteral("<p>%1 (%2)</p>").arg(e.what.toHtmlEscaped(), e.keys.toHtmlEscaped());
}

QString KeyTable::description(Action action)
{
    const Entry &e = entry(action);
    return QStringLiteral("%1 (%2)").arg(e.what, e.keys);
}

bool KeyTable::handledKey(int key, Action *action)
{
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        *action = Action::Nudge;
        return true;
    case Qt::Key_B:
        *action = Action::Blink;
        return true;
    case Qt::Key_D:
        *action = Action::Difference;
        return true;
    case Qt::Key_A:
        *action = Action::Align;
        return true;
    case Qt::Key_C:
        *action = Action::FitCheck;
        return true;
    case Qt::Key_L:
        *action = Action::Loupes;
        return true;
    case Qt::Key_Space:
        *action = Action::Pan;
        return true;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        *action = Action::ZoomIn;
        return true;
    case Qt::Key_Minus:
        *action = Action::ZoomOut;
        return true;
    case Qt::Key_1:
        *action = Action::ZoomOne;
        return true;
    case Qt::Key_Question:
        *action = Action::Help;
        return true;
    case Qt::Key_T:
        *action = Action::FitArrows;
        return true;
    case Qt::Key_Escape:
        *action = Action::Close;
        return true;
    default:
        return false;
    }
}

QString KeyTable::overviewHtml(const QString &version)
{
    // Two columns, so that the whole overview fits a window of 800 x 600.
    const std::vector<Entry> &all = entries();
    const std::size_t half = (all.size() + 1) / 2;
    const auto table = [&all](std::size_t from, std::size_t to) {
        QString rows;
        for (std::size_t i = from; i < to; ++i)
            rows += QStringLiteral("<tr><td style=\"padding: 1px 8px 1px 0\"><b>%1</b></td>"
                                   "<td style=\"padding: 1px 0\">%2</td></tr>")
                        .arg(all[i].keys.toHtmlEscaped(), all[i].what.toHtmlEscaped());
        return QStringLiteral("<table>%1</table>").arg(rows);
    };
    return QStringLiteral("<h3>Korvath%1: keys and mouse</h3>"
                          "<table width=\"100%\"><tr><td width=\"50%\" valign=\"top\" "
                          "style=\"padding-right: 12px\">%2</td>"
                          "<td width=\"50%\" valign=\"top\">%3</td></tr></table>"
                          "<p>Esc closes this overview.</p>")
        .arg(version.isEmpty() ? QString() : QLatin1Char(' ') + version.toHtmlEscaped(),
            table(0, half), table(half, all.size()));
}
