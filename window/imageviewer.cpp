#include "imageviewer.h"

#include "archiveerror.h"
#include "autoaligner.h"
#include "backgroundtask.h"
#include "fitcheck.h"
#include "imageoverlap.h"
#include "jsonwriter.h"
#include "loupestrip.h"
#include "outputdialog.h"
#include "registration.h"
#include "rulerlineitem.h"
#include "statustext.h"
#include "topimageitem.h"
#include "viewgeometry.h"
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

// Whether two paths name the same file (links and other spellings included).
bool sameFile(const QString &a, const QString &b)
{
    struct stat sa, sb;
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0
        || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

QString errorText(const std::exception &error)
{
    if (const auto *archive = dynamic_cast<const ArchiveError *>(&error))
        return archive->message();
    return QString::fromLocal8Bit(error.what());
}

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
    fitPanel = new QLabel(viewer);
    fitPanel->setTextFormat(Qt::PlainText);
    fitPanel->setAutoFillBackground(true);
    fitPanel->setMargin(6);
    fitPanel->setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(20, 20, 20, 220); color: white; border: 1px solid #888; }"));
    fitPanel->hide();

    viewRow = new QHBoxLayout;
    viewRow->setSpacing(0);
    viewRow->addWidget(viewer);
    viewRow->addWidget(loupes);
    VBlayout->addLayout(viewRow);
    VBlayout->addWidget(statusLine);
    VBlayout->setContentsMargins(0, -1, -1, -1);

    setAcceptDrops(true);
    setupShortcuts();
    qApp->installEventFilter(this);
}

