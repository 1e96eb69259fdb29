/*
 * Holds one table of actions with their keys and help texts, and derives lookups, tooltips and the
 * HTML help page from it. The other table readers go through entries(), which builds the table on
 * first use and hands out the same one afterwards. handledKey() stands apart: it maps bare key
 * codes to actions in a switch of its own, so a key changed there has to be changed by hand in the
 * table's texts too, and the other way round.
 */
#include "keytable.h"

#include <stdexcept>

const std::vector<KeyTable::Entry> &KeyTable::entries()
{
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so references to its entries can be kept. The lambda lets the table be const although it is
    // put together in several steps.
    static const std::vector<Entry> table = [] {
        // NativeText writes a sequence the way the platform shows it, so the key names in tooltips
        // and help follow the shortcut itself. The key names typed out inside the withoutTop
        // messages, such as Ctrl+T, do not follow it and need changing by hand.
        const auto keys = [](const QKeySequence &sequence) {
            return sequence.toString(QKeySequence::NativeText);
        };
        const QKeySequence f(Qt::Key_F), g(Qt::Key_G), drop(Qt::CTRL | Qt::Key_D), r(Qt::Key_R),
            open(Qt::CTRL | Qt::Key_O), top(Qt::CTRL | Qt::Key_T), save(Qt::CTRL | Qt::Key_S),
            undo(Qt::CTRL | Qt::Key_Z), redo(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
            redo2(Qt::CTRL | Qt::Key_Y), quit(Qt::CTRL | Qt::Key_Q), help(Qt::Key_F1),
            moveTo(Qt::CTRL | Qt::Key_M);
        // The order of the rows matters twice: the help shows them in this order, and entry()
        // takes the first row of an action. Pan has two rows, so its tooltip would speak of Space
        // + drag and not of the middle drag. A row with empty keys relies on the row just before
        // it to name its key, so the two must stay together.
        return std::vector<Entry> {
            { Action::Fit, f, keys(f), QStringLiteral("Fit the whole image into the window") },
            { Action::Grid, g, keys(g), QStringLiteral("Pixel grid on or off (beyond zoom 2)") },
            { Action::Drop, drop, keys(drop),
                QStringLiteral(
                    "Mark the CI and DI drops in view (needs a zoom above 25); again: clear") },
            { Action::Ruler, r, keys(r), QStringLiteral("Measure: drag (pixels and µm)") },
            { Action::LoadBase, open, keys(open),
                QStringLiteral("Open the base job, printed first") },
            { Action::LoadTop, top, keys(top),
                QStringLiteral("Open the top job, laid over the base") },
            { Action::Update, save, keys(save),
                QStringLiteral("Write start position and Z starts into both jobs") },
            { Action::MoveTo, moveTo, keys(moveTo),
                QStringLiteral("Move the top to an offset or a start position you type"), {},
                QStringLiteral("Move to (Ctrl+M) places the top image: load a top job first "
                               "(Ctrl+T)") },
            { Action::Quit, quit, keys(quit),
                QStringLiteral("Close the window (asks if the top is not written)") },
            { Action::Undo, undo, keys(undo),
                QStringLiteral("Undo the top image's last placement") },
            { Action::Redo, redo, keys(redo) + QStringLiteral(", ") + keys(redo2),
                QStringLiteral("Redo the top image's placement"), redo2 },
            { Action::Nudge, {}, QStringLiteral("Arrows"),
                QStringLiteral("Move the top by one pixel (Shift: 10)"), {},
                QStringLiteral("The arrow keys move the top image: load a top job first "
                               "(Ctrl+T)") },
            { Action::Blink, {}, QStringLiteral("B"),
                QStringLiteral("Hide the top image while held"), {},
                QStringLiteral("B hides the top image while held: load a top job first "
                               "(Ctrl+T)") },
            { Action::Difference, {}, QStringLiteral("D"),
                QStringLiteral("Half-transparent or difference look"), {},
                QStringLiteral("D switches the top image's look: load a top job first "
                               "(Ctrl+T)") },
            { Action::MoreTransparent, {}, QStringLiteral("[, ]"),
                QStringLiteral("The top more, less transparent (10 % steps)"), {},
                QStringLiteral("[ makes the top image more transparent: load a top job first "
                               "(Ctrl+T)") },
            // In the row above.
            { Action::LessTransparent, {}, {}, {}, {},
                QStringLiteral("] makes the top image less transparent: load a top job first "
                               "(Ctrl+T)") },
            { Action::Align, {}, QStringLiteral("A"),
                QStringLiteral("Align the top automatically near here"), {},
                QStringLiteral("A aligns the top image to the base: load a top job first "
                               "(Ctrl+T)") },
            { Action::FitCheck, {}, QStringLiteral("C"),
                QStringLiteral("Check the fit (offset, rotation, scale); again: close"), {},
                QStringLiteral("C checks how the top image fits the base: load a top job first "
                               "(Ctrl+T)") },
            { Action::TwoPoints, {}, QStringLiteral("P, Enter"),
                QStringLiteral("Align by points: click a feature on the top, then on the base; "
                               "Enter keeps"),
                {},
                QStringLiteral("P aligns the top image by points you click: load a top job "
                               "first (Ctrl+T)") },
            { Action::FitArrows, {}, QStringLiteral("T"),
                QStringLiteral("The fit check's arrows: after the fit or a shift") },
            { Action::Close, {}, QStringLiteral("Esc"),
                QStringLiteral("Cancel the points, close the fit check, clear marks") },
            { Action::Loupes, {}, QStringLiteral("L"),
                QStringLiteral("Show or hide the corner loupes"), {},
                QStringLiteral("L shows loupes on the corners where the top overlaps the base: "
                               "load a top job first (Ctrl+T)") },
            { Action::Pan, {}, QStringLiteral("Space + drag"),
                QStringLiteral("Pan whatever lies under the pointer") },
            { Action::ZoomIn, {}, QStringLiteral("+, -"),
                QStringLiteral("Zoom in, out about the middle of the view") },
            { Action::ZoomOut, {}, {}, {} }, // in the row above
            { Action::ZoomOne, {}, QStringLiteral("1"),
                QStringLiteral("One image pixel on one screen pixel") },
            { Action::Help, help, keys(help) + QStringLiteral(", ?"),
                QStringLiteral("This overview") },
            { Action::DragTop, {}, QStringLiteral("Drag the top"),
                QStringLiteral("Move it (from a few pixels on: a click selects)") },
            { Action::Wheel, {}, QStringLiteral("Wheel"),
                QStringLiteral("Zoom about the pointer; over a loupe: magnify") },
            { Action::Pan, {}, QStringLiteral("Drag elsewhere, middle drag"),
                QStringLiteral("Pan the view") },
            { Action::ContextMenu, {}, QStringLiteral("Right-click the top"),
                QStringLiteral("Align automatically or check the fit") },
            { Action::DropFiles, {}, QStringLiteral("Drop .zorud files"),
                QStringLiteral("Load them: base first, then top") },
            { Action::CommandLine, {}, QStringLiteral("korvath BASE [TOP]"),
                QStringLiteral("Start with them loaded (see --help)") },
        };
    }();
    return table;
}

// A linear search that returns a reference into the static table, so the result stays valid after
// the call. With two rows for one action the later one is reached only by walking entries().
const KeyTable::Entry &KeyTable::entry(Action action)
{
    for (const Entry &entry : entries())
        if (entry.action == action)
            return entry;
    // Reached for an action that has no row. FinishPoints is such a one: handledKey() reports it,
    // but the table names Enter only in the text of TwoPoints, so its result must not be passed on
    // here unchecked.
    throw std::logic_error("an action without a key");
}

// Both texts are escaped because the result is rich text: a plain < or & in a row would otherwise
// be read as markup. For Fit this gives "Fit the whole image into the window (F)" inside a
// paragraph. Throws like entry() for an action without a row.
QString KeyTable::tooltip(Action action)
{
    const Entry &e = entry(action);
    return QStringLiteral("<p>%1 (%2)</p>").arg(e.what.toHtmlEscaped(), e.keys.toHtmlEscaped());
}

QString KeyTable::description(Action action)
{
    const Entry &e = entry(action);
    // No escaping here, since plain text would show the entities literally. The two-argument form
    // of arg() fills both places in one pass, so a percent sign in a row's text cannot be taken
    // for a place marker.
    return QStringLiteral("%1 (%2)").arg(e.what, e.keys);
}

// Translates a key code alone and does nothing else: the caller performs the action. The action
// pointer must not be null; it is written only when the result is true and keeps its old value
// otherwise.
bool KeyTable::handledKey(int key, Action *action)
{
    // The keys are compared without modifiers, so T and Ctrl+T look alike here although the table
    // gives Ctrl+T to LoadTop; the same holds for D and Ctrl+D. Telling them apart is up to the
    // caller.
    switch (key) {
    // The four arrows share one action, so the direction is lost in the result and has to be taken
    // from the key again.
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
    case Qt::Key_BracketLeft:
        *action = Action::MoreTransparent;
        return true;
    case Qt::Key_BracketRight:
        *action = Action::LessTransparent;
        return true;
    case Qt::Key_A:
        *action = Action::Align;
        return true;
    case Qt::Key_C:
        *action = Action::FitCheck;
        return true;
    case Qt::Key_P:
        *action = Action::TwoPoints;
        return true;
    // Qt reports the main Enter key as Key_Return and the one on the number pad as Key_Enter; both
    // have to be listed.
    case Qt::Key_Return:
    case Qt::Key_Enter:
        *action = Action::FinishPoints;
        return true;
    case Qt::Key_L:
        *action = Action::Loupes;
        return true;
    case Qt::Key_Space:
        *action = Action::Pan;
        return true;
    // On many keyboards plus is Shift and the equals key, so accepting Key_Equal lets the operator
    // zoom in without Shift.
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
        // Keys that the table holds as shortcuts, such as F, G, R and F1, end here too, although
        // they have a meaning in the window.
        return false;
    }
}

// Copies the rows that name a key, splits them into two halves and sets each as an inner table in
// one cell of an outer table. Texts from the table and the version are escaped, as they land in
// HTML.
QString KeyTable::overviewHtml(const QString &version)
{
    // Two columns, so that the whole overview fits a window of 800 x 600.
    std::vector<Entry> all;
    // The rows of LessTransparent and ZoomOut drop out here; both rows of Pan stay, as each names
    // a different way to do it.
    for (const Entry &entry : entries())
        if (!entry.keys.isEmpty()) // not one in the row of another
            all.push_back(entry);
    // The second column's rows wrap more: the first takes two rows more.
    const std::size_t half = (all.size() + 3) / 2;
    // Renders the rows from "from" up to, but not including, "to". Of the 33 entries 31 name a
    // key, so half is (31 + 3) / 2 = 17: rows 0 to 16 go left and the other 14 right. The split
    // needs at least two rows, or half would lie beyond the end of the list.
    const auto table = [&all](std::size_t from, std::size_t to) {
        QString rows;
        for (std::size_t i = from; i < to; ++i)
            rows += QStringLiteral("<tr><td width=\"30%\" style=\"padding: 0 6px 1px 0\"><b>%1</b>"
                                   "</td><td style=\"padding: 0 0 1px 0\">%2</td></tr>")
                        .arg(all[i].keys.toHtmlEscaped(), all[i].what.toHtmlEscaped());
        return QStringLiteral("<table>%1</table>").arg(rows);
    };
    // The percent signs of the widths are followed by no digit, so arg() leaves them alone. An
    // empty version also drops the space before it: the heading reads "Korvath: keys and mouse",
    // or with version 1.2 "Korvath 1.2: keys and mouse".
    return QStringLiteral("<p><b>Korvath%1: keys and mouse</b> (Esc closes this overview)</p>"
                          "<table width=\"100%\"><tr><td width=\"50%\" valign=\"top\" "
                          "style=\"padding-right: 12px\">%2</td>"
                          "<td width=\"50%\" valign=\"top\">%3</td></tr></table>")
        .arg(version.isEmpty() ? QString() : QLatin1Char(' ') + version.toHtmlEscaped(),
            table(0, half), table(half, all.size()));
}
