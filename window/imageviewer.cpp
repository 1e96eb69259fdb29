/*
 * Builds the main window and ties its parts together: the view with both images, the buttons, the
 * status line and the helpers that align, check, write and ask. A job is opened in the background
 * by loadJob() and then put in place in this thread, the base's reader in file_reader and the
 * top's in viewer->zip_reader. Loading, writing and the placement tools share m_busy. Changes of
 * the placement, the zoom or the last action's words end in showLiveOffset(), which works out the
 * status line and title anew. m_writtenAt holds the placement last loaded or written, and the
 * discard question and the title's mark depend on it.
 */
#include "imageviewer.h"

#include "backgroundtask.h"
#include "fitpanel.h"
#include "gridgeometry.h"
#include "imageoverlap.h"
#include "jobpair.h"
#include "keytable.h"
#include "livestatus.h"
#include "loupestrip.h"
#include "placementtools.h"
#include "registration.h"
#include "rulerlineitem.h"
#include "statusline.h"
#include "statustext.h"
#include "toolbuttons.h"
#include "topimageitem.h"
#include "twopointtool.h"
#include "unittext.h"
#include "updatesp.h"
#include "viewgeometry.h"
#include "windowdialogs.h"
#include "windowinput.h"
#include "zipfilereader.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

const QString ImageViewer::windowTitleText = QStringLiteral("Korvath - align your ZivevOzad");

namespace {

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

} // namespace

ImageViewer::ImageViewer(QWidget *parent)
    : QWidget(parent)
{
    setupUi();
}

ImageViewer::~ImageViewer() = default;

