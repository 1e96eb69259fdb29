#ifndef KORVATH_STATUSLINE_H
#define KORVATH_STATUSLINE_H

#include <QLabel>

// The status area along the bottom of the main window: where the top lies
// and what "Update SP" would write, the loaded files with the view's state,
// and the last action's result (the texts are StatusText's). Always three
// lines high, so that the view keeps its size whatever they say: a line too
// long for the window is elided (file names in the middle), and the whole
// text, with the files' full paths, is its tooltip.
class StatusLine : public QLabel
{
    Q_OBJECT

public:
    explicit StatusLine(QWidget *parent);

    struct Content
    {
        QString offset;
        QString basePath;
        QString topPath;
        QString state;
        QString action;

        bool operator==(const Content &other) const
        {
            return offset == other.offset && basePath == other.basePath
                && topPath == other.topPath && state == other.state && action == other.action;
        }
    };
    void setContent(const Content &content);

    // The whole text, unelided, as the lines would read with room enough.
    QString text() const { return m_full; }
    // The lines as shown.
    QString shownText() const { return QLabel::text(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void relayout();
    // text within width: file names elided in their middle first, the end
    // cut only when that is not enough.
    QString fitted(const QString &text, int width) const;

    Content m_content;
    QString m_full;
    bool m_hint = true; // nothing loaded yet: the first steps are shown
};

#endif
