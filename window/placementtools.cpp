/*
 * Runs the operations that place the top image or judge its fit: automatic alignment, fit check,
 * "Move to", undo and redo. Alignment and fit check hand copies of the images to work(), which
 * runs the computation and tells whether its result still applies. The busy flag is shared with
 * the caller and keeps these operations from overlapping. The outcomes are told through the hooks,
 * while arrows and panel show the last fit report until clearFitCheck() drops it.
 */
#include "placementtools.h"

#include "autoaligner.h"
#include "backgroundtask.h"
#include "fitcheck.h"
#include "fitpanel.h"
#include "imageoverlap.h"
#include "jobpair.h"
#include "keytable.h"
#include "movetodialog.h"
#include "statustext.h"
#include "topimageitem.h"
#include "unittext.h"

#include <QGraphicsPixmapItem>
#include <QLayout>

#include <algorithm>

// The window becomes the QObject parent and so deletes this object. The busy flag is only pointed
// to: it must not be null and has to outlive this object.
PlacementTools::PlacementTools(QWidget *window, ImageOverlap *view, FitPanel *panel, bool *busy,
    WaitingThread *worker, Hooks hooks)
    : QObject(window)
    , m_window(window)
    , m_worker(worker)
    , m_view(view)
    , m_panel(panel)
    , m_busy(busy)
    , m_hooks(std::move(hooks))
{
}

// Returns true only when the work ran through and the top image is still the same one at the same
// place, so callers must not use their result after false. A failure or a missing base is reported
// here; a busy flag, a missing top or a stale result ends silently.
bool PlacementTools::work(const QString &what, const QString &label,
    const std::function<void(const QImage &base, const QImage &top, const QPointF &at)> &work)
{
    TopImageItem *top = m_view->top_image_item;
    if (*m_busy || !top)
        return false; // work already running, or no top image
    if (!m_view->hasPhoto()) {
        m_hooks.say(QStringLiteral("%1 needs a base job: load one first").arg(what));
        return false;
    }
    *m_busy = true;
    // Taken before the work starts: QPixmap belongs to the GUI thread, while a QImage can be used
    // in another one. The position is kept to compare with afterwards.
    const QImage base = m_view->_photo->pixmap().toImage();
    const QImage image = m_view->pixmap.toImage();
    const QPointF at = top->pos();
    try {
        // The lambda refers to locals of this call, and callers read the result straight after it,
        // so run() must not return before the work is done.
        BackgroundTask::run(
            m_window, label, [&](BackgroundTask &) { work(base, image, at); }, m_worker);
    } catch (const std::exception &error) {
        *m_busy = false;
        // The flag is released before the warning, so that it is not still set while the message
        // is up.
        m_hooks.warn(QStringLiteral("%1 failed").arg(what), JobPair::errorText(error));
        return false;
    }
    *m_busy = false;
    // Moved or replaced meanwhile: the result is for another placement.
    return m_view->top_image_item == top && top->pos() == at;
}

void PlacementTools::align()
{
    AutoAligner::Result result;
    if (!work(QStringLiteral("Automatic alignment"), QStringLiteral("Aligning the top image ..."),
            [&](const QImage &base, const QImage &top, const QPointF &at) {
                result = AutoAligner::align(base, top, at);
            }))
        return;
    if (!result.reliable()) {
        m_hooks.say(QStringLiteral("No reliable match found near here (confidence %1); the "
                                   "top image was not moved")
                        .arg(result.confidence, 0, 'f', 2));
        return;
    }
    // The move is measured on the item before and after placeTop(), so the message tells how far
    // it really went.
    const QPointF from = m_view->top_image_item->pos();
    m_view->placeTop(result.position);
    const QPointF moved = m_view->top_image_item->pos() - from;
    m_hooks.say(QStringLiteral("Aligned automatically: moved %1, %2 px (confidence %3)")
                    .arg(UnitText::px(moved.x()), UnitText::px(moved.y()))
                    .arg(result.confidence, 0, 'f', 2));
}

// Works as a switch: with the panel open it only closes it, and a new check takes a second call.
void PlacementTools::checkFit()
{
    if (fitCheckShown()) {
        clearFitCheck();
        m_hooks.say(QStringLiteral("Fit check closed"));
        return;
    }
    FitCheck::Report report;
    if (!work(QStringLiteral("The fit check"), QStringLiteral("Checking the fit ..."),
            [&](const QImage &base, const QImage &top, const QPointF &at) {
                report = FitCheck::check(base, top, at);
            }))
        return;
    m_report = std::move(report);
    // Each new check starts with the arrows that include rotation and scale, whatever was chosen
    // for the last one.
    m_translationOnly = false;
    showFitCheck();
    // Holds the verdict only for a fit that is not good; empty means there is nothing to doubt.
    m_doubtfulVerdict = FitCheck::fits(m_report.fit) ? QString() : m_report.verdict;
    m_hooks.say(QStringLiteral("Fit check: %1").arg(m_report.verdict));
}

