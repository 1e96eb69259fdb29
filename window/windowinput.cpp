#include "windowinput.h"

#include "imageoverlap.h"
#include "keytable.h"
#include "topimageitem.h"

#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

WindowInput::WindowInput(QWidget *window, ImageOverlap *view, Window actions)
    : QObject(window)
    , m_window(window)
    , m_view(view)
    , m_actions(std::move(actions))
{
    m_blinkRelease.setSingleShot(true);
    m_blinkRelease.setInterval(80);
    connect(&m_blinkRelease, &QTimer::timeout, this, [this] { m_view->setTopHidden(false); });
}

// Keys for the top image reach it whichever widget of the window has the
// focus: arrows nudge it (Shift: 10 pixels), B hides it while held, D
// switches the difference look; +, - and 1 zoom. Without a top job they
// say so. Other keys, and so the buttons' own Space and Tab, pass on.
bool WindowInput::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    const bool drag = type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop;
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && !drag)
        return QObject::eventFilter(watched, event);
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || widget->window() != m_window)
        return QObject::eventFilter(watched, event);
    // Files dropped anywhere on the window, the view included, load.
    if (drag)
        return handleDrag(event) || QObject::eventFilter(watched, event);
    if (m_actions.busy())
        return QObject::eventFilter(watched, event);
    if (handleKey(static_cast<QKeyEvent *>(event), event->type() == QEvent::KeyPress))
        return true;
    return QObject::eventFilter(watched, event);
}

bool WindowInput::handleKey(QKeyEvent *event, bool press)
{
    // Shift (and the keypad or group flags some keyboards add) may be there;
    // with Ctrl, Alt or Meta the key is someone else's.
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    KeyTable::Action action;
    if (!KeyTable::handledKey(event->key(), &action))
        return false;
    const bool once = press && !event->isAutoRepeat();
    // Space held over the view, or with the view focused, pans with the left
    // button; elsewhere Space stays the focused button's.
    if (action == KeyTable::Action::Pan) {
        if (!press) {
            if (!event->isAutoRepeat())
                m_view->setPanKeyHeld(false);
            return false;
        }
        if (!m_view->hasFocus() && !m_view->viewport()->underMouse())
            return false;
        if (!event->isAutoRepeat())
            m_view->setPanKeyHeld(true);
        return true;
    }
    switch (action) {
    case KeyTable::Action::ZoomIn:
    case KeyTable::Action::ZoomOut:
    case KeyTable::Action::ZoomOne:
        if (!press)
            return true;
        if (!m_view->hasPhoto() && !m_view->top_image_item) {
            m_actions.say(QStringLiteral("Nothing to zoom: load a base job first (Ctrl+O)"));
            return true;
        }
        if (action == KeyTable::Action::ZoomOne)
            m_view->setZoom(1);
        else
            m_view->zoomStep(action == KeyTable::Action::ZoomIn, m_view->zoomCentre());
        return true;
    case KeyTable::Action::Help:
        if (once)
            QTimer::singleShot(0, this, [this] { m_actions.help(); });
        return true;
    case KeyTable::Action::Close:
        // Nothing to close: Esc stays whoever else's.
        return press && m_actions.closeFitCheck();
    case KeyTable::Action::FinishPoints:
        // Without points under way, Enter stays whoever else's.
        return press && m_actions.finishPoints();
    case KeyTable::Action::FitArrows:
        if (once && !m_actions.switchFitArrows())
            m_actions.say(
                QStringLiteral("T switches the fit check's arrows: check the fit first (C)"));
        return true;
    default:
        break;
    }
    if (!m_view->top_image_item) {
        // Keys for the top image say what they wait for.
        if (once)
            m_actions.say(KeyTable::entry(action).withoutTop);
        return true;
    }
    switch (action) {
    case KeyTable::Action::Nudge: {
        // The top is the only thing the arrows move, selected or not.
        if (press) {
            const double step = (event->modifiers() & Qt::ShiftModifier) ? 10 : 1;
            const int key = event->key();
            m_view->nudgeTop(key == Qt::Key_Left ? -step
                    : key == Qt::Key_Right       ? step
                                                 : 0,
                key == Qt::Key_Up         ? -step
                    : key == Qt::Key_Down ? step
                                          : 0);
        }
        return true;
    }
    case KeyTable::Action::Blink:
        // Hidden exactly while held: any press, repeated or not, keeps it
        // hidden; a release shows it once no press follows it.
        if (press) {
            m_blinkRelease.stop();
            m_view->setTopHidden(true);
        } else if (!event->isAutoRepeat()) {
            m_blinkRelease.start();
        }
        return true;
    case KeyTable::Action::Difference:
        if (once)
            m_view->setDifferenceLook(!m_view->differenceLook());
        return true;
    case KeyTable::Action::MoreTransparent:
    case KeyTable::Action::LessTransparent:
        if (press && !m_view->stepTransparency(action == KeyTable::Action::MoreTransparent))
            m_actions.say(action == KeyTable::Action::MoreTransparent
                    ? QStringLiteral("The top is as transparent as it goes (90 %)")
                    : QStringLiteral("The top is opaque already"));
        return true;
    // After the key event has been handled, not inside it.
    case KeyTable::Action::Align:
        if (once)
            QTimer::singleShot(0, this, [this] { m_actions.align(); });
        return true;
    case KeyTable::Action::FitCheck:
        if (once)
            QTimer::singleShot(0, this, [this] { m_actions.checkFit(); });
        return true;
    case KeyTable::Action::TwoPoints:
        if (once)
            m_actions.togglePoints();
        return true;
    case KeyTable::Action::Loupes:
        if (once)
            m_actions.toggleLoupes();
        return true;
    default:
        return false;
    }
}

bool WindowInput::handleDrag(QEvent *event)
{
    auto *drop = static_cast<QDropEvent *>(event); // QDragEnterEvent and QDragMoveEvent too
    if (!drop->mimeData()->hasUrls())
        return false;
    if (event->type() != QEvent::Drop) {
        drop->acceptProposedAction();
        return true;
    }
    QStringList paths;
    const QList<QUrl> urls = drop->mimeData()->urls();
    for (const QUrl &url : urls)
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return false;
    drop->acceptProposedAction();
    // Load after the drop has returned, so the drag source is not held up.
    QTimer::singleShot(0, this, [this, paths] { loadDropped(paths); });
    return true;
}

void WindowInput::loadDropped(const QStringList &paths)
{
    if (paths.size() >= 2) {
        if (m_actions.loadBase(paths[0]))
            m_actions.loadTop(paths[1]);
    } else if (!m_actions.hasBase()) {
        m_actions.loadBase(paths[0]);
    } else {
        m_actions.loadTop(paths[0]);
    }
}
