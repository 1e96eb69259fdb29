/*
 * Shows up to three lines, each cut to the label's width: the placement, the loaded files with the
 * state, and the last action. setContent stores what to say and relayout builds the visible text
 * from it, again after each resize, so letters cut in a narrow label return in a wider one. While
 * m_hint is set, relayout shows the opening hint instead; setContent clears it.
 */
#include "statusline.h"

#include "statustext.h"

#include <QFileInfo>
#include <QFontMetrics>

namespace {

// The placeholder text that sets the label's height in the constructor has to have as many lines
// as this.
const int lineCount = 3;

QString hintText()
{
    return QStringLiteral(
        "Load a base job (Ctrl+O), then a top job (Ctrl+T); drag or nudge the top into place,\n"
        "then Update SP (Ctrl+S).\n"
        "F1 lists every key and mouse action.");
}

QString fileName(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).fileName();
}

} // namespace

QString StatusLine::fitted(const QString &text, int width) const
{
    const QFontMetrics metrics(font());
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // The words stay whole; the longest word that is a file name or path
    // gives way in its middle, then the next, down to a few letters each.
    QStringList words = text.split(QLatin1Char(' '));
    for (;;) {
        int longest = -1;
        for (int i = 0; i < words.size(); ++i)
            if (words[i].contains(QLatin1Char('.')) && words[i].size() > 12
                && !words[i].contains(QStringLiteral("…"))
                && (longest < 0 || words[i].size() > words[longest].size()))
                longest = i;
        if (longest < 0)
            break;
        const int over = metrics.horizontalAdvance(words.join(QLatin1Char(' '))) - width;
        const int room = std::max(metrics.horizontalAdvance(QStringLiteral("abcd…wxyz.zorud")),
            metrics.horizontalAdvance(words[longest]) - over);
        words[longest] = metrics.elidedText(words[longest], Qt::ElideMiddle, room);
        if (metrics.horizontalAdvance(words.join(QLatin1Char(' '))) <= width)
            return words.join(QLatin1Char(' '));
    }
    // No file name is left to shorten, so the end of the line gives way.
    return metrics.elidedText(words.join(QLatin1Char(' ')), Qt::ElideRight, width);
}

StatusLine::StatusLine(QWidget *parent)
    : QLabel(parent)
{
    setWordWrap(false);
    // A file name with < or & in it shows as written instead of being read as markup.
    setTextFormat(Qt::PlainText);
    setAccessibleName(QStringLiteral("Status"));
    setAccessibleDescription(QStringLiteral(
        "Where the top lies and what Update SP would write; the loaded files with the zoom and "
        "the tools that are on; what the last action did"));
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setContentsMargins(6, 2, 6, 0);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A fixed height: the view below the buttons never changes size with
    // what is said here.
    QLabel::setText(QStringLiteral("X\nX\nX"));
    // The height comes from the three placeholder lines and the margins, so both have to be set
    // before this.
    setFixedHeight(sizeHint().height());
    // With the Ignored policy, this keeps a long line from widening the window or stopping it from
    // shrinking; the text is fitted to the width the label gets.
    setMinimumWidth(1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_full = hintText();
    relayout();
}

// While the hint shows, even content equal to what is stored goes through, as the hint has to give
// way to it.
void StatusLine::setContent(const Content &content)
{
    // Said again as it stands (a repeated signal, the same job loaded
    // again): the lines are laid out already.
    if (!m_hint && content == m_content)
        return;
    // relayout reads m_content and m_hint, so both are set before it is called.
    m_content = content;
    m_hint = false;
    const QString base = fileName(content.basePath), top = fileName(content.topPath);
    m_full = StatusText::compose(content.offset, base, top, content.action, content.state);
    const QString withPaths = StatusText::compose(
        content.offset, content.basePath, content.topPath, content.action, content.state);
    // The label has only the file names; the full paths are found here.
    setToolTip(withPaths);
    relayout();
}

void StatusLine::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // Runs after the base class has handled the event, since the lines were cut for the old width.
    relayout();
}

void StatusLine::relayout()
{
    const QFontMetrics metrics(font());
    const int width = std::max(1, contentsRect().width() - 2);
    QStringList shown;
    if (m_hint) {
        for (const QString &line : m_full.split(QLatin1Char('\n')))
            shown << metrics.elidedText(line, Qt::ElideRight, width);
        QLabel::setText(shown.join(QLatin1Char('\n')));
        return;
    }
    const Content &c = m_content;
    // Line breaks become spaces, so that each part takes exactly one line. The replacing is done
    // on a copy, as the stored content is needed again at the next resize.
    if (!c.offset.isEmpty())
        shown << metrics.elidedText(
            QString(c.offset).replace(QLatin1Char('\n'), QLatin1Char(' ')), Qt::ElideRight, width);
    if (!c.basePath.isEmpty() || !c.topPath.isEmpty()) {
        // The state stays whole; the names give way, each in its middle.
        const QString state = c.state.isEmpty() ? QString() : QStringLiteral("    | ") + c.state;
        QString base = fileName(c.basePath), top = fileName(c.topPath);
        // The width of all but the names: the line with two empty names, less the two "none" it is
        // counted on to contain, plus the state. Another word for an empty name in filesText has
        // to be changed here too.
        const int fixed = metrics.horizontalAdvance(StatusText::filesText(QString(), QString()))
            - 2 * metrics.horizontalAdvance(QStringLiteral("none"))
            + metrics.horizontalAdvance(state);
        const int room = width - fixed;
        const int wanted = metrics.horizontalAdvance(base.isEmpty() ? QStringLiteral("none") : base)
            + metrics.horizontalAdvance(top.isEmpty() ? QStringLiteral("none") : top);
        if (wanted > room) {
            // Each name may take half the room: with 600 px and 200 fixed, 200 each. A name
            // narrower than its share stays whole.
            const int each = std::max(metrics.horizontalAdvance(QStringLiteral("a…z")), room / 2);
            base = metrics.elidedText(base, Qt::ElideMiddle, each);
            top = metrics.elidedText(top, Qt::ElideMiddle, each);
        }
        // In a label so narrow that the names' least width exceeds their share, this cut keeps the
        // line within the width.
        shown << metrics.elidedText(
            StatusText::filesText(base, top) + state, Qt::ElideRight, width);
    }
    if (!c.action.isEmpty())
        shown << fitted(QString(c.action).replace(QLatin1Char('\n'), QLatin1Char(' ')), width);
    while (shown.size() > lineCount)
        shown.removeFirst();
    // An empty part takes no line, so an action alone stands at the top.
    QLabel::setText(shown.join(QLatin1Char('\n')));
}