void PlacementTools::showFitCheck()
{
    // Taken only while the panel is hidden. switchFitArrows() comes here with the panel open, and
    // the height would then include the room made for it.
    if (!m_panel->isVisible())
        m_heightBefore = m_window->height();
    std::vector<FitArrowsItem::Arrow> arrows;
    // With an offset of (5, 1) in a window and a fitted translation of (3, 1), the switched view
    // draws (2, 0), the rest after a pure shift. The normal view adds the translation to the
    // residual: (0.5, 0) gives (3.5, 1).
    for (const FitCheck::Window &w : m_report.windows)
        arrows.push_back(
            // What is still off there: beyond rotation and scale, the
            // translation still to make included; or, switched, what a
            // translation alone would leave.
            { w.centre,
                m_translationOnly ? w.offset - m_report.fit.translation
                                  : w.residual + m_report.fit.translation,
                w.reliable && !w.outlier, w.outlier });
    m_view->setFitArrows(arrows, FitCheck::arrowScale);
    m_panel->showReport(
        m_report.details, FitCheck::arrowScale, m_translationOnly, m_report.fit.judged);
}

bool PlacementTools::fitCheckShown() const
{
    return m_panel->isVisible();
}

bool PlacementTools::closeFitCheck()
{
    if (!fitCheckShown())
        return false;
    clearFitCheck();
    m_hooks.say(QStringLiteral("Fit check closed"));
    return true;
}

// Redraws from the stored report without computing anew. False means nothing was switched, because
// no check is shown or its fit was not judged.
bool PlacementTools::switchFitArrows()
{
    if (!fitCheckShown() || !m_report.fit.judged)
        return false;
    m_translationOnly = !m_translationOnly;
    showFitCheck();
    return true;
}

// Can be called with no check shown: the arrows and the report are emptied, and the window keeps
// its size.
void PlacementTools::clearFitCheck()
{
    m_view->setFitArrows({}, 1);
    if (m_panel->isVisible()) {
        m_panel->hide();
        // Where the window had too little room for the panel, showing it
        // made the window taller; closed, the window is as tall as before.
        if (m_window->height() > m_heightBefore) {
            // The layout has to take in the hidden panel first, or minimumHeight() could still
            // count it. A window grown from 600 to 760 then goes back to 600, unless its minimum
            // is higher.
            m_window->layout()->activate();
            m_window->resize(
                m_window->width(), std::max(m_heightBefore, m_window->minimumHeight()));
        }
    }
    m_doubtfulVerdict.clear();
    m_report = FitCheck::Report();
}

// Checks before the dialog opens that nothing is running and that both images are there, then
// moves the top as one placement. baseStart must hold the base's start values as loaded, since the
// start positions shown are worked out from it.
void PlacementTools::moveTo(const Registration::StartPosition &baseStart, bool hasBase)
{
    TopImageItem *top = m_view->top_image_item;
    if (*m_busy)
        return;
    if (!top) {
        m_hooks.say(KeyTable::entry(KeyTable::Action::MoveTo).withoutTop);
        return;
    }
    if (!hasBase || !m_view->hasPhoto()) {
        m_hooks.say(QStringLiteral("Move to places the top against the base: load a base job "
                                   "first (Ctrl+O)"));
        return;
    }
    const double topHeight = m_view->pixmap.height();
    const double baseHeight = m_view->_photo->pixmap().height();
    MoveToDialog dialog(m_window, baseStart, topHeight, baseHeight,
        Registration::pixelChange(top->pos(), topHeight, baseHeight));
    // exec() runs an event loop of its own, so the top image can be replaced or removed meanwhile.
    // That is why the pointer is compared below before the item is used again.
    const bool accepted = dialog.exec() == QDialog::Accepted;
    const std::optional<MoveTarget::Target> target = dialog.target();
    // Without a window manager nobody else gives the keys back.
    m_window->activateWindow();
    m_view->setFocus(Qt::OtherFocusReason);
    if (!accepted || !target || m_view->top_image_item != top) {
        m_hooks.say(QStringLiteral("Move to cancelled: the top stays where it was"));
        return;
    }
    m_view->placeTop(target->topPosition);
    // Worked out from where the item lies after the move, not from the target, so the message
    // tells the actual place.
    const Registration::PixelChange now
        = Registration::pixelChange(top->pos(), topHeight, baseHeight);
    m_hooks.say(
        QStringLiteral("Moved to: %1 (Ctrl+Z takes it back)")
            .arg(StatusText::offsetText(Registration::newStartPosition(baseStart, now), now)));
}

// Does nothing while work is running, as a move would make its result stale. The view keeps the
// history; its return value only picks the message.
void PlacementTools::undo()
{
    if (*m_busy)
        return;
    if (!m_view->top_image_item) {
        m_hooks.say(QStringLiteral("Nothing to undo: undo takes back moves of the top image; "
                                   "load a top job first (Ctrl+T)"));
        return;
    }
    m_hooks.say(m_view->undoPlacement() ? QStringLiteral("Undone: the top image is back")
                                        : QStringLiteral("Nothing to undo"));
}

// The counterpart of undo(), with the same conditions in the same order.
void PlacementTools::redo()
{
    if (*m_busy)
        return;
    if (!m_view->top_image_item) {
        m_hooks.say(QStringLiteral("Nothing to redo: redo repeats moves of the top image; load "
                                   "a top job first (Ctrl+T)"));
        return;
    }
    m_hooks.say(m_view->redoPlacement() ? QStringLiteral("Redone: the top image moved again")
                                        : QStringLiteral("Nothing to redo"));
}
