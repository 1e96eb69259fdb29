#include "imageviewer.h"

#include "archiveerror.h"
#include "autoaligner.h"
#include "backgroundtask.h"
#include "fitcheck.h"
#include "fitpanel.h"
#include "imageoverlap.h"
#include "keytable.h"
#include "jobpair.h"
#include "loupestrip.h"
#include "outputdialog.h"
#include "registration.h"
#include "rulerlineitem.h"
#include "statustext.h"
#include "topimageitem.h"
#include "viewgeometry.h"
#include "windowinput.h"
#include "zipfilereader.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <sys/stat.h>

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
    mousePressd = false;
}

ImageViewer::~ImageViewer() = default;

void ImageViewer::setupUi()
{
    viewer = new ImageOverlap(this);

    const auto makeButton = [this](const QString &text) {
        auto *button = new QPushButton(this);
        button->setText(text);
        button->setFlat(true);
        // The style's minimum of 80 pixels a button would leave too little of
        // the row for the information line; a flat button needs only its text.
        button->setMinimumWidth(button->fontMetrics().horizontalAdvance(text) + 14);
        return button;
    };
    update_button = makeButton(QStringLiteral("Update SP"));
    connect(update_button, &QPushButton::clicked, this, [this] { update(); });
    load_top_file_button = makeButton(QStringLiteral("Load Top File"));
    connect(load_top_file_button, &QPushButton::clicked, this, [this] { load_top_file(); });
    base_file_button = makeButton(QStringLiteral("load a base file"));
    connect(base_file_button, &QPushButton::clicked, this, [this] { base_file_load(); });
    btn_fitIn = makeButton(QStringLiteral("Fit"));
    connect(btn_fitIn, &QPushButton::clicked, this, [this] { fitInView(); });
    btn_ruler = makeButton(QStringLiteral("ruler"));
    btn_ruler->setCheckable(true);
    connect(btn_ruler, &QPushButton::clicked, this, [this] { toggleRuler(); });
    btn_grid = makeButton(QStringLiteral("grid"));
    btn_grid->setCheckable(true);
    connect(btn_grid, &QPushButton::clicked, this, [this] { toggleGrid(); });
    btn_drop = makeButton(QStringLiteral("drop"));
    connect(btn_drop, &QPushButton::clicked, this, [this] { drawDrop(); });
    btn_drop->setDisabled(true);

    editPixInfo = new QLineEdit(this);
    editPixInfo->setReadOnly(true);
    // Wide enough for the longest ruler text over a tray-sized image (and
    // more), so the read-out is never cut off.
    {
        QStyleOptionFrame option;
        option.initFrom(editPixInfo);
        const QString longest = QStringLiteral("Length 0000.00 pixel, 000000.00 um");
        const QSize text(editPixInfo->fontMetrics().horizontalAdvance(longest) + 8,
            editPixInfo->fontMetrics().height());
        editPixInfo->setMinimumWidth(
            style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, editPixInfo).width());
    }

    statusLine = new QLabel(this);
    statusLine->setWordWrap(true);
    statusLine->setTextFormat(Qt::PlainText);
    statusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusLine->setContentsMargins(6, 2, 6, 0);
    // Room for its three lines from the start, so that the view does not
    // change size with every message; only a line too long for the window
    // makes it taller.
    statusLine->setMinimumHeight(3 * statusLine->fontMetrics().lineSpacing() + 4);
    statusLine->setText(QStringLiteral(
        "Load a base job (Ctrl+O), then a top job (Ctrl+T); drag or nudge the top into place, "
        "then Update SP (Ctrl+S)."));

    connect(viewer, &Viewer::mousePress, this, &ImageViewer::mousePress);
    connect(viewer, &Viewer::mouseMove, this, &ImageViewer::mouseMove);
    connect(viewer, &Viewer::mouseRelease, this, &ImageViewer::mouseRelease);
    connect(viewer, &Viewer::wheel, this, &ImageViewer::wheel);
    // Any release ends a press, over the photo or not.
    connect(viewer, &Viewer::buttonReleased, this, [this] { mousePressd = false; });
    connect(viewer, &Viewer::scaleChanged, this, [this] { updateDropButton(); });
    connect(viewer, &Viewer::photoChanged, this, [this] { updateDropButton(); });
    connect(viewer, &ImageOverlap::topMoved, this, [this] { topPlacementChanged(); });
    connect(viewer, &ImageOverlap::alignRequested, this, [this] { alignAutomatically(); });
    connect(viewer, &ImageOverlap::fitCheckRequested, this, [this] { checkFit(); });
    connect(viewer, &ImageOverlap::topLoaded, this, [this] { topPlacementChanged(); });
    connect(viewer, &Viewer::photoChanged, this, [this] { topPlacementChanged(); });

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
    loupes = new LoupeStrip(viewer->scene(), this);
    loupes->hide();
    fitPanel = new FitPanel(viewer);

    viewRow = new QHBoxLayout;
    viewRow->setSpacing(0);
    viewRow->addWidget(viewer);
    viewRow->addWidget(loupes);
    VBlayout->addLayout(viewRow);
    VBlayout->addWidget(statusLine);
    VBlayout->setContentsMargins(0, -1, -1, -1);

    setAcceptDrops(true);
    setupShortcuts();
    m_input = new WindowInput(this, viewer,
        { [this] { return m_busy; }, [this] { alignAutomatically(); }, [this] { checkFit(); },
            [this] { toggleLoupes(); }, [this](const QStringList &paths) { loadDropped(paths); } });
    qApp->installEventFilter(m_input);
}