void ImageViewer::setupUi()
{
    // Made first, because the connections, the loupes and the helpers below are all given the
    // viewer.
    viewer = new ImageOverlap(this);

    using Action = KeyTable::Action;
    auto *buttons = new ToolButtons(this);
    update_button
        = buttons->make(Action::Update, QStringLiteral("Update SP"), [this] { update(); });
    load_top_file_button = buttons->make(
        Action::LoadTop, QStringLiteral("Load Top File"), [this] { load_top_file(); });
    base_file_button = buttons->make(
        Action::LoadBase, QStringLiteral("load a base file"), [this] { base_file_load(); });
    btn_fitIn = buttons->make(Action::Fit, QStringLiteral("Fit"), [this] { fitInView(); });
    btn_ruler = buttons->make(Action::Ruler, QStringLiteral("ruler"), [this] { toggleRuler(); });
    btn_ruler->setCheckable(true);
    btn_grid = buttons->make(Action::Grid, QStringLiteral("grid"), [this] { toggleGrid(); });
    btn_grid->setCheckable(true);
    btn_drop = buttons->make(Action::Drop, QStringLiteral("drop"), [this] { drawDrop(); });
    // Checked while drop markers show.
    btn_drop->setCheckable(true);
    // There is no photo yet; updateDropButton() enables it once the photo and the zoom allow
    // markers.
    btn_drop->setDisabled(true);

    editPixInfo = buttons->makeReadout();
    viewer->setAccessibleName(QStringLiteral("Job image view"));
    viewer->setAccessibleDescription(QStringLiteral(
        "The base job's layer with the top job's first layer over it; the arrow keys move the "
        "top, F1 lists every key"));

    statusLine = new StatusLine(this);

    connect(viewer, &Viewer::mousePress, this, &ImageViewer::mousePress);
    connect(viewer, &Viewer::mouseMove, this, &ImageViewer::mouseMove);
    connect(viewer, &Viewer::mouseRelease, this, &ImageViewer::mouseRelease);
    connect(viewer, &Viewer::wheel, this, &ImageViewer::wheel);
    // Any release ends a press, over the photo or not.
    connect(viewer, &Viewer::buttonReleased, this, [this] { mousePressd = false; });
    connect(viewer, &Viewer::scaleChanged, this, [this] { updateDropButton(); });
    connect(viewer, &Viewer::photoChanged, this, [this] { updateDropButton(); });
    // A moved top, a new top and a new photo all make the last check stale, so these signals share
    // one handler.
    connect(viewer, &ImageOverlap::topMoved, this, [this] { topPlacementChanged(); });
    connect(viewer, &ImageOverlap::alignRequested, this, [this] { alignAutomatically(); });
    connect(viewer, &ImageOverlap::fitCheckRequested, this, [this] { checkFit(); });
    connect(viewer, &ImageOverlap::topLoaded, this, [this] { topPlacementChanged(); });
    connect(viewer, &Viewer::photoChanged, this, [this] { topPlacementChanged(); });
    connect(viewer, &Viewer::scaleChanged, this, [this] { showLiveOffset(); });
    connect(viewer, &Viewer::stateChanged, this, [this] { showLiveOffset(); });

    VBlayout = new QVBoxLayout(this);
    HBlayout = new QHBoxLayout;
    Toollayout = new QHBoxLayout;
    HBlayout->setAlignment(Qt::AlignLeft);
    Toollayout->addWidget(btn_fitIn);
    Toollayout->addWidget(btn_grid);
    Toollayout->addWidget(btn_drop);
    Toollayout->addWidget(btn_ruler);
    Toollayout->addWidget(base_file_button);
    Toollayout->addWidget(load_top_file_button);
    Toollayout->addWidget(update_button);
    HBlayout->addLayout(Toollayout);
    HBlayout->addWidget(editPixInfo);
    VBlayout->addLayout(HBlayout);
    // The loupes are given the view's own scene, so they look at the same items and need no images
    // of their own. They stay hidden until toggleLoupes().
    loupes = new LoupeStrip(viewer->scene(), this);
    loupes->hide();
    connect(loupes, &LoupeStrip::magnificationChanged, this, [this] { showLiveOffset(); });
    fitPanel = new FitPanel(this);

    viewRow = new QHBoxLayout;
    viewRow->setSpacing(0);
    viewRow->addWidget(viewer);
    viewRow->addWidget(loupes);
    VBlayout->addLayout(viewRow);
    VBlayout->addWidget(fitPanel);
    VBlayout->addWidget(statusLine);
    // A margin of -1 leaves that side to the style's default; just the left one is set to 0.
    VBlayout->setContentsMargins(0, -1, -1, -1);

    // Room for the whole row of buttons and the information line, and for
    // enough of the image to work on: the window is never made smaller, so
    // nothing overlaps.
    viewer->setMinimumHeight(200);
    VBlayout->setSizeConstraint(QLayout::SetMinimumSize);

    setAcceptDrops(true);
    m_dialogs = new WindowDialogs(this, viewer);
    connect(m_dialogs, &WindowDialogs::messageShown, this, &ImageViewer::messageShown);
    connect(m_dialogs, &WindowDialogs::questionAsked, this, &ImageViewer::questionAsked);
    connect(m_dialogs, &WindowDialogs::reportShown, this, &ImageViewer::reportShown);
    connect(m_dialogs, &WindowDialogs::helpShown, this, &ImageViewer::helpShown);
    buttons->makeShortcuts(
        { { Action::Help, [this] { showHelp(); } }, { Action::Quit, [this] { close(); } },
            { Action::Undo, [this] { undoPlacement(); } },
            { Action::Redo, [this] { redoPlacement(); } },
            { Action::MoveTo, [this] { moveTo(); } } },
        { { Action::Drop, [this] { drawDrop(); } } }); // says why not
    // The helpers report through this, so their words reach the status line in the same way as the
    // window's own.
    const auto say = [this](const QString &text) { setLastAction(text); };
    // The updater and the tools get the address of m_busy, the same flag that loadJob() tests, so
    // it must outlive them. The last callback uses m_tools, which is made after this; that works
    // because the lambda reads the member when it is called, not here.
    m_updater = new UpdateSp(this, &m_busy, m_worker.get(),
        { say, [this](const QString &title, const QString &text) { showMessage(title, text); },
            [this](const QString &title, const QString &text, const QString &yes) {
                return ask(title, text, yes);
            },
            [this](
                const QString &text, const QString &changes) { m_dialogs->report(text, changes); },
            [this] { return m_tools->doubtfulVerdict(); } });
    m_tools = new PlacementTools(this, viewer, fitPanel, &m_busy, m_worker.get(),
        { say, [this](const QString &title, const QString &text) { showMessage(title, text); } });
    m_points = new TwoPointTool(this, viewer, say);
    m_input = new WindowInput(this, viewer,
        { [this] { return m_busy; }, [this] { alignAutomatically(); }, [this] { checkFit(); },
            [this] { toggleLoupes(); }, [this] { return file_reader != nullptr; },
            [this](const QString &path) { return loadBaseJob(path); },
            [this](const QString &path) { return loadTopJob(path); }, say, [this] { showHelp(); },
            [this] { return m_tools->switchFitArrows(); },
            // Esc: the points under way, else the check, else the marks.
            [this] {
                // The chain stops at the first call that returns true, so one Esc takes back one
                // thing and the order sets which.
                return m_points->cancel() || m_tools->closeFitCheck() || m_points->clearMarks();
            },
            [this] { m_points->toggle(); }, [this] { return m_points->finish(); } });
    // Installed on the application and not on the window, so the filter sees events for every
    // widget, whichever has the focus. It needs the viewer and the tools, so it comes last.
    qApp->installEventFilter(m_input);
}