void ImageViewer::setupShortcuts()
{
    struct Binding
    {
        QPushButton *button;
        QKeySequence keys;
        QString tip;
    };
    const Binding bindings[] = {
        { btn_fitIn, QKeySequence(Qt::Key_F),
            QStringLiteral("Fit the whole image into the window") },
        { btn_grid, QKeySequence(Qt::Key_G),
            QStringLiteral("Show or hide the pixel grid (visible when zoomed in beyond 2x)") },
        { btn_drop, QKeySequence(Qt::CTRL | Qt::Key_D),
            QStringLiteral(
                "Mark the CI and DI drops in the visible part (needs a zoom above 25)") },
        { btn_ruler, QKeySequence(Qt::Key_R),
            QStringLiteral("Measure: drag over the image to measure in pixels and micrometres") },
        { base_file_button, QKeySequence(Qt::CTRL | Qt::Key_O),
            QStringLiteral("Open the base job, the one printed first") },
        { load_top_file_button, QKeySequence(Qt::CTRL | Qt::Key_T),
            QStringLiteral("Open the top job and lay its first layer over the base; drag it or "
                           "nudge it with the arrow keys (Shift: 10 pixels), A to align it "
                           "automatically near where it lies, C to check whether a translation is "
                           "enough, L for the corner loupes. Hold B to blink, D for the difference "
                           "look") },
        { update_button, QKeySequence(Qt::CTRL | Qt::Key_S),
            QStringLiteral("Write the new start position and Z starts into both jobs") },
    };
    for (const Binding &binding : bindings) {
        // As rich text, so that a long tip wraps instead of running across
        // the screen.
        binding.button->setToolTip(
            QStringLiteral("<p>%1 (%2)</p>")
                .arg(binding.tip.toHtmlEscaped(), binding.keys.toString(QKeySequence::NativeText)));
        auto *shortcut = new QShortcut(binding.keys, this);
        // Not WindowShortcut: that would also fire in the file dialogs, which
        // are child windows of this one, while the operator types a path.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        QPushButton *button = binding.button;
        connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled())
                button->click();
        });
    }
    const auto addShortcut = [this](const QKeySequence &keys, void (ImageViewer::*slot)()) {
        auto *shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z), &ImageViewer::undoPlacement);
    addShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), &ImageViewer::redoPlacement);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_Y), &ImageViewer::redoPlacement);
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
    if (otherPath.isEmpty() || !sameFile(path, otherPath))
        return false;
    const QString text
        = QStringLiteral("The base job and the top job are the same file:\n%1\n\n"
                         "Updating it would overwrite the new Z starts of the top job "
                         "with the base job's own. Load the top job from its own file.")
              .arg(path);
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
    std::unique_ptr<ZipFileReader> reader;
    std::pair<double, double> values;
    QImage composite;
    try {
        BackgroundTask::run(
            this, QStringLiteral("Opening %1 ...").arg(fileName(path)), [&](BackgroundTask &) {
                reader = std::make_unique<ZipFileReader>(path);
                values = reader->read_values();
                composite = reader->compose_layer(reader->last_layer_index());
            });
    } catch (const std::exception &error) {
        m_busy = false;
        setLastAction(QStringLiteral("The base job %1 was not loaded").arg(fileName(path)));
        showMessage(QStringLiteral("Cannot load the base job"),
            QStringLiteral("The base job was not loaded; the previous one stays.\n\n%1")
                .arg(errorText(error)));
        return false;
    }
    const QPixmap image = reader->store_composite(std::move(composite));
    const QString notice = reader->take_notice();
    file_reader = std::move(reader);
    group_start_pos = values.first;
    print_start_pos = values.second;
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
    std::unique_ptr<ZipFileReader> reader;
    QImage composite;
    try {
        BackgroundTask::run(
            this, QStringLiteral("Opening %1 ...").arg(fileName(path)), [&](BackgroundTask &) {
                reader = std::make_unique<ZipFileReader>(path);
                composite = reader->compose_layer(reader->first_layer_index());
            });
    } catch (const std::exception &error) {
        m_busy = false;
        setLastAction(QStringLiteral("The top job %1 was not loaded").arg(fileName(path)));
        showMessage(QStringLiteral("Cannot load the top job"),
            QStringLiteral("The top job was not loaded; the previous one stays.\n\n%1")
                .arg(errorText(error)));
        return false;
    }
    const QPixmap image = reader->store_composite(std::move(composite));
    const QString notice = reader->take_notice();
    viewer->setTopJob(std::move(reader), image);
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
    if (sameFile(basePath, topPath)) {
        setLastAction(QStringLiteral("Nothing was written: the base and top job are one file"));
        showMessage(QStringLiteral("Nothing was written"),
            QStringLiteral("The base job and the top job are the same file:\n%1\n\n"
                           "Updating it would overwrite the new Z starts of the top job "
                           "with the base job's own. Load the top job from its own file.")
                .arg(basePath));
        return;
    }

    Registration::PixelChange change;
    change.pixels_change_x = pixels_change_x;
    change.pixels_change_y = pixels_change_y;
    const Registration::StartPosition position
        = Registration::newStartPosition({ group_start_pos, print_start_pos }, change);

    // Check everything the update needs before anything is written.
    ZipFileReader::Json z_pos_for_new_file;
    try {
        top.check_start_pos();
        top.check_layers();
        base.check_start_pos();
        z_pos_for_new_file = base.get_height();
    } catch (const std::exception &error) {
        setLastAction(QStringLiteral("Nothing was written: %1").arg(errorText(error)));
        showMessage(QStringLiteral("Nothing was written"),
            QStringLiteral("The start position cannot be updated, and neither job was "
                           "changed.\n\n%1")
                .arg(errorText(error)));
        return;
    }

    const Registration::WrittenValues topBefore = Registration::writtenValues(top.get_info_dict());
    const Registration::WrittenValues baseBefore
        = Registration::writtenValues(base.get_info_dict());
    m_busy = true;
    enum { Nothing, TopWritten, Both } written = Nothing;
    try {
        BackgroundTask::run(this, QStringLiteral("Saving %1 ...").arg(fileName(topPath)),
            [&](BackgroundTask &task) {
                const auto progress
                    = [&task](qint64 done, qint64 total) { task.setProgress(done, total); };
                top.set_progress(progress);
                base.set_progress(progress);
                top.update_start_and_z_pos(
                    position.groupAxis, position.printAxis, z_pos_for_new_file);
                written = TopWritten;
                task.setLabel(QStringLiteral("Saving %1 ...").arg(fileName(basePath)));
                base.update_start_pos(position.groupAxis, position.printAxis);
                written = Both;
            });
    } catch (const std::exception &error) {
        top.set_progress({});
        base.set_progress({});
        top.take_notice();
        base.take_notice();
        m_busy = false;
        const QString what = written == Nothing
            ? QStringLiteral("Neither job was changed:\nthe top job %1 and the base job %2 are as "
                             "they were.")
                  .arg(topPath, basePath)
            : QStringLiteral("The top job %1 was updated completely (start position and Z "
                             "starts).\nThe base job %2 was NOT updated and is as it was; "
                             "press \"Update SP\" again once the problem is solved.")
                  .arg(topPath, basePath);
        setLastAction(written == Nothing
                ? QStringLiteral("Update SP failed: neither job was changed")
                : QStringLiteral("Update SP failed: the top job was updated, the base job not"));
        showMessage(QStringLiteral("Update SP failed"),
            QStringLiteral("%1\n\n%2").arg(what, errorText(error)));
        return;
    }
    top.set_progress({});
    base.set_progress({});
    m_busy = false;

    const QString output_text
        = QString::fromStdString(Registration::reportText(position, change, z_pos_for_new_file));
    const QString changes = Registration::changesText(fileName(topPath), topBefore,
        Registration::writtenValues(top.get_info_dict()), fileName(basePath), baseBefore,
        Registration::writtenValues(base.get_info_dict()));
    setLastAction(QStringLiteral("Written: GroupAxis %1 mm, PrintAxis %2 mm into %3 and %4")
                      .arg(QString::fromStdString(JsonWriter::doubleText(
                               position.groupAxis, JsonWriter::NonFinite::Report)),
                          QString::fromStdString(JsonWriter::doubleText(
                              position.printAxis, JsonWriter::NonFinite::Report)),
                          fileName(topPath), fileName(basePath)));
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
        showMessage(QStringLiteral("%1 failed").arg(what), errorText(error));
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