void ImageViewer::setupShortcuts()
{
    using Action = KeyTable::Action;
    const std::pair<Action, QPushButton *> buttons[] = { { Action::Fit, btn_fitIn },
        { Action::Grid, btn_grid }, { Action::Drop, btn_drop }, { Action::Ruler, btn_ruler },
        { Action::LoadBase, base_file_button }, { Action::LoadTop, load_top_file_button },
        { Action::Update, update_button } };
    for (const auto &[action, button] : buttons)
        button->setToolTip(KeyTable::tooltip(action));
    for (const KeyTable::Entry &entry : KeyTable::entries()) {
        if (entry.shortcut.isEmpty())
            continue;
        auto *shortcut = new QShortcut(entry.shortcut, this);
        // Not WindowShortcut: that would also fire in the file dialogs, which
        // are child windows of this one, while the operator types a path.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        const auto button = std::find_if(std::begin(buttons), std::end(buttons),
            [&entry](const auto &pair) { return pair.first == entry.action; });
        if (button != std::end(buttons)) {
            QPushButton *target = button->second;
            connect(shortcut, &QShortcut::activated, target, [target] {
                if (target->isEnabled())
                    target->click();
            });
        } else if (entry.action == Action::Undo) {
            connect(shortcut, &QShortcut::activated, this, &ImageViewer::undoPlacement);
        } else if (entry.action == Action::Redo) {
            connect(shortcut, &QShortcut::activated, this, &ImageViewer::redoPlacement);
        }
    }
}

void ImageViewer::showMessage(const QString &title, const QString &text)
{
    emit messageShown(title, text);
    if (m_interactive)
        QMessageBox::warning(this, title, text);
}

// ---- forwarding slots -------------------------------------------------------

void ImageViewer::fitInView()
{
    viewer->fitInView();
}

void ImageViewer::toggleGrid()
{
    viewer->toggleGrid();
}

void ImageViewer::drawDrop()
{
    if (!viewer->hasPhoto())
        return;
    viewer->drawDrop();
}

// ---- ruler --------------------------------------------------------------------