void ImageViewer::showMessage(const QString &title, const QString &text)
{
    m_dialogs->message(title, text);
}

bool ImageViewer::ask(const QString &title, const QString &text, const QString &yes)
{
    return m_dialogs->ask(title, text, yes);
}

bool ImageViewer::placementUnwritten() const
{
    // Compares positions and not moves: a top moved away and brought back to where it was loaded
    // or written counts as written. Without a top there is nothing to write.
    return viewer->top_image_item && viewer->top_image_item->pos() != m_writtenAt;
}

void ImageViewer::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Without a window manager to hold the minimum, a smaller size asked
    // for from outside is undone.
    const QSize least = minimumSize();
    // Put off until this event is done, so that the resize does not run inside the one being
    // handled. Each side is raised on its own: 500 x 700 with a minimum of 640 x 480 becomes 640 x
    // 700.
    if (width() < least.width() || height() < least.height())
        QTimer::singleShot(0, this, [this] { resize(size().expandedTo(minimumSize())); });
}

void ImageViewer::closeEvent(QCloseEvent *event)
{
    // An unwritten placement implies a top item, so the top's reader is dereferenced after that
    // test. The base may be missing and is passed as a pointer that can be null.
    if (placementUnwritten()
        && !ask(QStringLiteral("Discard the placement?"),
            JobPair::discardText(file_reader.get(), *viewer->zip_reader),
            QStringLiteral("&Discard"))) {
        event->ignore();
        return;
    }
    event->accept();
}

void ImageViewer::fitInView()
{
    viewer->fitInView();
}

void ImageViewer::toggleGrid()
{
    viewer->toggleGrid();
    const double zoom = viewer->getScaleFactor();
    // gridVisible() is asked as if the grid were on, so the text can tell a grid switched off from
    // one that this zoom does not show.
    const QString said = StatusText::gridText(
        viewer->hasPhoto(), viewer->_showGrid, GridGeometry::gridVisible(true, zoom), zoom);
    if (!said.isEmpty())
        setLastAction(said);
}

void ImageViewer::drawDrop()
{
    updateDropButton(); // its check follows the markers, not the click
    // Passes true for the photo, so that available speaks of the zoom alone and the text can give
    // the right reason when nothing is drawn.
    const bool available = ViewGeometry::dropAvailable(true, viewer->getScaleFactor());
    // Asked again, the markers go.
    const bool clear = viewer->dropCount() >= 0;
    // A count of 0 or more means there is a marker group, even an empty one; a negative count
    // means there is none.
    if (clear)
        viewer->resetDropItemGroup();
    else if (viewer->hasPhoto() && available)
        viewer->drawDrop();
    updateDropButton();
    // The count is read again after drawing or clearing, so the message tells the new state, while
    // clear remembers what was asked.
    setLastAction(StatusText::dropText(viewer->hasPhoto(), available, clear, viewer->dropCount(),
        KeyTable::entry(KeyTable::Action::Drop).keys, viewer->getScaleFactor()));
}

void ImageViewer::showHelp()
{
    m_dialogs->help(KeyTable::overviewHtml(QCoreApplication::applicationVersion()));
}