void ImageViewer::placeFitPanel()
{
    // Top right in the view, as wide as its lines or the view allows; the
    // longer lines wrap.
    const int room = std::max(120, viewer->width() - 24);
    const int wanted
        = fitPanel->fontMetrics().boundingRect(QRect(0, 0, 4000, 4000), 0, fitPanel->text()).width()
        + 2 * fitPanel->margin() + 4;
    fitPanel->setWordWrap(wanted > room);
    fitPanel->setFixedWidth(std::min(wanted, room));
    fitPanel->setFixedHeight(fitPanel->heightForWidth(fitPanel->width()) > 0
            ? fitPanel->heightForWidth(fitPanel->width())
            : fitPanel->sizeHint().height());
    fitPanel->move(viewer->width() - fitPanel->width() - 16, 8);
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
    fitPanel->setText(QStringLiteral("Fit check: %1\n%2\narrows: each window's residual x %3 "
                                     "(grey cross: no match)")
                          .arg(report.verdict, report.details)
                          .arg(FitCheck::arrowScale, 0, 'f', 0));
    placeFitPanel();
    fitPanel->show();
    fitPanel->raise();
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

// Keys for the top image reach it whichever widget of the window has the
// focus: arrows nudge it while it is selected (Shift: 10 pixels), B hides it
// while held, D switches the difference look. Other keys, and so the
// buttons' own Space and Tab, pass on.
bool ImageViewer::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::Resize && watched == viewer && fitPanel->isVisible())
        placeFitPanel();
    const bool drag = type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop;
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && !drag)
        return QWidget::eventFilter(watched, event);
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || widget->window() != this)
        return QWidget::eventFilter(watched, event);
    // Files dropped anywhere on the window, the view included, load.
    if (drag)
        return handleDrag(event) || QWidget::eventFilter(watched, event);
    if (m_busy)
        return QWidget::eventFilter(watched, event);
    if (handleKey(static_cast<QKeyEvent *>(event), event->type() == QEvent::KeyPress))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool ImageViewer::handleKey(QKeyEvent *event, bool press)
{
    // Shift (and the keypad or group flags some keyboards add) may be there;
    // with Ctrl, Alt or Meta the key is someone else's.
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    // Space held over the view, or with the view focused, pans with the left
    // button; elsewhere Space stays the focused button's.
    if (event->key() == Qt::Key_Space) {
        if (!press) {
            if (!event->isAutoRepeat())
                viewer->setPanKeyHeld(false);
            return false;
        }
        if (!viewer->hasFocus() && !viewer->viewport()->underMouse())
            return false;
        if (!event->isAutoRepeat())
            viewer->setPanKeyHeld(true);
        return true;
    }
    TopImageItem *top = viewer->top_image_item;
    if (!top)
        return false;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (!viewer->isTopSelected())
            return false;
        if (press) {
            const double step = (event->modifiers() & Qt::ShiftModifier) ? 10 : 1;
            const int key = event->key();
            viewer->nudgeTop(key == Qt::Key_Left ? -step
                    : key == Qt::Key_Right       ? step
                                                 : 0,
                key == Qt::Key_Up         ? -step
                    : key == Qt::Key_Down ? step
                                          : 0);
        }
        return true;
    }
    case Qt::Key_B:
        if (!event->isAutoRepeat())
            viewer->setTopHidden(press);
        return true;
    case Qt::Key_D:
        if (press && !event->isAutoRepeat())
            viewer->setDifferenceLook(!viewer->differenceLook());
        return true;
    case Qt::Key_A:
        // After the key event has been handled, not inside it.
        if (press && !event->isAutoRepeat())
            QTimer::singleShot(0, this, [this] { alignAutomatically(); });
        return true;
    case Qt::Key_C:
        if (press && !event->isAutoRepeat())
            QTimer::singleShot(0, this, [this] { checkFit(); });
        return true;
    case Qt::Key_L:
        if (press && !event->isAutoRepeat())
            toggleLoupes();
        return true;
    default:
        return false;
    }
}

void ImageViewer::dragEnterEvent(QDragEnterEvent *event)
{
    handleDrag(event);
}

void ImageViewer::dropEvent(QDropEvent *event)
{
    handleDrag(event);
}

bool ImageViewer::handleDrag(QEvent *event)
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
    QTimer::singleShot(0, this, [this, paths] {
        if (paths.size() >= 2) {
            if (loadBaseJob(paths[0]))
                loadTopJob(paths[1]);
        } else if (!file_reader) {
            loadBaseJob(paths[0]);
        } else {
            loadTopJob(paths[0]);
        }
    });
    return true;
}
