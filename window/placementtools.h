#ifndef KORVATH_PLACEMENTTOOLS_H
#define KORVATH_PLACEMENTTOOLS_H

#include "fitcheck.h"
#include "registration.h"

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QString>

#include <functional>

class FitPanel;
class ImageOverlap;
class QWidget;
class WaitingThread;

// What the window does with the top image's placement on a worker thread:
// the automatic alignment (A) and the fit check (C) with its arrows and
// panel; and undo and redo of its placements. None writes anything.
class PlacementTools : public QObject
{
    Q_OBJECT

public:
    struct Hooks
    {
        std::function<void(const QString &text)> say; // the status line's last action
        std::function<void(const QString &title, const QString &text)> warn; // a message
    };

    // busy: the window's flag, set while work runs (input is held off).
    // The tools' long work runs on worker, the window's kept thread.
    PlacementTools(QWidget *window, ImageOverlap *view, FitPanel *panel, bool *busy,
        WaitingThread *worker, Hooks hooks);

    // Looks for the best fit of the top image near where it lies and moves
    // it there.
    void align();
    // Measures whether a translation is enough (rotation, scale) and shows
    // the verdict, the numbers and the residual arrows; with the check
    // shown, closes it.
    void checkFit();
    bool fitCheckShown() const;
    // Closes the check and says so; false when none is shown.
    bool closeFitCheck();
    // Between the arrows after the fit and those a translation alone
    // leaves; false when no check is shown.
    bool switchFitArrows();
    // "Move to": the top placed where the operator types (an offset or the
    // start position to reach, see MoveToDialog), one step of its history;
    // baseStart: the base's start values as loaded; hasBase: a base job is
    // loaded.
    void moveTo(const Registration::StartPosition &baseStart, bool hasBase);
    // Back and forward through the top image's placements.
    void undo();
    void redo();
    // The fit check's verdict for the current placement when it said the
    // top does not fit; empty when none ran since the top last moved, or it
    // fits.
    QString doubtfulVerdict() const { return m_doubtfulVerdict; }
    // A check holds for the placement it measured: gone once the top moves.
    void clearFitCheck();

private:
    // Runs work on the base and top images and the top's place on a worker
    // thread; true when it finished and the top is still where it was.
    bool work(const QString &what, const QString &label,
        const std::function<void(const QImage &base, const QImage &top, const QPointF &at)> &work);

    QWidget *m_window;
    WaitingThread *m_worker;
    ImageOverlap *m_view;
    FitPanel *m_panel;
    bool *m_busy;
    Hooks m_hooks;
    void showFitCheck();

    QString m_doubtfulVerdict;
    FitCheck::Report m_report;
    bool m_translationOnly = false;
    // The window's height before the panel showed.
    int m_heightBefore = 0;
};

#endif