void ImageViewer::toggleRuler()
{
    // Measuring is on exactly while the button is checked.
    viewer->setMeasuring(btn_ruler->isChecked());
    // Switching off also empties the readout and hides the line, or the last measurement would
    // stay on screen.
    if (!btn_ruler->isChecked()) {
        editPixInfo->setText(QString());
        viewer->_RulerLine->hide();
    }
}

void ImageViewer::mousePress(QPoint)
{
    mousePressd = true;
}

void ImageViewer::mouseMove(QPoint pos)
{
    // In a drag mode the mouse moves or selects something in the view, so the ruler leaves those
    // movements alone.
    if (viewer->dragMode() != QGraphicsView::NoDrag || !viewer->isMeasuring())
        return;
    if (mousePressd) {
        RulerLineItem *ruler = viewer->_RulerLine;
        ruler->draw();
        const double pixels = ruler->getLength();
        // The length is taken with each axis's own resolution, so it cannot be had by multiplying
        // the pixel length by one factor.
        const double micrometres
            = ruler->getLength(viewer->ResolutionInUM_GroupAxis, viewer->ResolutionInUM_PrintAxis);
        editPixInfo->setText(QString::asprintf("Length %.2f pixel, %.2f um", pixels, micrometres));
        // The same in the status line, with its parts and units in words.
        setLastAction(QStringLiteral("Ruler: %1 pixels, %2 µm (dx %3, dy %4 pixels)")
                          .arg(UnitText::px(pixels), UnitText::um(micrometres),
                              UnitText::px(ruler->x_end - ruler->x_start),
                              UnitText::px(ruler->y_end - ruler->y_start)));
    } else {
        // With no button down there is nothing to measure, and the same readout follows the
        // cursor.
        editPixInfo->setText(QString::asprintf("Cursor Position:%d,%d", pos.x(), pos.y()));
    }
}

void ImageViewer::mouseRelease(QPoint)
{
    mousePressd = false;
}

void ImageViewer::wheel()
{
    updateDropButton();
}

void ImageViewer::updateDropButton()
{
    const bool available
        = ViewGeometry::dropAvailable(viewer->hasPhoto(), viewer->getScaleFactor());
    // Enabled follows the photo and the zoom, checked follows the markers. Setting the check every
    // time overrides the toggle that a click makes by itself, so the button cannot disagree with
    // the view.
    btn_drop->setDisabled(!available);
    btn_drop->setChecked(viewer->dropCount() >= 0);
}

void ImageViewer::base_file_load()
{
    const QString path = m_dialogs->openBase(m_lastFolder);
    if (path.isEmpty())
        return;
    // Remembered before loading, so the next dialog opens in this folder even when the job is
    // refused.
    m_lastFolder = QFileInfo(path).absolutePath();
    loadBaseJob(path);
}

void ImageViewer::load_top_file()
{
    const QString path = m_dialogs->openTop(m_lastFolder);
    if (path.isEmpty())
        return;
    m_lastFolder = QFileInfo(path).absolutePath();
    loadTopJob(path);
}

bool ImageViewer::loadBaseJob(const QString &path)
{
    return loadJob(path, JobPair::Role::Base);
}

bool ImageViewer::loadTopJob(const QString &path)
{
    return loadJob(path, JobPair::Role::Top);
}

