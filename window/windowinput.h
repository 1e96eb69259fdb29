#ifndef KORVATH_WINDOWINPUT_H
#define KORVATH_WINDOWINPUT_H

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

class ImageOverlap;
class QKeyEvent;
class QWidget;

// The main window's keys for the top image, whichever of its widgets has
// the focus, and job files dropped anywhere on it. Installed on the
// application; acts on the view directly and asks the window, through the
// functions it is given, for what only the window can do.
class WindowInput : public QObject
{
    Q_OBJECT

public:
    struct Window
    {
        std::function<bool()> busy; // input is held off while work runs
        std::function<void()> align;
        std::function<void()> checkFit;
        std::function<void()> toggleLoupes;
        std::function<bool()> hasBase;
        std::function<bool(const QString &path)> loadBase;
        std::function<bool(const QString &path)> loadTop;
        // Says in the status line why a key did nothing.
        std::function<void(const QString &text)> say;
        std::function<void()> help;
        // The fit check's arrows switched, or its panel closed; false when
        // no check is shown.
        std::function<bool()> switchFitArrows;
        std::function<bool()> closeFitCheck;
        // P: align by points, started or finished; Enter: finished, false
        // when none is under way.
        std::function<void()> togglePoints;
        std::function<bool()> finishPoints;
    };

    WindowInput(QWidget *window, ImageOverlap *view, Window actions);

    // A drag entering, moving over or dropped on the window; true when it
    // carries local files (and so was taken).
    bool handleDrag(QEvent *event);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool handleKey(QKeyEvent *event, bool press);
    // Two files load as base and top, one as the base until there is one,
    // then as the top.
    void loadDropped(const QStringList &paths);

    QWidget *m_window;
    ImageOverlap *m_view;
    Window m_actions;
    // B's release shows the top again only when no press follows at once:
    // a held key's auto-repeat comes as releases and presses, and the
    // platform does not always mark them so.
    QTimer m_blinkRelease;
};

#endif