void ImageViewer::toggleRuler()
{
    // Measuring is on exactly while the button is checked.
    viewer->setMeasuring(btn_ruler->isChecked());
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
    if (viewer->dragMode() != QGraphicsView::NoDrag || !viewer->isMeasuring())
        return;
    if (mousePressd) {
        viewer->_RulerLine->draw();
        editPixInfo->setText(
            QString::asprintf("Length %.2f pixel, %.2f um", viewer->_RulerLine->getLength(),
                viewer->_RulerLine->getLength(
                    viewer->ResolutionInUM_GroupAxis, viewer->ResolutionInUM_PrintAxis)));
    } else {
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
    btn_drop->setDisabled(!available);
}

// ---- loading ----------------------------------------------------------------

void ImageViewer::base_file_load()
{
    QFileDialog dialog;
    if (!m_lastFolder.isEmpty())
        dialog.setDirectory(m_lastFolder);
    dialog.setNameFilter(QStringLiteral("ZORUD Files (*.zorud)"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return;
    loadBaseJob(files.first());
}

void ImageViewer::load_top_file()
{
    const QFileDialog::Options options = QFileDialog::ReadOnly;
    const QString path
        = QFileDialog::getOpenFileName(this, QStringLiteral("Open file you want to align"),
            m_lastFolder, QStringLiteral("Images (*.zorud);;All Files (*)"), nullptr, options);
    if (path.isEmpty())
        return;
    loadTopJob(path);
}

void ImageViewer::noteOpened(const QString &path)
{
    m_lastFolder = QFileInfo(path).absolutePath();
}

bool ImageViewer::refuseSameFile(
    const QString &path, const QString &otherPath, const QString &title)
{
    if (otherPath.isEmpty() || !JobPair::sameFile(path, otherPath))
        return false;
    const QString text = JobPair::sameFileText(path);
    setLastAction(
        QStringLiteral("%1: %2 is already loaded as the other job").arg(title, fileName(path)));
    showMessage(title, text);
    return true;
}

bool ImageViewer::loadBaseJob(const QString &path)
{
    if (m_busy)
        return false;
    if (viewer->zip_reader
        && refuseSameFile(
            path, viewer->zip_reader->get_file_path(), QStringLiteral("Cannot load the base job")))
        return false;
    m_busy = true;
    JobPair::Opened opened;
    try {
        BackgroundTask::run(this, QStringLiteral("Opening %1 ...").arg(fileName(path)),
            [&](BackgroundTask &) { opened = JobPair::open(path, JobPair::Role::Base); });
    } catch (const std::exception &error) {
        m_busy = false;
        setLastAction(QStringLiteral("The base job %1 was not loaded").arg(fileName(path)));
        showMessage(QStringLiteral("Cannot load the base job"),
            QStringLiteral("The base job was not loaded; the previous one stays.\n\n%1")
                .arg(JobPair::errorText(error)));
        return false;
    }
    const QPixmap image = opened.reader->store_composite(std::move(opened.composite));
    const QString notice = opened.reader->take_notice();
    file_reader = std::move(opened.reader);
    group_start_pos = opened.startValues.first;
    print_start_pos = opened.startValues.second;
    viewer->setNewPhoto(image);
    m_busy = false;
    noteOpened(path);
    setLastAction(QStringLiteral("Loaded the base job %1").arg(fileName(path)));
    if (!notice.isEmpty())
        showMessage(QStringLiteral("The base job was restored"), notice);
    activateWindow();
    viewer->setFocus();
    return true;
}

bool ImageViewer::loadTopJob(const QString &path)
{
    if (m_busy)
        return false;
    if (file_reader
        && refuseSameFile(
            path, file_reader->get_file_path(), QStringLiteral("Cannot load the top job")))
        return false;
    m_busy = true;
    JobPair::Opened opened;
    try {
        BackgroundTask::run(this, QStringLiteral("Opening %1 ...").arg(fileName(path)),
            [&](BackgroundTask &) { opened = JobPair::open(path, JobPair::Role::Top); });
    } catch (const std::exception &error) {
        m_busy = false;
        setLastAction(QStringLiteral("The top job %1 was not loaded").arg(fileName(path)));
        showMessage(QStringLiteral("Cannot load the top job"),
            QStringLiteral("The top job was not loaded; the previous one stays.\n\n%1")
                .arg(JobPair::errorText(error)));
        return false;
    }
    const QPixmap image = opened.reader->store_composite(std::move(opened.composite));
    const QString notice = opened.reader->take_notice();
    viewer->setTopJob(std::move(opened.reader), image);
    m_busy = false;
    noteOpened(path);
    setLastAction(QStringLiteral("Loaded the top job %1").arg(fileName(path)));
    if (!notice.isEmpty())
        showMessage(QStringLiteral("The top job was restored"), notice);
    activateWindow();
    viewer->setFocus();
    return true;
}

// ---- update -----------------------------------------------------------------

void ImageViewer::update()
{
    if (!viewer->top_image_item || !file_reader) {
        setLastAction(!file_reader && !viewer->top_image_item
                ? QStringLiteral("Update SP needs a base job and a top job")
                : !file_reader ? QStringLiteral("Update SP needs a base job: load one first")
                               : QStringLiteral("Update SP needs a top job: load one first"));
        return;
    }
    const Registration::PixelChange change = Registration::pixelChange(
        viewer->top_image_item->pos(), viewer->pixmap.height(), viewer->_photo->pixmap().height());
    set_new_start_position(change.pixels_change_x, change.pixels_change_y);
}

void ImageViewer::set_new_start_position(double pixels_change_x, double pixels_change_y)
{
    if (m_busy || !file_reader || !viewer->zip_reader)
        return;
    ZipFileReader &base = *file_reader;
    ZipFileReader &top = *viewer->zip_reader;
    const QString basePath = base.get_file_path();
    const QString topPath = top.get_file_path();
    if (JobPair::sameFile(basePath, topPath)) {
        setLastAction(QStringLiteral("Nothing was written: the base and top job are one file"));
        showMessage(QStringLiteral("Nothing was written"), JobPair::sameFileText(basePath));
        return;
    }

    Registration::PixelChange change;
    change.pixels_change_x = pixels_change_x;
    change.pixels_change_y = pixels_change_y;
    // Everything the update needs is checked before anything is written.
    JobPair::Plan plan;
    try {
        plan = JobPair::prepare(base, top, { group_start_pos, print_start_pos }, change);
    } catch (const std::exception &error) {
        setLastAction(QStringLiteral("Nothing was written: %1").arg(JobPair::errorText(error)));
        showMessage(QStringLiteral("Nothing was written"),
            QStringLiteral("The start position cannot be updated, and neither job was "
                           "changed.\n\n%1")
                .arg(JobPair::errorText(error)));
        return;
    }

    m_busy = true;
    JobPair::Outcome outcome;
    try {
        BackgroundTask::run(this, QStringLiteral("Saving %1 ...").arg(fileName(topPath)),
            [&](BackgroundTask &task) {
                outcome = JobPair::write(
                    base, top, plan,
                    [&task](qint64 done, qint64 total) { task.setProgress(done, total); },
                    [&task](const QString &label) { task.setLabel(label); });
            });
    } catch (const std::exception &error) {
        outcome.error = JobPair::errorText(error);
    }
    m_busy = false;
    if (!outcome.succeeded()) {
        top.take_notice();
        base.take_notice();
        setLastAction(JobPair::failureSummary(outcome));
        showMessage(
            QStringLiteral("Update SP failed"), JobPair::failureText(outcome, topPath, basePath));
        return;
    }

    const QString output_text = JobPair::reportText(plan);
    const QString changes = JobPair::changesText(plan, base, top);
    setLastAction(JobPair::writtenSummary(plan, topPath, basePath));
    emit reportShown(output_text, changes);
    // Written, but perhaps not yet durable: said before the report.
    QStringList notices { top.take_notice(), base.take_notice() };
    notices.removeAll(QString());
    if (!notices.isEmpty())
        showMessage(
            QStringLiteral("Update SP: a note on the saves"), notices.join(QStringLiteral("\n\n")));
    if (m_interactive) {
        OutputDialog dialog(nullptr, output_text, changes);
        dialog.exec();
    }
}

// ---- automatic alignment ----------------------------------------------------

bool ImageViewer::workOnPlacement(const QString &what, const QString &label,
    const std::function<void(const QImage &base, const QImage &top, const QPointF &at)> &work)
{
    TopImageItem *top = viewer->top_image_item;
    if (m_busy || !top)
        return false; // work already running, or no top image
    if (!viewer->hasPhoto()) {
        setLastAction(QStringLiteral("%1 needs a base job: load one first").arg(what));
        return false;
    }
    m_busy = true;
    const QImage base = viewer->_photo->pixmap().toImage();
    const QImage image = viewer->pixmap.toImage();
    const QPointF at = top->pos();
    try {
        BackgroundTask::run(this, label, [&](BackgroundTask &) { work(base, image, at); });
    } catch (const std::exception &error) {
        m_busy = false;
        showMessage(QStringLiteral("%1 failed").arg(what), JobPair::errorText(error));
        return false;
    }
    m_busy = false;
    // Moved or replaced meanwhile: the result is for another placement.
    return viewer->top_image_item == top && top->pos() == at;
}

void ImageViewer::alignAutomatically()
{
    AutoAligner::Result result;
    if (!workOnPlacement(QStringLiteral("Automatic alignment"),
            QStringLiteral("Aligning the top image ..."),
            [&](const QImage &base, const QImage &top, const QPointF &at) {
                result = AutoAligner::align(base, top, at);
            }))
        return;
    if (!result.reliable()) {
        setLastAction(QStringLiteral("No reliable match found near here (confidence %1); the "
                                     "top image was not moved")
                          .arg(result.confidence, 0, 'f', 2));
        return;
    }
    viewer->placeTop(result.position);
    setLastAction(
        QStringLiteral("Aligned automatically: moved %1, %2 px (confidence %3)")
            .arg(StatusText::rounded(result.move.x(), 2), StatusText::rounded(result.move.y(), 2))
            .arg(result.confidence, 0, 'f', 2));
}

void ImageViewer::undoPlacement()
{
    if (m_busy || !viewer->top_image_item)
        return;
    setLastAction(viewer->undoPlacement() ? QStringLiteral("Undone: the top image is back")
                                          : QStringLiteral("Nothing to undo"));
}

void ImageViewer::redoPlacement()
{
    if (m_busy || !viewer->top_image_item)
        return;
    setLastAction(viewer->redoPlacement() ? QStringLiteral("Redone: the top image moved again")
                                          : QStringLiteral("Nothing to redo"));
}

// ---- live offset, keys, dropped files --------------------------------------

void ImageViewer::setLastAction(const QString &text)
{
    m_lastAction = text;
    showLiveOffset();
}

void ImageViewer::noteIgnoredJobs(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    QStringList names;
    for (const QString &path : paths)
        names << fileName(path);
    const QString ignored = QStringLiteral("gnored %1 (only a base and a top job are loaded)")
                                .arg(names.join(QStringLiteral(", ")));
    setLastAction(m_lastAction.isEmpty() ? QStringLiteral("I") + ignored
                                         : m_lastAction + QStringLiteral("; i") + ignored);
}

void ImageViewer::topPlacementChanged()
{
    // A check holds for the placement it measured.
    clearFitCheck();
    if (loupes->isVisible())
        loupes->setOverlap(viewer->overlapRect());
    showLiveOffset();
}

void ImageViewer::clearFitCheck()
{
    viewer->setFitArrows({}, 1);
    fitPanel->hide();
}

void ImageViewer::toggleLoupes()
{
    if (loupes->isVisible()) {
        loupes->hide();
        return;
    }
    if (viewer->overlapRect().isEmpty()) {
        setLastAction(QStringLiteral("The loupes need a base job and a top job that overlaps it"));
        return;
    }
    loupes->show();
    loupes->setOverlap(viewer->overlapRect());
}

void ImageViewer::checkFit()
{
    FitCheck::Report report;
    if (!workOnPlacement(QStringLiteral("The fit check"), QStringLiteral("Checking the fit ..."),
            [&](const QImage &base, const QImage &top, const QPointF &at) {
                report = FitCheck::check(base, top, at);
            }))
        return;
    std::vector<FitArrowsItem::Arrow> arrows;
    for (const FitCheck::Window &w : report.windows)
        arrows.push_back({ w.centre, w.residual, w.reliable && !w.outlier, w.outlier });
    viewer->setFitArrows(arrows, FitCheck::arrowScale);
    fitPanel->showReport(report.verdict, report.details, FitCheck::arrowScale);
    setLastAction(QStringLiteral("Fit check: %1").arg(report.verdict));
}

void ImageViewer::showLiveOffset()
{
    QString offset;
    if (TopImageItem *top = viewer->top_image_item) {
        if (file_reader) {
            const Registration::PixelChange change = Registration::pixelChange(
                top->pos(), viewer->pixmap.height(), viewer->_photo->pixmap().height());
            offset = StatusText::offsetText(
                Registration::newStartPosition({ group_start_pos, print_start_pos }, change),
                change);
        } else {
            offset = StatusText::topOnlyText(top->pos().x(), top->pos().y());
        }
    }
    statusLine->setText(StatusText::compose(offset,
        file_reader ? fileName(file_reader->get_file_path()) : QString(),
        viewer->zip_reader ? fileName(viewer->zip_reader->get_file_path()) : QString(),
        m_lastAction));
}

void ImageViewer::dragEnterEvent(QDragEnterEvent *event)
{
    m_input->handleDrag(event);
}

void ImageViewer::dropEvent(QDropEvent *event)
{
    m_input->handleDrag(event);
}

void ImageViewer::loadDropped(const QStringList &paths)
{
    if (paths.size() >= 2) {
        if (loadBaseJob(paths[0]))
            loadTopJob(paths[1]);
    } else if (!file_reader) {
        loadBaseJob(paths[0]);
    } else {
        loadTopJob(paths[0]);
    }
}