bool ImageViewer::loadJob(const QString &path, JobPair::Role role)
{
    // Returns true once the job is in place. Until then the new job lives in the local opened, so
    // a refusal or an error leaves the loaded jobs as they were.
    const bool base = role == JobPair::Role::Base;
    const QString job = base ? QStringLiteral("base") : QStringLiteral("top");
    const QString title = QStringLiteral("Cannot load the %1 job").arg(job);
    // Refused without a message, since another task is using the jobs that this load would
    // replace.
    if (m_busy)
        return false;
    // A job that is the other one's file is refused.
    const ZipFileReader *other = base ? viewer->zip_reader.get() : file_reader.get();
    if (other && JobPair::sameFile(path, other->get_file_path())) {
        setLastAction(
            QStringLiteral("%1: %2 is already loaded as the other job").arg(title, fileName(path)));
        showMessage(title,
            JobPair::sameFileText(
                path, base ? JobPair::Refused::LoadingBase : JobPair::Refused::LoadingTop));
        return false;
    }
    // Set before the task starts and cleared on both ways out, the error below and the hand-over.
    // A new early return after this line must clear it too, or every later load and write is
    // turned away.
    m_busy = true;
    JobPair::Opened opened;
    // Read from the viewer here, before the task starts, so that the worker gets a finished value.
    // A top does not replace the photo and takes the default.
    const PhotoItem::Outlook outlook = base ? viewer->nextPhotoOutlook() : PhotoItem::Outlook();
    try {
        BackgroundTask::run(this, QStringLiteral("Opening %1 ...").arg(fileName(path)),
            [&](BackgroundTask &) {
                // The lambda holds opened and outlook by reference; both stay alive because run()
                // is inside their scope, and opened is read right after it.
                opened = JobPair::open(path, role, *m_fs);
                // The new image's fitted view is begun here, while this
                // thread hands the job over to the window's.
                viewer->drawAhead(outlook, opened.composite);
            },
            m_worker.get());
    } catch (const std::exception &error) {
        // Cleared before the message is shown, so the window is ready for another job from then
        // on.
        m_busy = false;
        setLastAction(QStringLiteral("The %1 job %2 was not loaded").arg(job, fileName(path)));
        // The other job does not matter here; this asks whether this role had one, which then
        // stays.
        const bool hadOne = base ? file_reader != nullptr : viewer->zip_reader != nullptr;
        showMessage(title,
            QStringLiteral("The %1 job was not loaded%2.\n\n%3")
                .arg(job, hadOne ? QStringLiteral("; the previous one stays") : QString(),
                    JobPair::errorText(error)));
        return false;
    }
    // The composite is moved into the reader, and the notice is taken from it, before the reader
    // itself is moved away below.
    const QPixmap image = opened.reader->store_composite(std::move(opened.composite));
    const QString notice = opened.reader->take_notice();
    {
        // Putting the job in place changes the photo, the fit and the
        // action's words, each a signal that would say the status anew.
        m_statusHeld = true;
        // The guard lets the status go at the end of this block, even if something in it throws.
        // The call after the block then works it out once for the finished state.
        const auto held = qScopeGuard([this] { m_statusHeld = false; });
        if (base) {
            // The new reader goes into file_reader first and the old one is handed to the viewer,
            // so file_reader is not left empty in between.
            viewer->letGo(std::exchange(file_reader, std::move(opened.reader)));
            group_start_pos = opened.startValues.first;
            print_start_pos = opened.startValues.second;
            viewer->setNewPhoto(image);
        } else {
            viewer->setTopJob(std::move(opened.reader), image);
            // A top just loaded counts as written where it is placed, so closing at once asks
            // nothing. Loading a base leaves this alone, and an unwritten placement stays
            // unwritten.
            m_writtenAt = viewer->top_image_item->pos();
        }
        m_busy = false;
        m_updater->forgetWrite();
        m_lastFolder = QFileInfo(path).absolutePath();
        // Set after the image is in place, because the signals on the way run
        // topPlacementChanged(), which clears m_lastAction.
        m_lastAction = QStringLiteral("Loaded the %1 job %2").arg(job, fileName(path));
    }
    showLiveOffset();
    // The title depends on these exact words in the notice; if they change there, a restored job
    // gets the other title.
    if (!notice.isEmpty())
        showMessage(notice.contains(QLatin1String("has been restored"))
                ? QStringLiteral("The %1 job was restored").arg(job)
                : QStringLiteral("The %1 job: an interrupted save").arg(job),
            notice);
    m_dialogs->giveFocusBack();
    return true;
}

void ImageViewer::update()
{
    // This method hides QWidget::update(), so a plain update() in this class starts the write and
    // does not repaint the window.
    if (!viewer->top_image_item || !file_reader) {
        setLastAction(!file_reader && !viewer->top_image_item
                ? QStringLiteral("Update SP needs a base job and a top job")
                : !file_reader ? QStringLiteral("Update SP needs a base job: load one first")
                               : QStringLiteral("Update SP needs a top job: load one first"));
        return;
    }
    // The change is worked out from the top's position at this moment, so nothing of an earlier
    // placement carries over.
    const Registration::PixelChange change = Registration::pixelChange(
        viewer->top_image_item->pos(), viewer->pixmap.height(), viewer->_photo->pixmap().height());
    set_new_start_position(change.pixels_change_x, change.pixels_change_y);
}

void ImageViewer::set_new_start_position(double pixels_change_x, double pixels_change_y)
{
    // Checked again here, since the job pair is dereferenced below and this method can be called
    // without going through update().
    if (m_busy || !file_reader || !viewer->zip_reader || !viewer->top_image_item)
        return;
    // Taken before the write, so that m_writtenAt records the placement whose numbers were passed
    // on.
    const QPointF at = viewer->top_image_item->pos();
    // The start values passed are those read when the base was loaded. When run() returns false,
    // m_writtenAt stays and the placement remains marked as unwritten.
    if (m_updater->run(*file_reader, *viewer->zip_reader, { group_start_pos, print_start_pos },
            { pixels_change_x, pixels_change_y }, at != m_writtenAt)) {
        m_writtenAt = at;
        showLiveOffset(); // the title's mark goes with the write
    }
}

void ImageViewer::alignAutomatically()
{
    m_tools->align();
}

void ImageViewer::moveTo()
{
    // The flag tells whether the start values come from a loaded base; without one they describe
    // no job.
    m_tools->moveTo({ group_start_pos, print_start_pos }, file_reader != nullptr);
}

void ImageViewer::undoPlacement()
{
    m_tools->undo();
}

void ImageViewer::redoPlacement()
{
    m_tools->redo();
}

void ImageViewer::setLastAction(const QString &text)
{
    m_lastAction = text;
    showLiveOffset();
}

void ImageViewer::noteIgnoredJobs(const QStringList &paths)
{
    // The note is added to the words already there, so this must come after the load that set
    // them; called earlier, the load would replace it.
    if (!paths.isEmpty())
        setLastAction(StatusText::withIgnored(m_lastAction, paths));
}

void ImageViewer::topPlacementChanged()
{
    // A check holds for the placement it measured, and any last action's
    // words for the placement they were said of.
    m_tools->clearFitCheck();
    // Whoever moves the top and wants to say so must call setLastAction() after the move, or the
    // words are cleared here.
    m_lastAction.clear();
    if (loupes->isVisible())
        loupes->setOverlap(viewer->overlapRect());
    showLiveOffset();
}

void ImageViewer::toggleLoupes()
{
    if (loupes->isVisible()) {
        loupes->hide();
        showLiveOffset();
        return;
    }
    // Loupes with no overlap would have no place to show, so the status line says what is needed
    // and they stay hidden. Hiding them above needs no such test.
    if (viewer->overlapRect().isEmpty()) {
        setLastAction(QStringLiteral("The loupes need a base job and a top job that overlaps it"));
        return;
    }
    // The overlap is given anew on each showing, because topPlacementChanged() passes it on just
    // while the loupes are visible.
    loupes->show();
    loupes->setOverlap(viewer->overlapRect());
    showLiveOffset();
}

void ImageViewer::checkFit()
{
    m_tools->checkFit();
}

void ImageViewer::showLiveOffset()
{
    // While loadJob() puts a job in place, the readers, the photo and the start values may not
    // belong together yet.
    if (m_statusHeld)
        return;
    const StatusLine::Content content = LiveStatus::content(
        *viewer, file_reader.get(), { group_start_pos, print_start_pos }, *loupes, m_lastAction);
    statusLine->setContent(content);
    // The title names the two files, marked while the placement is not
    // written.
    const QString title = LiveStatus::title(windowTitleText, content);
    // An empty title leaves the window's title and its mark as they are.
    if (!title.isEmpty()) {
        setWindowTitle(title);
        // Each change of the mark is a change of the window's title.
        if (isWindowModified() != placementUnwritten())
            setWindowModified(placementUnwritten());
    }
}

void ImageViewer::dragEnterEvent(QDragEnterEvent *event)
{
    // Entering and dropping both go to m_input, which can load jobs through the callbacks it was
    // given in setupUi(), and so meets the same checks as the buttons.
    m_input->handleDrag(event);
}

void ImageViewer::dropEvent(QDropEvent *event)
{
    m_input->handleDrag(event);
}
