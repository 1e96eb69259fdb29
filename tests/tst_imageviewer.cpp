// The main window: its widgets, the ruler and drop button through real mouse
// and wheel events, loading and "Update SP" with real archives, and the
// operator's conveniences (keys, live offset, shortcuts, dropped files).
#include "archivesaver.h"
#include "durablereplace.h"
#include "faultyfilesystem.h"
#include "fitarrowsitem.h"
#include "fitpanel.h"
#include "helpoverview.h"
#include "imageoverlap.h"
#include "imageviewer.h"
#include "keytable.h"
#include "loupestrip.h"
#include "loupeview.h"
#include "movetodialog.h"
#include "outputdialog.h"
#include "pixelgridgroup.h"
#include "pointmarkitem.h"
#include "rulerlineitem.h"
#include "statusline.h"
#include "statustext.h"
#include "testsupport.h"
#include "topimageitem.h"
#include "unittext.h"
#include "viewgeometry.h"
#include "zipfilereader.h"

#include <QAccessible>
#include <QFileDialog>
#include <QGraphicsPixmapItem>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionGraphicsItem>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QtTest>

using Json = nlohmann::ordered_json;

namespace {

// Turns the wheel over the middle of a viewport, where a scroll area gets its mouse and wheel
// events. A delta of 120 is one notch; negative values turn it the other way. The event is handled
// before the call returns, so a caller can read the new scale at once.
void wheelOn(QWidget *viewport, int delta)
{
    const QPoint pos = viewport->rect().center();
    QWheelEvent event(pos, viewport->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &event);
}

// QTest::mouseMove moves the platform cursor, which knows nothing of the
// button QTest pressed; a move with the button held is sent as an event.
void moveMouse(QWidget *widget, const QPoint &pos, Qt::MouseButtons buttons = Qt::NoButton)
{
    // A move names no button as its cause and lists the held ones separately, as Qt does for a
    // real mouse. Code that looks at buttons() thus sees the drag.
    QMouseEvent event(
        QEvent::MouseMove, pos, widget->mapToGlobal(pos), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Reads the job's info through a new reader, so it shows what is in the file now and not what the
// window remembers from loading it.
Json infoOf(const QString &path)
{
    return ZipFileReader(path).get_info_dict();
}

} // namespace

class TestImageViewer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void widgets();
    void layout();
    void fitBeforeLoad();
    void gridButton();
    void ruler();
    void rulerAgreement_data();
    void rulerAgreement();
    void releasedOutsideEndsPress();
    void dropButtonFollowsZoom();

    void loadBase();
    void baseDialogSettingsAndCancel();
    void loadTop();
    void failedLoadsKeepPrevious();
    void updateWorkedExample();
    void updateTwiceSameValues();
    void updateWithoutJobs();
    void updateSameFileRefused();
    void updateCheckFailureWritesNothing();
    void updateBaseSaveFailureReported();
    void updateAsksWhenItLooksWrong();
    void closeAsksAboutUnwrittenPlacement();
    void reportFitsTheWindow();

    void nudgeAndLiveOffset();
    void blinkAndDifference();
    void shortcuts();
    void droppedFiles();
    void alignAutomatically();

    void statusLineReadableAt800();
    void panning_data();
    void panning();
    void rulerDoesNotMoveTop();
    void blinkKeepsNudging();
    void clickDoesNotMoveTop();
    void statusAreaKeepsTheViewSteady();
    void keysSayWhy_data();
    void keysSayWhy();
    void stateInStatusAndTitle();
    void helpOverview();
    void samePlacementSamePixels_data();
    void samePlacementSamePixels();
    void undoRedo();
    void droppedOnView();
    void fitFromAnyZoom_data();
    void fitFromAnyZoom();
    void failedSaveLeavesNoTemp();
    void reportListsChanges();
    void dialogsOpenInLastFolder();
    void saveNotDurableSaid();
    void loupesShowTheCorners();
    void fitCheckWritesNothing();
    void fitCheckJudgesThePlacement();
    void fitCheckKeepsTheWindowSize();
    void buttonsNeverTakeTheKeys();
    void accessibleNames();
    void transparencySteps();
    void moveToTheStatusLinesWords();
    void alignByPoints();
    void registerWritesWhatTheWindowWrites();

private:
    QString job(const QString &name, double group = 7.25, double print = 12.5, int layers = 3,
        int width = 300, int height = 200);
    // base.zorud and top.zorud, the top's first layer fitting the base at
    // (20, -10).
    std::pair<QString, QString> pair(int layers, int width, int height);
    void dragOnView(QPointF fromScene, QPointF toScene, Qt::MouseButton button = Qt::LeftButton,
        bool releaseOutside = false);
    // Loads the pair and gives the window, and in it the view, the keys.
    bool loadWithKeys(const QString &base, const QString &top);

    QTemporaryDir *m_dir = nullptr;
    ImageViewer *m_window = nullptr;
    // What the window's jobs save through.
    FaultyFileSystem m_fs;
    // The texts the window said since init(), oldest first, filled by its signals. Tests count
    // them too, so an extra message makes a test fail.
    QStringList m_messages;
    QStringList m_reports;
};

void TestImageViewer::initTestCase()
{
    // A fixed style keeps button sizes and margins the same on every desktop; several tests
    // compare geometry.
    QApplication::setStyle(QStringLiteral("Fusion"));
    // The font the program gets on X11 without a desktop's settings (the
    // offscreen platform's own is larger), so that sizes are the real window's.
    QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
}

void TestImageViewer::init()
{
    m_dir = new QTemporaryDir;
    m_window = new ImageViewer;
    m_window->setInteractive(false);
    m_window->setFileSystem(&m_fs);
    m_window->setGeometry(500, 300, 800, 600);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    m_messages.clear();
    m_reports.clear();
    connect(m_window, &ImageViewer::messageShown, this,
        [this](const QString &, const QString &text) { m_messages << text; });
    connect(m_window, &ImageViewer::reportShown, this,
        [this](const QString &text) { m_reports << text; });
}

void TestImageViewer::cleanup()
{
    delete m_window;
    m_window = nullptr;
    delete m_dir;
    m_fs = FaultyFileSystem();
}

QString TestImageViewer::job(
    const QString &name, double group, double print, int layers, int width, int height)
{
    return TestSupport::generatedJob(m_dir->path(), name, group, print, layers, width, height);
}

// Unlike two calls of job(), this gives a base and a top whose patterns belong together. That
// makes (20, -10) a known answer for the automatic alignment and the fit check.
std::pair<QString, QString> TestImageViewer::pair(int layers, int width, int height)
{
    const QString base = m_dir->filePath(QStringLiteral("base.zorud"));
    const QString top = m_dir->filePath(QStringLiteral("top.zorud"));
    JobGenerator::Options options;
    options.layers = layers;
    options.width = width;
    options.height = height;
    JobGenerator::writePair(base, top, options, QPointF(20, -10));
    return { base, top };
}

bool TestImageViewer::loadWithKeys(const QString &base, const QString &top)
{
    if (!m_window->loadBaseJob(base) || !m_window->loadTopJob(top))
        return false;
    m_window->activateWindow();
    if (!QTest::qWaitForWindowActive(m_window))
        return false;
    m_window->viewer->setFocus();
    return true;
}

void TestImageViewer::dragOnView(
    QPointF fromScene, QPointF toScene, Qt::MouseButton button, bool releaseOutside)
{
    QWidget *vp = m_window->viewer->viewport();
    // Both points are turned into viewport positions before the press. A drag that scrolls the
    // view would otherwise shift the target while it is under way.
    const QPoint from = m_window->viewer->mapFromScene(fromScene);
    const QPoint to = m_window->viewer->mapFromScene(toScene);
    QTest::mousePress(vp, button, Qt::NoModifier, from);
    // Several moves make it a real drag: the first ones pass the platform's drag distance and the
    // last one lands exactly on the target.
    for (int i = 1; i <= 4; ++i)
        moveMouse(vp, from + (to - from) * i / 4, button);
    const QPoint end = releaseOutside ? m_window->viewer->mapFromScene(QPointF(-50, -50)) : to;
    QTest::mouseRelease(vp, button, Qt::NoModifier, end);
}

void TestImageViewer::widgets()
{
    ImageViewer &w = *m_window;
    // Creation order, which is also the focus order.
    QList<QWidget *> created;
    for (QObject *child : w.children())
        if (auto *widget = qobject_cast<QWidget *>(child))
            created << widget;
    QCOMPARE(created,
        (QList<QWidget *> { w.viewer, w.update_button, w.load_top_file_button, w.base_file_button,
            w.btn_fitIn, w.btn_ruler, w.btn_grid, w.btn_drop, w.editPixInfo, w.statusLine, w.loupes,
            w.fitPanel }));
    const QList<QPushButton *> buttons { w.update_button, w.load_top_file_button,
        w.base_file_button, w.btn_fitIn, w.btn_ruler, w.btn_grid, w.btn_drop };
    const QStringList texts { "Update SP", "Load Top File", "load a base file", "Fit", "ruler",
        "grid", "drop" };
    for (int i = 0; i < buttons.size(); ++i) {
        QCOMPARE(buttons[i]->text(), texts[i]);
        QVERIFY(buttons[i]->isFlat());
        // The drop button is checked while markers show.
        QCOMPARE(buttons[i]->isCheckable(),
            buttons[i] == w.btn_ruler || buttons[i] == w.btn_grid || buttons[i] == w.btn_drop);
        QVERIFY(!buttons[i]->isChecked());
        QCOMPARE(buttons[i]->isEnabled(), buttons[i] != w.btn_drop);
        // Rich text, so that the tip wraps.
        QVERIFY(buttons[i]->toolTip().startsWith(QLatin1String("<p>")));
    }
    QVERIFY(w.btn_drop->toolTip().contains(QLatin1String("zoom above 25")));
    QVERIFY(w.editPixInfo->isReadOnly());
    QVERIFY(w.editPixInfo->text().isEmpty());
    QVERIFY(!w.mousePressd);
    QVERIFY(!w.file_reader);
    QVERIFY(!w.viewer->top_image_item);
    QVERIFY(!w.viewer->hasPhoto());
}

void TestImageViewer::layout()
{
    ImageViewer &w = *m_window;
    // On screen: Fit, grid, drop, ruler, base, top, update, then the line.
    const QList<QWidget *> row { w.btn_fitIn, w.btn_grid, w.btn_drop, w.btn_ruler,
        w.base_file_button, w.load_top_file_button, w.update_button, w.editPixInfo };
    for (int i = 1; i < row.size(); ++i)
        QVERIFY(row[i]->geometry().left() > row[i - 1]->geometry().left());
    QVERIFY(w.viewer->geometry().top() >= w.editPixInfo->geometry().bottom());
    auto *vbox = qobject_cast<QVBoxLayout *>(w.layout());
    QVERIFY(vbox);
    const QMargins margins = vbox->contentsMargins();
    QCOMPARE(margins.left(), 0);
    // The other three: the style's default for a window.
    QVERIFY(margins.top() > 0);
    QCOMPARE(margins.right(), margins.top());
    QCOMPARE(margins.bottom(), margins.top());
    QCOMPARE(w.btn_fitIn->geometry().left(), 0);
    QCOMPARE(w.viewer->geometry().left(), 0);
    // Extra height all goes to the view.
    const int rowHeight = w.btn_fitIn->height();
    const int viewHeight = w.viewer->height();
    w.resize(800, 900);
    // 600 + 300 = 900, and the button row keeps its height, so the view must take all 300. The
    // wait is needed because a layout acts on a resize through events.
    QTRY_COMPARE(w.viewer->height(), viewHeight + 300);
    QCOMPARE(w.btn_fitIn->height(), rowHeight);
}

void TestImageViewer::fitBeforeLoad()
{
    // With no photo there is nothing to fit, so the click must leave the transform as it was
    // instead of scaling by a factor of zero.
    const QTransform before = m_window->viewer->transform();
    QTest::mouseClick(m_window->btn_fitIn, Qt::LeftButton);
    QCOMPARE(m_window->viewer->transform(), before);
}

void TestImageViewer::gridButton()
{
    QTest::mouseClick(m_window->btn_grid, Qt::LeftButton);
    QVERIFY(m_window->btn_grid->isChecked());
    // The button and the view each hold the state, and a click has to change both. The flag is
    // checked here because no image is loaded on which a grid could show.
    QVERIFY(m_window->viewer->_showGrid);
    QTest::mouseClick(m_window->btn_grid, Qt::LeftButton);
    QVERIFY(!m_window->btn_grid->isChecked());
    QVERIFY(!m_window->viewer->_showGrid);
}

void TestImageViewer::ruler()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    ImageOverlap *v = m_window->viewer;
    v->resetTransform();
    v->scale(10, 10);
    v->centerOn(12, 22);
    // Off: moves and presses leave the line alone.
    dragOnView(QPointF(10.3, 20.7), QPointF(13.9, 24.1));
    QVERIFY(m_window->editPixInfo->text().isEmpty());
    QCOMPARE(v->_RulerLine->line(), QLineF());

    QTest::mouseClick(m_window->btn_ruler, Qt::LeftButton);
    QCOMPARE(v->dragMode(), QGraphicsView::NoDrag);
    QWidget *vp = v->viewport();
    moveMouse(vp, v->mapFromScene(QPointF(10.5, 3.5)));
    v->centerOn(12, 22);
    moveMouse(vp, v->mapFromScene(QPointF(10.5, 20.5)));
    QCOMPARE(m_window->editPixInfo->text(), QStringLiteral("Cursor Position:10,20"));
    dragOnView(QPointF(10.3, 20.7), QPointF(13.9, 24.1));
    QVERIFY2(v->_RulerLine->line() == QLineF(10.5, 20.5, 13.5, 24.5),
        qPrintable(QStringLiteral("%1,%2 %3,%4")
                       .arg(v->_RulerLine->line().x1())
                       .arg(v->_RulerLine->line().y1())
                       .arg(v->_RulerLine->line().x2())
                       .arg(v->_RulerLine->line().y2())));
    QVERIFY(v->_RulerLine->isVisible());
    QCOMPARE(m_window->editPixInfo->text(), QStringLiteral("Length 5.00 pixel, 178.66 um"));
    // The status line says it in words, with its parts.
    QVERIFY2(m_window->statusLine->text().endsWith(
                 QStringLiteral("Ruler: 5.00 pixels, 178.66 µm (dx 3.00, dy 4.00 pixels)")),
        qPrintable(m_window->statusLine->text()));
    // The line stays; a move without a button shows the cursor again.
    moveMouse(vp, v->mapFromScene(QPointF(11.5, 21.5)));
    QCOMPARE(m_window->editPixInfo->text(), QStringLiteral("Cursor Position:11,21"));
    QVERIFY(v->_RulerLine->isVisible());
    // Within one pixel: zero.
    dragOnView(QPointF(11.2, 21.2), QPointF(11.8, 21.9));
    QCOMPARE(m_window->editPixInfo->text(), QStringLiteral("Length 0.00 pixel, 0.00 um"));
    // Off again: cleared and hidden, and no line on again until a drag.
    QTest::mouseClick(m_window->btn_ruler, Qt::LeftButton);
    QVERIFY(m_window->editPixInfo->text().isEmpty());
    QVERIFY(!v->_RulerLine->isVisible());
    QCOMPARE(v->dragMode(), QGraphicsView::ScrollHandDrag);
    QTest::mouseClick(m_window->btn_ruler, Qt::LeftButton);
    QVERIFY(!v->_RulerLine->isVisible());
}

// The letters put ruler clicks before, between and after loads and after an emptied photo. Each of
// these steps may set the view's drag mode, which is how button and view could come to disagree.
void TestImageViewer::rulerAgreement_data()
{
    QTest::addColumn<QString>("steps"); // r: click ruler, l: load a base job, e: empty the photo
    QTest::newRow("toggle twice before loading") << "rrl";
    QTest::newRow("toggle once before loading") << "rl";
    QTest::newRow("load, toggle, reload") << "lrl";
    QTest::newRow("emptied and shown again") << "lrerl";
    QTest::newRow("three toggles, then load") << "rrrl";
}

void TestImageViewer::rulerAgreement()
{
    QFETCH(QString, steps);
    const QString base = job("agree.zorud");
    for (const QChar step : steps) {
        if (step == 'r')
            QTest::mouseClick(m_window->btn_ruler, Qt::LeftButton);
        else if (step == 'l')
            QVERIFY(m_window->loadBaseJob(base));
        else
            m_window->viewer->setPhoto();
    }
    // The button decides: whatever the order of the steps, checked means no hand drag and
    // unchecked means panning. For "rl" the ruler is still on after the load, for "rrl" it is off.
    QCOMPARE(m_window->viewer->dragMode(),
        m_window->btn_ruler->isChecked() ? QGraphicsView::NoDrag : QGraphicsView::ScrollHandDrag);
}

void TestImageViewer::releasedOutsideEndsPress()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    QTest::mouseClick(m_window->btn_ruler, Qt::LeftButton);
    ImageOverlap *v = m_window->viewer;
    dragOnView(QPointF(50, 50), QPointF(60, 50), Qt::LeftButton, true);
    // The press has to end even if the button goes up outside the image. Left set, it would make
    // the next plain move look like a drag and show a length instead of the cursor position.
    QVERIFY(!m_window->mousePressd);
    moveMouse(v->viewport(), v->mapFromScene(QPointF(70.5, 60.5)));
    QCOMPARE(m_window->editPixInfo->text(), QStringLiteral("Cursor Position:70,60"));
}

void TestImageViewer::dropButtonFollowsZoom()
{
    QVERIFY(!m_window->btn_drop->isEnabled());
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    ImageOverlap *v = m_window->viewer;
    QVERIFY(!m_window->btn_drop->isEnabled()); // fitted: about 2.6
    int steps = 0;
    // The count stops the loop if the wheel does nothing, so a fault ends in a failed check and
    // not in a test that hangs.
    while (v->getScaleFactor() <= 25 && steps++ < 40)
        wheelOn(v->viewport(), 120);
    QVERIFY(v->getScaleFactor() > 25);
    QVERIFY(m_window->btn_drop->isEnabled());
    QTest::mouseClick(m_window->btn_fitIn, Qt::LeftButton);
    QVERIFY(!m_window->btn_drop->isEnabled());
    // The same counter runs on, so the limit is 80 for both loops together and leaves this one at
    // least 40 notches.
    while (v->getScaleFactor() <= 25 && steps++ < 80)
        wheelOn(v->viewport(), 120);
    QVERIFY(m_window->btn_drop->isEnabled());
    wheelOn(v->viewport(), -120);
    // One notch back may or may not pass 25, depending on the fitted scale it started from. The
    // button is therefore compared with the scale reached, not with a fixed answer.
    QCOMPARE(m_window->btn_drop->isEnabled(), v->getScaleFactor() > 25);
    // A new photo is fitted: disabled again.
    QVERIFY(m_window->loadBaseJob(job("other.zorud")));
    QVERIFY(!m_window->btn_drop->isEnabled());
}

void TestImageViewer::loadBase()
{
    // Width, height and both start positions differ from one another, so swapped values would
    // show.
    const QString path = job("base.zorud", 7.25, 12.5, 3, 320, 210);
    QVERIFY(m_window->loadBaseJob(path));
    QVERIFY(m_window->file_reader);
    QCOMPARE(m_window->group_start_pos, 7.25);
    QCOMPARE(m_window->print_start_pos, 12.5);
    QVERIFY(m_window->viewer->hasPhoto());
    QCOMPARE(m_window->viewer->_photo->pixmap().size(), QSize(320, 210));
    // Layer n - 2 is shown: the same pixels as the reader composes.
    const QImage expected = ZipFileReader(path).compose_layer(1);
    // A pixmap may keep its pixels in another format than the composed image, so it is converted
    // before the two are compared.
    QCOMPARE(m_window->viewer->_photo->pixmap().toImage().convertToFormat(QImage::Format_RGB32),
        expected);
    // The grid is built for the loaded size: 321 verticals and 211 horizontals, 532 lines.
    QCOMPARE(qgraphicsitem_cast<PixelGridGroup *>(m_window->viewer->_groupGrid)->lines().size(),
        std::size_t(320 + 210 + 2));
}

void TestImageViewer::baseDialogSettingsAndCancel()
{
    QVERIFY(m_window->loadBaseJob(job("a.zorud", 1, 2)));
    // The bare address tells later whether a cancelled dialog left the very same reader in place
    // or loaded something anew.
    ZipFileReader *reader = m_window->file_reader.get();
    QStringList filters;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    // Answers the dialog once it shows: notes its settings, then cancels.
    auto *timer = new QTimer(this);
    // base_file_load() does not return until its dialog closes, so the answer has to come from a
    // timer started before the call. It fires every 50 ms until a file dialog is visible. The
    // captured locals stay valid because the call blocks in this function.
    connect(timer, &QTimer::timeout, this, [&, timer] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible()) {
                timer->stop();
                filters = dialog->nameFilters();
                mode = dialog->fileMode();
                QMetaObject::invokeMethod(dialog, "reject");
                return;
            }
    });
    timer->start(50);
    m_window->base_file_load();
    delete timer;
    QCOMPARE(filters, QStringList { QStringLiteral("ZORUD Files (*.zorud)") });
    // This mode lets the operator pick several existing files in one go. Those beyond a base and a
    // top are what noteIgnoredJobs() names.
    QCOMPARE(mode, QFileDialog::ExistingFiles);
    QCOMPARE(m_window->file_reader.get(), reader);
    QCOMPARE(m_window->group_start_pos, 1.0);
}

void TestImageViewer::loadTop()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    QVERIFY(m_window->loadTopJob(job("top1.zorud", 0, 0, 2, 120, 90)));
    ImageOverlap *v = m_window->viewer;
    TopImageItem *first = v->top_image_item;
    QVERIFY(first);
    QCOMPARE(first->pos(), QPointF(0, 0));
    QCOMPARE(first->opacity(), 0.5);
    QCOMPARE(first->zValue(), 1.0);
    QVERIFY(first->flags() & QGraphicsItem::ItemIsMovable);
    QVERIFY(first->flags() & QGraphicsItem::ItemIsSelectable);
    QVERIFY(first->isSelected());
    QCOMPARE(first->pixmap().size(), QSize(120, 90));
    // Without a parent the item's position is in scene coordinates, the same ones the base image
    // uses. The offset between the jobs can be read straight from pos().
    QVERIFY(!first->parentItem());
    // Dragged with the mouse, in panning mode, at scale 1.
    v->resetTransform();
    dragOnView(QPointF(60, 45), QPointF(80, 55));
    QCOMPARE(first->pos(), QPointF(20, 10));
    // A new base job leaves the top image where it is.
    QVERIFY(m_window->loadBaseJob(job("base2.zorud")));
    QCOMPARE(v->top_image_item->pos(), QPointF(20, 10));
    // A second top job replaces the first, at (0, 0).
    QVERIFY(m_window->loadTopJob(job("top2.zorud", 0, 0, 1, 50, 40)));
    // The new item may be given the address of the deleted one, so an equal pointer proves
    // nothing. In that case the width of 50 tells them apart.
    QVERIFY(v->top_image_item != first || v->top_image_item->pixmap().width() == 50);
    QCOMPARE(v->top_image_item->pos(), QPointF(0, 0));
    int tops = 0;
    // Counting in the scene finds an old item that was forgotten there, which the window's own
    // pointer would not show.
    for (QGraphicsItem *item : v->scene()->items())
        tops += item->type() == TopImageItem::Type;
    QCOMPARE(tops, 1);
    // Job files beyond the two that were loaded are named as ignored, after
    // what the loads said.
    m_window->noteIgnoredJobs(
        { QStringLiteral("/x/third.zorud"), QStringLiteral("/y/fourth.zorud") });
    QVERIFY2(m_window->statusLine->text().contains(
                 QLatin1String("Loaded the top job top2.zorud; ignored third.zorud, fourth.zorud "
                               "(only a base and a top job are loaded)")),
        qPrintable(m_window->statusLine->text()));
}

void TestImageViewer::failedLoadsKeepPrevious()
{
    // With none loaded before, no previous one is said to stay.
    QVERIFY(!m_window->loadBaseJob(m_dir->filePath(QStringLiteral("missing.zorud"))));
    // Taking the message out empties the list again, so the two failures further down can be
    // counted from zero.
    QVERIFY2(m_messages.takeLast().startsWith(QLatin1String("The base job was not loaded.\n")),
        qPrintable(m_messages.join(QLatin1Char('|'))));
    QVERIFY(m_window->loadBaseJob(job("base.zorud", 7.25, 12.5)));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2, 100, 80)));
    m_window->viewer->top_image_item->setPos(5, 6);
    ZipFileReader *base = m_window->file_reader.get();
    TopImageItem *top = m_window->viewer->top_image_item;
    // This file exists but is no archive, so both loads get past finding it and fail at reading
    // it.
    const QString broken = m_dir->filePath(QStringLiteral("broken.zorud"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("this is no archive");
    file.close();
    QVERIFY(!m_window->loadBaseJob(broken));
    QVERIFY(!m_window->loadTopJob(broken));
    QCOMPARE(m_messages.size(), 2);
    QVERIFY(m_messages[0].contains(broken)
        && m_messages[0].contains(QLatin1String("not a job archive")));
    QVERIFY(m_messages[0].contains(QLatin1String("previous one stays")));
    // A load has to build everything before it replaces anything. The same reader, start position,
    // item and placement prove that nothing was half exchanged.
    QCOMPARE(m_window->file_reader.get(), base);
    QCOMPARE(m_window->group_start_pos, 7.25);
    QCOMPARE(m_window->viewer->top_image_item, top);
    QCOMPARE(top->pos(), QPointF(5, 6));
    QVERIFY(top->scene());
    // A job whose image does not compose fails the same way.
    const QString noLayers = m_dir->filePath(QStringLiteral("nolayers.zorud"));
    // The archive and its info are readable here, and the failure comes later, when there is no
    // layer to compose. Even then the old top image must still be there.
    TestSupport::writeJob(noLayers, R"({"PositionInMM": {}, "Layers": []})");
    QVERIFY(!m_window->loadTopJob(noLayers));
    QVERIFY(m_messages.last().contains(QLatin1String("has no layers")));
    QCOMPARE(m_window->viewer->top_image_item, top);
}

void TestImageViewer::updateWorkedExample()
{
    // Base 1000 tall, top 400 tall at (100, 559): changes (100.0, 41.0).
    const QString base = job("base.zorud", 7.25, 12.5, 3, 300, 1000);
    const QString top = job("top.zorud", 0, 0, 2, 300, 400);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    // The bottom of the top image lies at 559 + 400 = 959, which is 41 above the base's bottom at
    // 1000. The Z start is the base's height, 3 * 11 = 33.
    m_window->viewer->top_image_item->setPos(100, 559);
    QTest::mouseClick(m_window->update_button, Qt::LeftButton);
    QCOMPARE(m_reports,
        QStringList { QStringLiteral(
            "Updating start position to (10.774999999999999, 13.975999999999999) based on a pixel "
            "change of (100.0, 41.0) and set the Z start position to 33 ") });
    bool ok = false;
    // Python's zipfile and json read the result, so a mistake shared by this program's writer and
    // reader cannot hide. The last name in each archive is printed too, because pcbj.info is
    // expected to stay the final entry.
    const QByteArray out = TestSupport::python(
        QStringLiteral(
            "import json, sys, zipfile\n"
            "for p in sys.argv[1:]:\n"
            "    z = zipfile.ZipFile(p)\n"
            "    d = json.loads(z.read('pcbj.info'))\n"
            "    print(repr(d['PositionInMM']['GroupAxis']), "
            "repr(d['PositionInMM']['PrintAxis']),\n"
            "          [l.get('LayerStartPosZInUM') for l in d['Layers']], z.namelist()[-1])\n"),
        { top, base }, &ok);
    QVERIFY(ok);
    // Both jobs get the same axis values, but just the top is lifted: its layers go to 33 and 44,
    // while the base keeps 0, 11 and 22.
    QCOMPARE(QString::fromLatin1(out),
        QStringLiteral("10.774999999999999 13.975999999999999 [33, 44] pcbj.info\n"
                       "10.774999999999999 13.975999999999999 [0, 11, 22] pcbj.info\n"));
    // The view is unchanged.
    QCOMPARE(m_window->viewer->top_image_item->pos(), QPointF(100, 559));
}

void TestImageViewer::updateTwiceSameValues()
{
    const QString base = job("base.zorud");
    const QString top = job("top.zorud", 0, 0, 2);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    m_window->viewer->top_image_item->setPos(3.5, -2);
    m_window->update();
    const Json first = infoOf(top);
    // The second update starts again from the position read when the base was loaded, not from
    // what the first one wrote. Otherwise the offset would add up: 7.25 + 0.123375 = 7.373375 the
    // first time and 7.49675 the second.
    m_window->update();
    QCOMPARE(m_reports.size(), 2);
    QCOMPARE(m_reports[0], m_reports[1]);
    QCOMPARE(infoOf(top).dump(), first.dump());
    // Loading the base again reads what the update wrote into it.
    QVERIFY(m_window->loadBaseJob(base));
    QCOMPARE(m_window->group_start_pos, first["PositionInMM"]["GroupAxis"].get<double>());
    QCOMPARE(m_window->print_start_pos, first["PositionInMM"]["PrintAxis"].get<double>());
}

void TestImageViewer::updateWithoutJobs()
{
    const QString base = job("base.zorud");
    const QByteArray bytes = TestSupport::fileBytes(base);
    m_window->update();
    // The refusal names everything that is missing, then only the top once a base is loaded.
    // Neither case counts as a report, and the base file keeps its bytes.
    QVERIFY(m_window->statusLine->text().contains(QLatin1String("needs a base job and a top job")));
    QVERIFY(m_window->loadBaseJob(base));
    m_window->update();
    QVERIFY(m_window->statusLine->text().contains(QLatin1String("needs a top job")));
    QVERIFY(m_reports.isEmpty());
    QCOMPARE(TestSupport::fileBytes(base), bytes);
}

void TestImageViewer::updateSameFileRefused()
{
    const QString base = job("same.zorud");
    const QString link = m_dir->filePath(QStringLiteral("link.zorud"));
    // The link gives the same file a second path. Comparing path texts would miss it and let one
    // update write over the other.
    QVERIFY(QFile::link(base, link));
    const QString top = job("top.zorud", 0, 0, 2);
    const QByteArray bytes = TestSupport::fileBytes(base);
    // Refused as soon as the second one is loaded, either way round; the
    // loaded job stays.
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(!m_window->loadTopJob(link));
    QVERIFY(!m_window->viewer->top_image_item);
    QVERIFY(m_window->loadTopJob(top));
    // Here the second path is the plain one of the loaded top job. The check that follows makes
    // sure the refused base did not replace the earlier one.
    QVERIFY(!m_window->loadBaseJob(top));
    QCOMPARE(m_window->file_reader->get_file_path(), base);
    QCOMPARE(m_messages.size(), 2);
    for (const QString &message : qAsConst(m_messages))
        QVERIFY(
            message.startsWith(QLatin1String("The base job and the top job are the same file")));
    // The advice is about the job being loaded.
    QVERIFY(m_messages[0].endsWith(QLatin1String("Load the top job from its own file.")));
    QVERIFY2(m_messages[1].endsWith(QLatin1String("Load the base job from its own file.")),
        qPrintable(m_messages[1]));
    // "Update SP" keeps its own check: the top's file has become the base's.
    QVERIFY(QFile::remove(top));
    // The top was loaded from a file of its own, and now its path leads to the base. The check
    // made at loading knows nothing of that, so update() has to look at the files again just
    // before writing.
    QVERIFY(QFile::link(base, top));
    m_window->update();
    QVERIFY(m_reports.isEmpty());
    QCOMPARE(m_messages.size(), 3);
    QVERIFY(m_messages[2].contains(QLatin1String("same file")));
    QCOMPARE(TestSupport::fileBytes(base), bytes);
}

void TestImageViewer::updateCheckFailureWritesNothing()
{
    // A base whose layers lack a thickness: its total height cannot be known.
    const QString base = m_dir->filePath(QStringLiteral("base.zorud"));
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    TestSupport::writeJob(base, R"({"PositionInMM": {"GroupAxis": 1, "PrintAxis": 2}, "Layers": [
        {"Separations": [{"File": "a.png"}, {"File": ""}]}]})",
        { { "a.png", TestSupport::png(image) } });
    const QString top = job("top.zorud", 0, 0, 2);
    const QByteArray baseBytes = TestSupport::fileBytes(base),
                     topBytes = TestSupport::fileBytes(top);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    m_window->update();
    QVERIFY(m_reports.isEmpty());
    QCOMPARE(m_messages.size(), 1);
    // Said once.
    QCOMPARE(m_messages[0].count(QLatin1String("nothing was written"), Qt::CaseInsensitive), 1);
    QVERIFY(m_messages[0].contains(QLatin1String("both jobs are as they were")));
    QVERIFY(m_messages[0].contains(
        QLatin1String("Layers[0].Separations[0].LayerThicknessUM is missing")));
    QCOMPARE(TestSupport::fileBytes(base), baseBytes);
    QCOMPARE(TestSupport::fileBytes(top), topBytes);
}

void TestImageViewer::updateBaseSaveFailureReported()
{
    const QString base = job("base.zorud");
    const QString top = job("top.zorud", 0, 0, 2);
    const QByteArray baseBytes = TestSupport::fileBytes(base);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    m_window->viewer->top_image_item->setPos(10, 0);
    // The second save (the base's) finds no room on the disk, after both
    // archives passed the checks before the first write.
    int queries = 0;
    m_fs.onFreeSpace = [&queries](const std::string &) -> std::int64_t {
        return ++queries >= 4 ? 10 : std::int64_t(1) << 40;
    };
    m_window->update();
    QVERIFY(m_reports.isEmpty());
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(
        m_messages[0].contains(QStringLiteral("The top job %1 was updated completely").arg(top)));
    QVERIFY(m_messages[0].contains(QStringLiteral("The base job %1 was NOT updated").arg(base)));
    QCOMPARE(TestSupport::fileBytes(base), baseBytes);
    const Json written = infoOf(top);
    QCOMPARE(written["PositionInMM"]["GroupAxis"].get<double>(), 7.25 + 10 * 0.03525);
    QCOMPARE(written["Layers"][0]["LayerStartPosZInUM"].get<int>(), 33);
}

void TestImageViewer::updateAsksWhenItLooksWrong()
{
    const QString base = job("base.zorud");
    const QString top = job("top.zorud", 0, 0, 2);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    QStringList questions;
    connect(m_window, &ImageViewer::questionAsked, this,
        [&questions](const QString &title, const QString &text) { questions << title + text; });
    const QByteArray baseBytes = TestSupport::fileBytes(base);
    const QByteArray topBytes = TestSupport::fileBytes(top);
    // Straight after loading: asked, and Cancel writes nothing.
    m_window->setAnswer(false);
    m_window->update();
    QCOMPARE(questions.size(), 1);
    QVERIFY2(questions[0].contains(QLatin1String("was not moved")), qPrintable(questions[0]));
    QVERIFY(m_reports.isEmpty());
    QVERIFY(m_window->statusLine->text().contains(QLatin1String("Update SP was cancelled")));
    QCOMPARE(TestSupport::fileBytes(base), baseBytes);
    QCOMPARE(TestSupport::fileBytes(top), topBytes);
    // Moved: written at once, no question.
    m_window->viewer->top_image_item->setPos(10, 0);
    m_window->update();
    QCOMPARE(questions.size(), 1);
    QCOMPARE(m_reports.size(), 1);
    // The title's mark goes with the write.
    QVERIFY(!m_window->isWindowModified());
    // Again without a move since that write: asked; "Write anyway" writes.
    m_window->setAnswer(true);
    m_window->update();
    QCOMPARE(questions.size(), 2);
    QVERIFY2(!questions[1].contains(QLatin1String("registered already")), qPrintable(questions[1]));
    QCOMPARE(m_reports.size(), 2);
    // A correction right after this window's own write: the pair looks
    // registered, by that write, so it is written at once.
    m_window->viewer->top_image_item->setPos(21, 0);
    QVERIFY(m_window->isWindowModified());
    m_window->update();
    QCOMPARE(questions.size(), 2);
    QCOMPARE(m_reports.size(), 3);
    QVERIFY(!m_window->isWindowModified());
    QCOMPARE(infoOf(top)["PositionInMM"]["GroupAxis"].get<double>(), 7.25 + 21 * 0.03525);
    // The same pair loaded again was registered before this window knew it:
    // asked.
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    m_window->viewer->top_image_item->setPos(5, 0);
    m_window->setAnswer(false);
    m_window->update();
    QCOMPARE(questions.size(), 3);
    QVERIFY2(questions[2].contains(QLatin1String("registered already")), qPrintable(questions[2]));
    QCOMPARE(m_reports.size(), 3);
}

void TestImageViewer::closeAsksAboutUnwrittenPlacement()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2)));
    QStringList questions;
    connect(m_window, &ImageViewer::questionAsked, this,
        [&questions](const QString &, const QString &text) { questions << text; });
    // Moved and not written: asked; Cancel keeps the window.
    m_window->viewer->top_image_item->setPos(4, 2);
    m_window->setAnswer(false);
    // close() returns false when the window turns the request down, and the window stays open with
    // its placement.
    QVERIFY(!m_window->close());
    QVERIFY(m_window->isVisible());
    QCOMPARE(questions.size(), 1);
    QVERIFY2(questions[0].contains(QLatin1String("top.zorud"))
            && questions[0].contains(QLatin1String("base.zorud")) && questions[0].endsWith('?'),
        qPrintable(questions[0]));
    // Ctrl+Q asks the same; Discard closes.
    m_window->setAnswer(true);
    // Shortcuts go to the active window, so it has to be active before Ctrl+Q is sent. The focus
    // sits on a button to show that the view does not need it.
    m_window->activateWindow();
    m_window->update_button->setFocus();
    QTest::keyClick(m_window, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(questions.size(), 2);
    QVERIFY(!m_window->isVisible());
    // Once written, it closes without a word.
    m_window->show();
    m_window->update();
    QCOMPARE(m_reports.size(), 1);
    QVERIFY(m_window->close());
    QCOMPARE(questions.size(), 2);
}

void TestImageViewer::reportFitsTheWindow()
{
    // The longest numbers a report can hold: no wider than the window, the
    // text wrapped and whole, over the window, titled.
    const QString text = QStringLiteral(
        "Updating start position to (-123456.78901234567, -98765.432109876543) based on a pixel "
        "change of (-1234567.8912345678, -7654321.1234567891) and set the Z start position to "
        "12345678901234.567 ");
    const QString changes = QStringLiteral(
        "Top job a-rather-long-job-file-name-for-a-tray.zorud: GroupAxis -123456.78901234567 -> "
        "-123456.78901234567 mm, PrintAxis -98765.432109876543 -> -98765.432109876543 mm");
    // Where the (small) offscreen screen holds the whole window.
    m_window->move(0, 0);
    OutputDialog dialog(m_window, text, changes);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Update SP"));
    QVERIFY2(dialog.frameGeometry().width() <= m_window->width(),
        qPrintable(QString::number(dialog.frameGeometry().width())));
    QVERIFY(dialog.output_label->wordWrap());
    QCOMPARE(dialog.output_label->text(), text);
    QVERIFY(dialog.output_label->height() >= 2 * dialog.output_label->fontMetrics().lineSpacing());
    const QPoint centre = dialog.geometry().center();
    QVERIFY(m_window->geometry().contains(centre));
    // OK as large as its text asks.
    QVERIFY2(dialog.ok_button->width() <= dialog.ok_button->sizeHint().width(),
        qPrintable(QString::number(dialog.ok_button->width())));
}

void TestImageViewer::nudgeAndLiveOffset()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud", 7.25, 12.5, 3, 300, 1000)));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2, 300, 400)));
    TopImageItem *top = m_window->viewer->top_image_item;
    top->setPos(90.25, 550);
    // Keys reach the top image whichever widget has the focus.
    m_window->btn_grid->setFocus();
    QTest::keyClick(m_window->btn_grid, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(m_window->btn_grid, Qt::Key_Down);
    QCOMPARE(top->pos(), QPointF(100.25, 551));
    m_window->viewer->setFocus();
    for (int i = 0; i < 8; ++i)
        QTest::keyClick(m_window->viewer, Qt::Key_Down);
    QTest::keyClick(m_window->viewer, Qt::Key_Left);
    QTest::keyClick(m_window->viewer, Qt::Key_Right);
    QTest::keyClick(m_window->viewer, Qt::Key_Up);
    QTest::keyClick(m_window->viewer, Qt::Key_Down);
    QCOMPARE(top->pos(), QPointF(100.25, 559));
    QCOMPARE(m_window->statusLine->text().section(QLatin1Char('\n'), 0, 0),
        QStringLiteral(
            "top 100.25 px right, 41.00 px up of the base -> GroupAxis 10.78381 mm, PrintAxis "
            "13.976 mm"));
    // The live figures are what "Update SP" writes.
    m_window->update();
    QCOMPARE(m_reports.size(), 1);
    QVERIFY2(m_reports[0].startsWith(
                 QLatin1String("Updating start position to (10.7838125, 13.975999999999999)")),
        qPrintable(m_reports[0]));
    // Not selected: arrows move it all the same (it is all they move).
    top->setSelected(false);
    QTest::keyClick(m_window->viewer, Qt::Key_Left);
    QCOMPARE(top->pos(), QPointF(99.25, 559));
    QTest::keyClick(m_window->viewer, Qt::Key_Right);
    // Space still presses a focused button.
    m_window->btn_grid->setFocus();
    QTest::keyClick(m_window->btn_grid, Qt::Key_Space);
    QVERIFY(m_window->btn_grid->isChecked());
    // With the ruler on, the information line keeps the ruler's texts; the
    // offset goes on in the status line.
    QTest::mouseClick(m_window->btn_ruler, Qt::LeftButton);
    const QString shown = m_window->editPixInfo->text();
    top->setSelected(true);
    QTest::keyClick(m_window->viewer, Qt::Key_Left);
    QCOMPARE(top->pos(), QPointF(99.25, 559));
    QCOMPARE(m_window->editPixInfo->text(), shown);
    QVERIFY(m_window->statusLine->text().startsWith(QLatin1String("top 99.25 px right")));
}

void TestImageViewer::blinkAndDifference()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2)));
    TopImageItem *top = m_window->viewer->top_image_item;
    top->setPos(4, 5);
    QTest::keyPress(m_window->viewer, Qt::Key_B);
    QVERIFY(!top->isVisible());
    QTest::keyRelease(m_window->viewer, Qt::Key_B);
    // The image may come back a little after the key goes up, so the check waits. A held key can
    // send pairs of release and press, and the blink must not flicker with them.
    QTRY_VERIFY(top->isVisible());
    QTest::keyClick(m_window->viewer, Qt::Key_D);
    QVERIFY(top->differenceLook());
    // Difference: matching set pixels go dark.
    QImage canvas(10, 10, QImage::Format_RGB32);
    canvas.fill(qRgb(0, 255, 0));
    {
        QPainter painter(&canvas);
        // The probe copies the canvas before anything is painted and is then drawn over it in the
        // same place. Equal colours subtract to black: 255 - 255 = 0 in green.
        TopImageItem probe(QPixmap::fromImage(canvas));
        probe.setDifferenceLook(true);
        QStyleOptionGraphicsItem option;
        probe.paint(&painter, &option, nullptr);
    }
    // The painter has ended with the block above. Reading the image while it is still being
    // painted on would not be reliable.
    QCOMPARE(canvas.pixel(5, 5), qRgb(0, 0, 0));
    // Nothing else changes.
    QCOMPARE(top->pos(), QPointF(4, 5));
    QTest::keyClick(m_window->viewer, Qt::Key_D);
    QVERIFY(!top->differenceLook());
    // Leaving the difference look has to restore the half transparency from loading, or the base
    // would be hidden under the top.
    QCOMPARE(top->opacity(), 0.5);
}

void TestImageViewer::shortcuts()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    const double fitted = m_window->viewer->getScaleFactor();
    m_window->activateWindow();
    m_window->btn_fitIn->setFocus();
    QTest::keyClick(m_window, Qt::Key_G);
    QVERIFY(m_window->btn_grid->isChecked());
    QTest::keyClick(m_window, Qt::Key_R);
    QVERIFY(m_window->btn_ruler->isChecked());
    QCOMPARE(m_window->viewer->dragMode(), QGraphicsView::NoDrag);
    m_window->viewer->scaleScene(3);
    // The key goes to the information line, a text field that could take a letter as typed text.
    // It must act as a shortcut there too and bring back the fitted scale.
    QTest::keyClick(m_window->editPixInfo, Qt::Key_F);
    QCOMPARE(m_window->viewer->getScaleFactor(), fitted);
    m_window->update_button->setFocus();
    QTest::keyClick(m_window, Qt::Key_S, Qt::ControlModifier);
    // Ctrl+S reaches "Update SP", and the refusal for the missing top job is the proof. No file
    // has to be written for that.
    QVERIFY(m_window->statusLine->text().contains(QLatin1String("needs a top job")));
}

void TestImageViewer::droppedFiles()
{
    const QString base = job("base.zorud", 1, 2);
    const QString top = job("top.zorud", 0, 0, 2, 60, 50);
    // The paths become local file URLs, as a file manager sends them. The drop goes to the window
    // itself here; droppedOnView() covers its children.
    const auto drop = [this](const QStringList &paths) {
        auto *mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString &p : paths)
            urls << QUrl::fromLocalFile(p);
        mime->setUrls(urls);
        // As a drag ends: enter, then drop.
        QDragEnterEvent enter(
            QPoint(100, 100), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_window, &enter);
        QDropEvent event(QPointF(100, 100), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_window, &event);
        delete mime;
    };
    drop({ base });
    // Loading may begin after the drop event has returned, so the result is waited for instead of
    // being checked at once.
    QTRY_VERIFY2(m_window->file_reader, qPrintable(m_messages.join(" ")));
    QCOMPARE(m_window->group_start_pos, 1.0);
    // What a single file becomes depends on what is loaded: without a base it is the base, and
    // afterwards it is the top.
    drop({ top });
    QTRY_VERIFY(m_window->viewer->top_image_item);
    QCOMPARE(m_window->viewer->pixmap.size(), QSize(60, 50));
    // Two at once: base and top.
    const QString base2 = job("base2.zorud", 3, 4), top2 = job("top2.zorud", 0, 0, 1, 30, 20);
    // Two files together replace both jobs, the first as base and the second as top, even though
    // both were loaded already.
    drop({ base2, top2 });
    QTRY_COMPARE(m_window->viewer->pixmap.size(), QSize(30, 20));
    QCOMPARE(m_window->group_start_pos, 3.0);
    // A bad one: the same message as through the dialog.
    const QString broken = m_dir->filePath(QStringLiteral("broken.zorud"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("nothing");
    file.close();
    drop({ broken });
    QTRY_COMPARE(m_messages.size(), 1);
    // A base is loaded, so the broken file counts as a top job. That explains which message is
    // expected.
    QVERIFY(m_messages[0].contains(QLatin1String("The top job was not loaded")));
}

void TestImageViewer::alignAutomatically()
{
    const auto [base, top] = pair(3, 900, 800);
    const QByteArray baseBytes = TestSupport::fileBytes(base),
                     topBytes = TestSupport::fileBytes(top);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    TopImageItem *item = m_window->viewer->top_image_item;
    // From here to the matching place (20, -10) the image has to move by 7.5 and -7, the two
    // numbers read from the status line below.
    item->setPos(12.5, -3);
    QTest::keyClick(m_window->viewer, Qt::Key_A);
    QTRY_VERIFY(QLineF(item->pos(), QPointF(20, -10)).length() < 0.1);
    const QString status = m_window->statusLine->text();
    const QRegularExpressionMatch moved = QRegularExpression(
        QStringLiteral(
            "\nAligned automatically: moved ([-0-9.]+), ([-0-9.]+) px \\(confidence ([0-9.]+)\\)$"))
                                              .match(status);
    QVERIFY2(moved.hasMatch(), qPrintable(status));
    // The allowance is slightly above the 0.1 demanded of the position, because the displayed
    // number is rounded as well.
    QVERIFY(std::abs(moved.captured(1).toDouble() - 7.5) < 0.11);
    QVERIFY(std::abs(moved.captured(2).toDouble() + 7) < 0.11);
    // The live offset follows: it is the first line.
    const QRegularExpressionMatch offset
        = QRegularExpression(QStringLiteral("^top ([0-9.]+) px right, ([0-9.]+) px up of the base"))
              .match(status);
    QVERIFY2(offset.hasMatch(), qPrintable(status));
    QVERIFY(std::abs(offset.captured(1).toDouble() - 20) < 0.1);
    QVERIFY(std::abs(offset.captured(2).toDouble() - 10) < 0.1);
    // Nothing was written.
    QCOMPARE(TestSupport::fileBytes(base), baseBytes);
    QCOMPARE(TestSupport::fileBytes(top), topBytes);
    // Unrelated content: the image stays where it is.
    QVERIFY(m_window->loadTopJob(job("other.zorud", 0, 0, 2, 900, 800)));
    m_window->viewer->top_image_item->setPos(5, 5);
    // Called directly, it has finished by the time it returns, so the position and the message are
    // checked without waiting.
    m_window->alignAutomatically();
    QCOMPARE(m_window->viewer->top_image_item->pos(), QPointF(5, 5));
    QVERIFY(m_window->statusLine->text().contains(
        QLatin1String("\nNo reliable match found near here")));
}

// Each line of the status line fits the label's width, and the label is as
// tall as its wrapped text needs: nothing is cut off at the default size.
static void verifyWhole(QLabel *label)
{
    const QFontMetrics metrics(label->font());
    const int width = label->contentsRect().width();
    QVERIFY(width > 0);
    // For a wrapped text the needed height depends on the width, so the label's own width is used.
    // A failed check here leaves just this helper; the test is marked as failed, but its caller
    // goes on.
    QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
        qPrintable(QStringLiteral("%1 needs %2 px, has %3")
                       .arg(label->text())
                       .arg(label->heightForWidth(label->width()))
                       .arg(label->height())));
    QVERIFY(label->isVisible());
    QVERIFY(label->geometry().right() < label->window()->width());
    QVERIFY(label->geometry().bottom() < label->window()->height());
}

void TestImageViewer::statusLineReadableAt800()
{
    QCOMPARE(m_window->size(), QSize(800, 600));
    QVERIFY(m_window->loadBaseJob(
        job("base-job-with-a-long-name-2026-12-22.zorud", 7.25, 12.5, 3, 300, 1000)));
    QVERIFY(
        m_window->loadTopJob(job("top-job-with-a-long-name-2026-12-22.zorud", 0, 0, 2, 300, 400)));
    m_window->viewer->top_image_item->setPos(-1234.125, 12345.5);
    m_window->viewer->top_image_item->setSelected(true);
    QTest::keyClick(m_window->viewer, Qt::Key_Left);
    QTest::keyClick(m_window->viewer, Qt::Key_A); // a verdict as the last action
    QTRY_VERIFY(m_window->statusLine->text().contains(QLatin1String("No reliable match")));
    QTRY_VERIFY(m_window->statusLine->heightForWidth(m_window->statusLine->width())
        <= m_window->statusLine->height());
    verifyWhole(m_window->statusLine);
    QVERIFY(m_window->statusLine->text().contains(QLatin1String(
        "top 1235.13 px left, 11745.50 px down of the base -> GroupAxis -36.28833 mm")));
    // The information line holds the longest ruler text over a large image.
    const QString longest = QStringLiteral("Length 8063.99 pixel, 284249.63 um");
    QVERIFY2(m_window->editPixInfo->fontMetrics().horizontalAdvance(longest) + 8
            <= m_window->editPixInfo->width(),
        qPrintable(QStringLiteral("%1 of %2")
                       .arg(m_window->editPixInfo->fontMetrics().horizontalAdvance(longest))
                       .arg(m_window->editPixInfo->width())));
    QVERIFY(m_window->editPixInfo->geometry().right() < m_window->width());
    for (QPushButton *button : m_window->findChildren<QPushButton *>())
        QVERIFY(button->fontMetrics().horizontalAdvance(button->text()) < button->width());
}

void TestImageViewer::panning_data()
{
    QTest::addColumn<bool>("space");
    QTest::newRow("middle button") << false;
    QTest::newRow("Space and left button") << true;
}

// Panning moves the view, whatever lies under the pointer, and never the
// top image.
void TestImageViewer::panning()
{
    QFETCH(bool, space);
    QVERIFY(m_window->loadBaseJob(job("base.zorud", 7.25, 12.5, 3, 600, 500)));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2, 600, 500)));
    ImageOverlap *v = m_window->viewer;
    // Zoomed in like this, the image is larger than the viewport on all sides. A fitted view has
    // nowhere to scroll and would not move.
    v->scaleScene(8);
    v->centerOn(300, 250);
    QWidget *vp = v->viewport();
    const QPointF before = v->mapToScene(vp->rect().center());
    const QPoint from = vp->rect().center();
    const QPoint to = from + QPoint(-120, -80);
    const Qt::MouseButton button = space ? Qt::LeftButton : Qt::MiddleButton;
    // The Space key has to reach the view before the mouse press, so the view needs the focus
    // first.
    v->setFocus();
    if (space)
        QTest::keyPress(v, Qt::Key_Space);
    QTest::mousePress(vp, button, Qt::NoModifier, from);
    for (int i = 1; i <= 4; ++i)
        moveMouse(vp, from + (to - from) * i / 4, button);
    QTest::mouseRelease(vp, button, Qt::NoModifier, to);
    if (space)
        QTest::keyRelease(v, Qt::Key_Space);
    const QPointF after = v->mapToScene(vp->rect().center());
    // The view moved with the pointer: 120 x 80 screen pixels at scale 8.
    QVERIFY2(std::abs((after.x() - before.x()) - 120 / v->getScaleFactor()) < 0.5,
        qPrintable(QStringLiteral("%1 -> %2").arg(before.x()).arg(after.x())));
    QVERIFY(after.y() - before.y() > 5);
    // The whole drag ran over the top image, which would normally take a left press for itself. It
    // must not have moved, and no press may be left open.
    QCOMPARE(v->top_image_item->pos(), QPointF(0, 0));
    QVERIFY(!v->isPanning());
    QVERIFY(!m_window->mousePressd);
    // Without Space a left drag over the top image moves it, as before.
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, from);
    for (int i = 1; i <= 4; ++i)
        moveMouse(vp, from + (to - from) * i / 4, Qt::LeftButton);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, to);
    QVERIFY(v->top_image_item->pos() != QPointF(0, 0));
}

void TestImageViewer::rulerDoesNotMoveTop()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2)));
    TopImageItem *top = m_window->viewer->top_image_item;
    top->setPos(2, 3);
    QTest::mouseClick(m_window->btn_ruler, Qt::LeftButton);
    // Both points lie on the top image, so with the ruler off this very drag would carry it along.
    // With the ruler on it measures instead.
    dragOnView(QPointF(40.5, 40.5), QPointF(80.5, 60.5));
    QCOMPARE(top->pos(), QPointF(2, 3));
    QVERIFY(m_window->editPixInfo->text().startsWith(QLatin1String("Length ")));
    QVERIFY(m_window->viewer->_RulerLine->isVisible());
    // The keys still nudge it.
    top->setSelected(true);
    QTest::keyClick(m_window->viewer, Qt::Key_Right);
    QCOMPARE(top->pos(), QPointF(3, 3));
    // A top job loaded while measuring is held still too; off again, it moves.
    QVERIFY(m_window->loadTopJob(job("top2.zorud", 0, 0, 2)));
    dragOnView(QPointF(40.5, 40.5), QPointF(80.5, 60.5));
    QCOMPARE(m_window->viewer->top_image_item->pos(), QPointF(0, 0));
    QTest::mouseClick(m_window->btn_ruler, Qt::LeftButton);
    dragOnView(QPointF(40.5, 40.5), QPointF(80.5, 60.5));
    QVERIFY(m_window->viewer->top_image_item->pos() != QPointF(0, 0));
}

void TestImageViewer::blinkKeepsNudging()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2)));
    TopImageItem *top = m_window->viewer->top_image_item;
    QVERIFY(top->isSelected());
    QTest::keyPress(m_window->viewer, Qt::Key_B);
    // Qt drops the selection of an item that becomes invisible. A nudge in that state must still
    // count: with the step down afterwards the image ends at (1, 1).
    QTest::keyClick(m_window->viewer, Qt::Key_Right); // while hidden, too
    QTest::keyRelease(m_window->viewer, Qt::Key_B);
    QTRY_VERIFY(top->isVisible());
    QVERIFY(top->isSelected());
    QTest::keyClick(m_window->viewer, Qt::Key_Down);
    QCOMPARE(top->pos(), QPointF(1, 1));
    // Not selected before the blink: not selected after it.
    top->setSelected(false);
    QTest::keyPress(m_window->viewer, Qt::Key_B);
    QTest::keyRelease(m_window->viewer, Qt::Key_B);
    QTRY_VERIFY(top->isVisible());
    QVERIFY(!top->isSelected());
    // The arrows move it selected or not.
    QTest::keyClick(m_window->viewer, Qt::Key_Down);
    QCOMPARE(top->pos(), QPointF(1, 2));
}

// A click on the top with a hand's jitter selects it and leaves it where it
// is; a drag beyond the platform's drag distance moves it with the pointer
// from where it was pressed.
void TestImageViewer::clickDoesNotMoveTop()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud", 0, 0, 2, 400, 300)));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2, 400, 300)));
    TopImageItem *top = m_window->viewer->top_image_item;
    top->setSelected(false);
    QWidget *vp = m_window->viewer->viewport();
    const QPoint at = m_window->viewer->mapFromScene(QPointF(200, 150));
    const int jitter = QApplication::startDragDistance() - 1;
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, at);
    moveMouse(vp, at + QPoint(1, 0), Qt::LeftButton);
    moveMouse(vp, at + QPoint(jitter / 2, jitter - jitter / 2), Qt::LeftButton);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, at + QPoint(1, 1));
    QCOMPARE(top->pos(), QPointF(0, 0));
    QVERIFY(top->isSelected());
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, at);
    moveMouse(vp, at + QPoint(jitter + 1, 0), Qt::LeftButton);
    moveMouse(vp, at + QPoint(60, 0), Qt::LeftButton);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, at + QPoint(60, 0));
    // Held to the 0.01 px grid as every place of the top is.
    const QPointF expected = ViewGeometry::onPlacementGrid(
        m_window->viewer->mapToScene(at + QPoint(60, 0)) - m_window->viewer->mapToScene(at));
    QVERIFY2(QLineF(top->pos(), expected).length() < 1e-9,
        qPrintable(QStringLiteral("%1, %2").arg(top->pos().x()).arg(top->pos().y())));
}

void TestImageViewer::samePlacementSamePixels_data()
{
    QTest::addColumn<QString>("keys"); // pressed in turn between the two pictures
    QTest::addColumn<int>("baseWidth"); // the fitted zoom follows from the base's size
    QTest::addColumn<int>("baseHeight");
    const struct
    {
        const char *name;
        const char *keys;
    } steps[] = { { "D twice", "DD" }, { "B held and let go", "B" }, { "loupes on and off", "LL" },
        { "a zoom step in and out", "+-" }, { "a nudge and back", "><" } };
    const QSize bases[] = { { 700, 500 }, { 600, 500 } };
    for (const QSize &base : bases)
        for (const auto &step : steps)
            QTest::addRow("%s, base %dx%d", step.name, base.width(), base.height())
                << step.keys << base.width() << base.height();
}

// The same placement is drawn on the same screen pixels whatever happened
// in between.
void TestImageViewer::samePlacementSamePixels()
{
    QFETCH(QString, keys);
    QFETCH(int, baseWidth);
    QFETCH(int, baseHeight);
    QVERIFY(m_window->loadBaseJob(job("base.zorud", 7.25, 12.5, 3, baseWidth, baseHeight)));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2, 300, 200)));
    ImageOverlap *v = m_window->viewer;
    // Placed as the operator does, by whole image pixels, which are
    // fractions of a screen pixel at the fitted zoom.
    for (const Qt::Key key : { Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right })
        QTest::keyClick(v, key, Qt::ShiftModifier);
    QApplication::processEvents();
    for (const Qt::Key key : { Qt::Key_Up, Qt::Key_Up })
        QTest::keyClick(v, key, Qt::ShiftModifier);
    QApplication::processEvents();
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(v, Qt::Key_Up);
        QApplication::processEvents();
    }
    QCOMPARE(v->top_image_item->pos(), QPointF(40, -25));
    const QImage before = v->viewport()->grab().toImage();
    for (const QChar key : keys) {
        if (key == QLatin1Char('B')) {
            QTest::keyPress(v, Qt::Key_B);
            QTest::keyRelease(v, Qt::Key_B);
            QTRY_VERIFY(v->top_image_item->isVisible());
        } else if (key == QLatin1Char('>') || key == QLatin1Char('<')) {
            QTest::keyClick(v, key == QLatin1Char('>') ? Qt::Key_Right : Qt::Key_Left);
        } else {
            QTest::keyClick(v, key.toLatin1());
        }
        QApplication::processEvents();
    }
    const QImage after = v->viewport()->grab().toImage();
    QCOMPARE(after.size(), before.size());
    int differ = 0;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            differ += after.pixel(x, y) != before.pixel(x, y);
    QCOMPARE(differ, 0);
}

// Whatever the status area says, the view keeps its size: long names are
// elided in the middle, the whole text and paths are its tooltip.
void TestImageViewer::statusAreaKeepsTheViewSteady()
{
    const QString longBase = QStringLiteral(
        "base-job-with-a-name-far-too-long-for-any-status-line-at-all-2026-12-25-final.zorud");
    QVERIFY(m_window->loadBaseJob(job(longBase)));
    QApplication::processEvents();
    const QRect view = m_window->viewer->geometry();
    QVERIFY(m_window->loadTopJob(job(QStringLiteral("top-") + longBase, 0, 0, 2)));
    // A long message of several lines as the last action.
    const QString broken = m_dir->filePath(QStringLiteral("broken-") + longBase + longBase);
    {
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("no archive");
    }
    QVERIFY(!m_window->loadTopJob(broken));
    QApplication::processEvents();
    QCOMPARE(m_window->viewer->geometry(), view);
    const QString shown = m_window->statusLine->shownText();
    QVERIFY2(shown.count(QLatin1Char('\n')) <= 2, qPrintable(shown));
    const QFontMetrics metrics(m_window->statusLine->font());
    for (const QString &line : shown.split(QLatin1Char('\n')))
        QVERIFY2(metrics.horizontalAdvance(line) <= m_window->statusLine->contentsRect().width(),
            qPrintable(line));
    QVERIFY2(shown.contains(QStringLiteral("…")), qPrintable(shown));
    // The last action whole, its long name elided in the middle.
    QVERIFY2(shown.section(QLatin1Char('\n'), -1).startsWith(QLatin1String("The top job broken-"))
            && shown.section(QLatin1Char('\n'), -1).contains(QStringLiteral("…"))
            && shown.endsWith(QLatin1String(".zorud was not loaded")),
        qPrintable(shown));
    QVERIFY(m_window->statusLine->toolTip().contains(m_dir->filePath(longBase)));
    QVERIFY(m_window->statusLine->text().contains(longBase));
}

void TestImageViewer::keysSayWhy_data()
{
    QTest::addColumn<QString>("loaded"); // "", "base"
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("said");
    const QString noTop = QStringLiteral(": load a top job first (Ctrl+T)");
    for (const QString &loaded : { QString(), QStringLiteral("base") }) {
        const QByteArray with = loaded.isEmpty() ? "nothing loaded" : "a base only";
        for (const auto &[name, key] : { std::pair<const char *, int> { "L", Qt::Key_L },
                 { "C", Qt::Key_C }, { "A", Qt::Key_A }, { "D", Qt::Key_D }, { "B", Qt::Key_B },
                 { "P", Qt::Key_P }, { "Right", Qt::Key_Right } })
            QTest::addRow("%s, %s", name, with.constData())
                << loaded << key << int(Qt::NoModifier) << noTop;
    }
    QTest::newRow("+, nothing loaded")
        << "" << int(Qt::Key_Plus) << int(Qt::NoModifier) << "Nothing to zoom: load a base job";
    QTest::newRow("G at the fitted zoom")
        << "base" << int(Qt::Key_G) << int(Qt::NoModifier) << "the grid shows from zoom 2";
    QTest::newRow("Ctrl+D at the fitted zoom")
        << "base" << int(Qt::Key_D) << int(Qt::ControlModifier) << "Drops are marked from zoom 25";
    QTest::newRow("Ctrl+D, nothing loaded")
        << "" << int(Qt::Key_D) << int(Qt::ControlModifier) << "Drops are marked on a base job";
    QTest::newRow("T without a fit check")
        << "base" << int(Qt::Key_T) << int(Qt::NoModifier) << "check the fit first (C)";
    QTest::newRow("Ctrl+Z with a base only")
        << "base" << int(Qt::Key_Z) << int(Qt::ControlModifier) << "Nothing to undo: ";
    QTest::newRow("Ctrl+Y, nothing loaded")
        << "" << int(Qt::Key_Y) << int(Qt::ControlModifier) << "Nothing to redo: ";
}

// A key that cannot act says why in the status line.
void TestImageViewer::keysSayWhy()
{
    QFETCH(QString, loaded);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, said);
    if (loaded == QLatin1String("base")) // fitted below zoom 2
        QVERIFY(m_window->loadBaseJob(job("base.zorud", 7.25, 12.5, 3, 1200, 900)));
    m_window->activateWindow();
    QTest::keyClick(
        m_window->viewer, static_cast<Qt::Key>(key), static_cast<Qt::KeyboardModifiers>(modifiers));
    QTRY_VERIFY2(
        m_window->statusLine->text().contains(said), qPrintable(m_window->statusLine->text()));
    // Said whole, in words of its own, on the last line at 800 x 600.
    const QString last = m_window->statusLine->text().section(QLatin1Char('\n'), -1);
    QVERIFY2(m_window->statusLine->shownText().endsWith(last),
        qPrintable(m_window->statusLine->shownText()));
    QVERIFY2(!last.contains(QLatin1String(") needs ")), qPrintable(last));
}

// The zoom and the active looks and tools are named in the status line;
// the title names the jobs and marks a placement not yet written.
void TestImageViewer::stateInStatusAndTitle()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud", 7.25, 12.5, 3, 600, 500)));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2, 600, 500)));
    ImageOverlap *v = m_window->viewer;
    const auto state
        = [&] { return m_window->statusLine->text().section(QLatin1Char('\n'), 1, 1); };
    QVERIFY2(state().endsWith(QStringLiteral("| zoom %1, top 50 % transparent")
                                  .arg(QString::number(v->getScaleFactor(), 'g', 3))),
        qPrintable(state()));
    QCOMPARE(m_window->windowTitle(),
        QStringLiteral("Korvath - align your ZivevOzad: base.zorud + top.zorud[*]"));
    QVERIFY(!m_window->isWindowModified());
    QTest::keyClick(v, Qt::Key_1);
    QVERIFY(std::abs(v->getScaleFactor() - 1) < 1e-9);
    QVERIFY2(
        state().endsWith(QLatin1String("| zoom 1, top 50 % transparent")), qPrintable(state()));
    QTest::keyClick(v, Qt::Key_Plus);
    QVERIFY(std::abs(v->getScaleFactor() - 1.25) < 1e-9);
    QTest::keyClick(v, Qt::Key_Minus);
    QTest::keyClick(v, Qt::Key_Minus);
    QVERIFY(std::abs(v->getScaleFactor() - 0.8) < 1e-9);
    QTest::keyClick(v, Qt::Key_D);
    QTest::keyClick(v, Qt::Key_L);
    QTest::keyClick(v, Qt::Key_G);
    QTest::keyClick(v, Qt::Key_R);
    QVERIFY2(state().endsWith(QLatin1String(
                 "| zoom 0.8, difference look, loupes 8x, grid (from zoom 2), ruler")),
        qPrintable(state()));
    QTest::keyClick(v, Qt::Key_R);
    QTest::keyClick(v, Qt::Key_L);
    QTest::keyClick(v, Qt::Key_D);
    // Drop markers, counted; Ctrl+D again clears them.
    v->setZoom(26);
    QTest::keyClick(v, Qt::Key_D, Qt::ControlModifier);
    QVERIFY2(
        QRegularExpression(QStringLiteral("grid, \\d+ drops? marked$")).match(state()).hasMatch(),
        qPrintable(state()));
    QVERIFY(v->dropCount() >= 0);
    QTest::keyClick(v, Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(v->dropCount(), -1);
    QVERIFY(m_window->statusLine->text().endsWith(QLatin1String("Drop markers cleared")));
    // The mark while the placement is not written.
    QTest::keyClick(v, Qt::Key_Right);
    QVERIFY(m_window->isWindowModified());
    QTest::keyClick(v, Qt::Key_Left);
    QVERIFY(!m_window->isWindowModified());
}

// F1 and ? show every key and mouse action of the table, with the version.
void TestImageViewer::helpOverview()
{
    QStringList shown;
    connect(m_window, &ImageViewer::helpShown, this, [&](const QString &html) { shown << html; });
    QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7"));
    QTest::keyClick(m_window->viewer, Qt::Key_F1);
    QTest::keyClick(m_window->viewer, Qt::Key_Question, Qt::ShiftModifier);
    QTRY_COMPARE(shown.size(), 2);
    for (const KeyTable::Entry &entry : KeyTable::entries()) {
        QVERIFY2(shown[0].contains(entry.keys.toHtmlEscaped()), qPrintable(entry.keys));
        QVERIFY2(shown[0].contains(entry.what.toHtmlEscaped()), qPrintable(entry.what));
    }
    QVERIFY(shown[0].contains(QLatin1String("Korvath 9.8.7")));
    QCOMPARE(shown[1], shown[0]);
    // The dialog itself: Esc closes it.
    HelpOverview overview(m_window);
    overview.show();
    QVERIFY(QTest::qWaitForWindowExposed(&overview));
    QVERIFY(overview.text()->toPlainText().contains(QLatin1String("(Esc closes this overview)")));
    // Whole over the window at 800 x 600: no scrolling.
    QVERIFY(overview.frameGeometry().width() <= m_window->width());
    QVERIFY(overview.frameGeometry().height() <= m_window->height());
    QVERIFY2(!overview.text()->verticalScrollBar()->isVisible(),
        qPrintable(QStringLiteral("%1 of %2")
                       .arg(overview.text()->viewport()->height())
                       .arg(overview.text()->document()->size().height())));
    QVERIFY(!overview.text()->horizontalScrollBar()->isVisible());
    // One row an action: undo's two redo keys share one.
    QCOMPARE(shown[0].count(QLatin1String("Redo the top image")), 1);
    QVERIFY(shown[0].contains(QLatin1String("Drop .zorud files")));
    QVERIFY(shown[0].contains(QLatin1String("korvath BASE [TOP]")));
    QTest::keyClick(&overview, Qt::Key_Escape);
    QVERIFY(!overview.isVisible());
}

void TestImageViewer::undoRedo()
{
    const auto [base, top] = pair(2, 600, 500);
    const QByteArray baseBytes = TestSupport::fileBytes(base),
                     topBytes = TestSupport::fileBytes(top);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    ImageOverlap *v = m_window->viewer;
    TopImageItem *item = v->top_image_item;
    const auto undo = [this] { QTest::keyClick(m_window->viewer, Qt::Key_Z, Qt::ControlModifier); };
    const auto redo = [this](bool y) {
        if (y)
            QTest::keyClick(m_window->viewer, Qt::Key_Y, Qt::ControlModifier);
        else
            QTest::keyClick(m_window->viewer, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    };
    // A whole drag is one step, whatever its fraction.
    dragOnView(QPointF(100.5, 100.5), QPointF(112.3, 96.1));
    const QPointF dragged = item->pos();
    QVERIFY(dragged != QPointF(0, 0));
    QVERIFY(dragged.x() != std::floor(dragged.x()));
    // A nudge is one step.
    item->setSelected(true);
    QTest::keyClick(v, Qt::Key_Right, Qt::ShiftModifier);
    const QPointF nudged = dragged + QPointF(10, 0);
    QCOMPARE(item->pos(), nudged);
    // An automatic alignment is one step.
    QTest::keyClick(v, Qt::Key_A);
    QTRY_VERIFY(QLineF(item->pos(), QPointF(20, -10)).length() < 0.1);
    const QPointF aligned = item->pos();

    undo();
    QCOMPARE(item->pos(), nudged);
    undo();
    QCOMPARE(item->pos(), dragged);
    undo();
    QCOMPARE(item->pos(), QPointF(0, 0));
    undo(); // nothing more
    QCOMPARE(item->pos(), QPointF(0, 0));
    QVERIFY(m_window->statusLine->text().endsWith(QLatin1String("Nothing to undo")));
    redo(false);
    QCOMPARE(item->pos(), dragged);
    redo(true);
    QCOMPARE(item->pos(), nudged);
    redo(true);
    QCOMPARE(item->pos(), aligned);
    // The live offset follows an undo.
    undo();
    QVERIFY(m_window->statusLine->text().startsWith(
        QStringLiteral("top %1 px right").arg(UnitText::px(nudged.x()))));
    // A new placement drops what could be redone.
    QTest::keyClick(v, Qt::Key_Up);
    redo(true);
    QCOMPARE(item->pos(), nudged + QPointF(0, -1));
    // Undo wrote nothing.
    QCOMPARE(TestSupport::fileBytes(base), baseBytes);
    QCOMPARE(TestSupport::fileBytes(top), topBytes);
    // Another top job: a new history.
    QVERIFY(m_window->loadTopJob(job("other.zorud", 0, 0, 2)));
    undo();
    QCOMPARE(v->top_image_item->pos(), QPointF(0, 0));
}

void TestImageViewer::droppedOnView()
{
    const QString base = job("base.zorud", 1, 2);
    const QString top = job("top.zorud", 0, 0, 2, 60, 50);
    const auto drop = [](QWidget *target, const QStringList &paths) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString &p : paths)
            urls << QUrl::fromLocalFile(p);
        mime.setUrls(urls);
        const QPoint at = target->rect().center();
        // The view may handle drags itself, so each of the three events has to be accepted on the
        // child widget. If the enter or move were refused, a real drag would never end in a drop.
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QVERIFY(enter.isAccepted());
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        // The data lives until the end of this function and the load is waited for only later, so
        // the paths have to be taken out during the drop.
        QVERIFY(move.isAccepted());
        QDropEvent event(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
        QVERIFY(event.isAccepted());
    };
    // Over the empty view, then over the shown image, then the status line.
    drop(m_window->viewer->viewport(), { base });
    QTRY_VERIFY2(m_window->file_reader, qPrintable(m_messages.join(" ")));
    drop(m_window->viewer->viewport(), { top });
    QTRY_VERIFY(m_window->viewer->top_image_item);
    QCOMPARE(m_window->viewer->pixmap.size(), QSize(60, 50));
    const QString top2 = job("top2.zorud", 0, 0, 1, 30, 20);
    drop(m_window->statusLine, { top2 });
    QTRY_COMPARE(m_window->viewer->pixmap.size(), QSize(30, 20));
    // The same checks: the base again as top is refused.
    drop(m_window->viewer->viewport(), { base });
    // A dropped file goes through the same checks as one from the dialog: the loaded base is
    // refused as a top, and the earlier top stays.
    QTRY_COMPARE(m_messages.size(), 1);
    QVERIFY(m_messages[0].contains(QLatin1String("same file")));
    QCOMPARE(m_window->viewer->pixmap.size(), QSize(30, 20));
}

void TestImageViewer::fitFromAnyZoom_data()
{
    QTest::addColumn<int>("steps"); // wheel steps, in (> 0) or out
    QTest::addColumn<bool>("pan");
    QTest::newRow("zoomed in far") << 12 << false;
    QTest::newRow("zoomed in, panned") << 5 << true;
    QTest::newRow("zoomed in a little") << 1 << false;
    QTest::newRow("zoomed out") << -4 << false;
    QTest::newRow("fitted already") << 0 << false;
}

void TestImageViewer::fitFromAnyZoom()
{
    QFETCH(int, steps);
    QFETCH(bool, pan);
    QVERIFY(m_window->loadBaseJob(job("base.zorud", 7.25, 12.5, 3, 700, 900)));
    ImageOverlap *v = m_window->viewer;
    // Loading fits the image, so this transform is the reference for every later click on Fit.
    const QTransform fitted = v->transform();
    const QPointF centre = v->mapToScene(v->viewport()->rect().center());
    for (int i = 0; i < std::abs(steps); ++i)
        wheelOn(v->viewport(), steps > 0 ? 120 : -120);
    // Scrolled to the far right, the view also has to find its centre again, not just its scale.
    if (pan)
        v->horizontalScrollBar()->setValue(v->horizontalScrollBar()->maximum());
    QTest::mouseClick(m_window->btn_fitIn, Qt::LeftButton);
    QCOMPARE(v->transform(), fitted);
    // While scroll bars show, they take room from the viewport. A fit worked out for that smaller
    // area would come out too small, so the result must equal the fit made without them.
    QVERIFY(!v->horizontalScrollBar()->isVisible());
    QVERIFY(!v->verticalScrollBar()->isVisible());
    QCOMPARE(v->mapToScene(v->viewport()->rect().center()), centre);
}

void TestImageViewer::failedSaveLeavesNoTemp()
{
    const QString base = job("base.zorud");
    const QString top = job("top.zorud", 0, 0, 2);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    m_window->viewer->top_image_item->setPos(10, 0);
    const QByteArray topBytes = TestSupport::fileBytes(top);
    // An archive that cannot be replaced: neither renamed onto nor written.
    if (QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), top }) != 0)
        QSKIP("the file system here cannot make a file immutable");
    struct Mutable
    {
        QString path;
        ~Mutable() { QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), path }); }
    } guard { top };
    m_window->update();
    QVERIFY(m_reports.isEmpty());
    QCOMPARE(m_messages.size(), 1);
    // Refused before anything is written.
    QVERIFY2(m_messages[0].count(QLatin1String("nothing was written"), Qt::CaseInsensitive) == 1,
        qPrintable(m_messages[0]));
    QVERIFY2(m_messages[0].contains(QLatin1String("is marked immutable or append-only")),
        qPrintable(m_messages[0]));
    QVERIFY(!QFileInfo::exists(top + QStringLiteral(".temp")));
    QCOMPARE(TestSupport::fileBytes(top), topBytes);
}

void TestImageViewer::reportListsChanges()
{
    const QString base = job("base.zorud", 7.25, 12.5, 3, 300, 1000);
    const QString top = job("top.zorud", 1, 2, 3, 300, 400);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    m_window->viewer->top_image_item->setPos(40, 575);
    QSignalSpy spy(m_window, &ImageViewer::reportShown);
    m_window->update();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy[0][0].toString(),
        QStringLiteral("Updating start position to (8.66, 13.4) based on a pixel change of "
                       "(40.0, 25.0) and set the Z start position to 33 "));
    QCOMPARE(spy[0][1].toString(),
        QStringLiteral("Top job top.zorud: GroupAxis 1 -> 8.66 mm, PrintAxis 2 -> 13.4 mm\n"
                       "    Z starts: layer 1: 0 -> 33 µm, layer 3: 22 -> 55 µm\n"
                       "Base job base.zorud: GroupAxis 7.25 -> 8.66 mm, PrintAxis 12.5 -> 13.4 "
                       "mm"));
    // The dialog: the specified text alone as its first label, the changes
    // below it.
    OutputDialog dialog(nullptr, spy[0][0].toString(), spy[0][1].toString());
    QCOMPARE(dialog.output_label->text(), spy[0][0].toString());
    QVERIFY(dialog.changes_label);
    QCOMPARE(dialog.layout->indexOf(dialog.changes_label), 1);
    QCOMPARE(dialog.layout->indexOf(dialog.ok_button), 2);
    QVERIFY(m_window->statusLine->text().endsWith(
        QLatin1String("Written: GroupAxis 8.66 mm, PrintAxis 13.4 mm into top.zorud and "
                      "base.zorud")));
}

void TestImageViewer::dialogsOpenInLastFolder()
{
    // A folder below the temporary one, so that a dialog opening in some default place would not
    // pass by chance.
    QDir(m_dir->path()).mkdir(QStringLiteral("jobs"));
    const QString base = job("jobs/base.zorud");
    m_window->setInteractive(true);
    bool seen = false;
    // The dialog that opens next: its folder, then cancelled.
    const auto check = [&seen](const QString &folder) {
        // The dialog blocks its caller, so this has to be set up before the call; it runs inside
        // the dialog's own event loop. If no dialog is open by then, seen stays false.
        QTimer::singleShot(200, [&seen, folder] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (dialog) {
                seen = dialog->directory().absolutePath() == folder;
                dialog->reject();
            }
        });
    };
    QVERIFY(m_window->loadBaseJob(base));
    const QString folder = QFileInfo(base).absolutePath();
    check(folder);
    m_window->load_top_file();
    QVERIFY(seen);
    // Reset between the two dialogs, or the first success would also stand for the second.
    seen = false;
    check(folder);
    m_window->base_file_load();
    QVERIFY(seen);
}

void TestImageViewer::saveNotDurableSaid()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2)));
    m_fs.onSyncDirectory = [](const std::string &) { return EIO; };
    m_window->update();
    m_fs.onSyncDirectory = nullptr;
    QCOMPARE(m_reports.size(), 1);
    QCOMPARE(m_messages.size(), 1);
    QVERIFY2(m_messages[0].contains(QLatin1String("may not be on the disk yet")),
        qPrintable(m_messages[0]));
    QVERIFY(m_messages[0].contains(QLatin1String("top.zorud was replaced")));
    QVERIFY(m_messages[0].contains(QLatin1String("base.zorud was replaced")));
}

// L shows four loupes on the overlap's corners, each the scene as it is,
// magnified, and they follow the top image.
void TestImageViewer::loupesShowTheCorners()
{
    const auto [base, top] = pair(2, 600, 500);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    ImageOverlap *v = m_window->viewer;
    v->top_image_item->setPos(20, -10);
    QTest::keyClick(v, Qt::Key_L);
    QVERIFY(m_window->loupes->isVisible());
    // The loupes get their size from the layout, which works through events. Before that their
    // centres could not be compared.
    QTRY_VERIFY(m_window->loupes->loupes()[0]->width() > 100);
    // The overlap: x 20 ... 600, y 0 ... 490.
    const QRectF overlap(20, 0, 580, 490);
    QCOMPARE(v->overlapRect(), overlap);
    const auto &loupes = m_window->loupes->loupes();
    const QPointF corners[4]
        = { overlap.topLeft(), overlap.topRight(), overlap.bottomLeft(), overlap.bottomRight() };
    const QString labels[4] = { "top left", "top right", "bottom left", "bottom right" };
    for (int i = 0; i < 4; ++i) {
        LoupeView *loupe = loupes[static_cast<std::size_t>(i)];
        QCOMPARE(loupe->label(), labels[i]);
        QCOMPARE(loupe->corner(), corners[i]);
        // Centred inside the overlap, near its corner.
        QVERIFY(overlap.contains(loupe->centre()));
        QVERIFY(QLineF(loupe->centre(), corners[i]).length() < 40);
        QVERIFY(std::abs(loupe->transform().m11() - 8) < 1e-9);
        const QPointF shown = loupe->mapToScene(loupe->viewport()->rect().center());
        // Within a screen pixel or so (the viewport centre is a whole pixel).
        QVERIFY2(QLineF(shown, loupe->centre()).length() < 0.3,
            qPrintable(QStringLiteral("%1,%2 for %3,%4")
                           .arg(shown.x())
                           .arg(shown.y())
                           .arg(loupe->centre().x())
                           .arg(loupe->centre().y())));
    }
    // What a loupe shows is the scene's crop there, magnified (its label and
    // cross aside).
    LoupeView *loupe = loupes[3];
    const QImage shown = loupe->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QImage expected(shown.size(), QImage::Format_RGB32);
    expected.fill(QColor(30, 30, 30));
    {
        QPainter painter(&expected);
        // The same piece of the scene is drawn straight into an image of the loupe's size, over
        // the same dark grey. The loupe must not have a picture of its own.
        v->scene()->render(&painter, QRectF(expected.rect()),
            loupe->mapToScene(loupe->viewport()->rect()).boundingRect(), Qt::IgnoreAspectRatio);
    }
    int same = 0, compared = 0;
    // Every third pixel is enough. The 30 rows at the top leave out the label, and 4 pixels on the
    // other sides leave out the frame.
    for (int y = 30; y < shown.height() - 4; y += 3)
        for (int x = 4; x < shown.width() - 4; x += 3) {
            const QPoint corner = loupe->mapFromScene(loupe->corner());
            if (std::abs(x - corner.x()) < 12 && std::abs(y - corner.y()) < 12)
                continue; // the cross
            ++compared;
            // Greys are compared in steps of 40 and nine in ten must agree, because the two ways
            // of drawing may differ slightly at the edges of magnified pixels.
            same += qGray(shown.pixel(x, y)) / 40 == qGray(expected.pixel(x, y)) / 40;
        }
    QVERIFY2(
        same > compared * 9 / 10, qPrintable(QStringLiteral("%1 of %2").arg(same).arg(compared)));
    // A nudge: the loupes follow at once.
    v->top_image_item->setSelected(true);
    QTest::keyClick(v, Qt::Key_Right, Qt::ShiftModifier);
    // The top's left edge moves to 30 and takes the left corners along. On the right the base ends
    // first, at 600, so those corners stay.
    QCOMPARE(loupes[0]->corner(), QPointF(30, 0));
    QCOMPARE(loupes[3]->corner(), QPointF(600, 490));
    // The wheel over a loupe changes all four.
    QWheelEvent wheel(QPointF(10, 10), loupes[1]->mapToGlobal(QPoint(10, 10)), QPoint(),
        QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(loupes[1]->viewport(), &wheel);
    // The notch was turned over the second loupe and is read from the third: 8 * 1.25 = 10. A
    // common scale keeps the four corners comparable.
    QVERIFY(std::abs(loupes[2]->transform().m11() - 10) < 1e-9);
    QTest::keyClick(v, Qt::Key_L);
    QVERIFY(!m_window->loupes->isVisible());
}

void TestImageViewer::fitCheckWritesNothing()
{
    const auto [base, top] = pair(2, 900, 800);
    const QByteArray baseBytes = TestSupport::fileBytes(base),
                     topBytes = TestSupport::fileBytes(top);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    ImageOverlap *v = m_window->viewer;
    v->top_image_item->setPos(20, -10);
    QTest::keyClick(v, Qt::Key_C);
    QTRY_VERIFY(v->fitArrows());
    QCOMPARE(v->fitArrows()->arrows().size(), std::size_t(9));
    QVERIFY2(m_window->statusLine->text().endsWith(
                 QLatin1String("Fit check: fits everywhere within 0.3 px")),
        qPrintable(m_window->statusLine->text()));
    QVERIFY(m_window->fitPanel->isVisible());
    // The numbers only: the verdict is said once, in the status line; at
    // most four lines at 800 x 600.
    QVERIFY(m_window->fitPanel->text().contains(QLatin1String("rotation ")));
    QVERIFY2(!m_window->fitPanel->text().contains(QLatin1String("fits everywhere")),
        qPrintable(m_window->fitPanel->text()));
    QVERIFY2(m_window->fitPanel->height() - 2 * m_window->fitPanel->margin()
            < 5 * m_window->fitPanel->fontMetrics().lineSpacing(),
        qPrintable(QStringLiteral("%1 px for %2 px lines, %3 px wide: %4")
                       .arg(m_window->fitPanel->height())
                       .arg(m_window->fitPanel->fontMetrics().lineSpacing())
                       .arg(m_window->fitPanel->width())
                       .arg(m_window->fitPanel->text())));
    // Below the view, never over the arrows, whole in the window.
    QTRY_VERIFY(m_window->fitPanel->geometry().top() >= v->geometry().bottom());
    QVERIFY(m_window->fitPanel->geometry().right() < m_window->width());
    QVERIFY(m_window->fitPanel->geometry().bottom() < m_window->statusLine->geometry().top());
    QVERIFY(m_window->fitPanel->heightForWidth(m_window->fitPanel->width())
        <= m_window->fitPanel->height());
    QTest::keyClick(v, Qt::Key_L);
    QVERIFY(m_window->loupes->isVisible());
    QTRY_VERIFY(m_window->fitPanel->geometry().top() >= v->geometry().bottom());
    // T: the arrows of a translation alone, and back.
    const std::vector<FitArrowsItem::Arrow> afterFit = v->fitArrows()->arrows();
    QTest::keyClick(v, Qt::Key_T);
    QVERIFY(m_window->fitPanel->text().contains(QLatin1String("what a translation alone leaves")));
    QTest::keyClick(v, Qt::Key_T);
    QCOMPARE(v->fitArrows()->arrows().size(), afterFit.size());
    QCOMPARE(v->fitArrows()->arrows()[0].residual, afterFit[0].residual);
    // C again, or Esc, closes it.
    QTest::keyClick(v, Qt::Key_C);
    QTRY_VERIFY(!m_window->fitPanel->isVisible());
    QVERIFY(!v->fitArrows());
    QTest::keyClick(v, Qt::Key_C);
    QTRY_VERIFY(m_window->fitPanel->isVisible());
    QTest::keyClick(v, Qt::Key_Escape);
    QVERIFY(!m_window->fitPanel->isVisible());
    QVERIFY(!v->fitArrows());
    QTest::keyClick(v, Qt::Key_C);
    QTRY_VERIFY(v->fitArrows());
    // A move ends what the check said about the old placement, the status
    // line's verdict too.
    v->nudgeTop(1, 0);
    QVERIFY(!v->fitArrows());
    QVERIFY(!m_window->fitPanel->isVisible());
    QVERIFY2(!m_window->statusLine->text().contains(QLatin1String("Fit check")),
        qPrintable(m_window->statusLine->text()));
    QCOMPARE(TestSupport::fileBytes(base), baseBytes);
    QCOMPARE(TestSupport::fileBytes(top), topBytes);
}

// The top laid 11 px right of where it fits: the check says so first, its
// arrows show it, and Update SP asks before it writes.
void TestImageViewer::fitCheckJudgesThePlacement()
{
    const auto [base, top] = pair(2, 900, 800);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    ImageOverlap *v = m_window->viewer;
    v->top_image_item->setPos(31, -10);
    QTest::keyClick(v, Qt::Key_C);
    QTRY_VERIFY(v->fitArrows());
    const QString said = m_window->statusLine->text().section(QLatin1Char('\n'), -1);
    QVERIFY2(said.startsWith(QLatin1String("Fit check: off by 11.0")), qPrintable(said));
    QVERIFY2(
        said.endsWith(QLatin1String("px right, 0.00 px up: a translation fixes it (A aligns)")),
        qPrintable(said));
    for (const FitArrowsItem::Arrow &arrow : v->fitArrows()->arrows())
        if (arrow.reliable)
            QVERIFY(QLineF(QPointF(), arrow.residual).length() > 10);
    QStringList questions;
    connect(m_window, &ImageViewer::questionAsked, this,
        [&questions](const QString &, const QString &text) { questions << text; });
    m_window->setAnswer(false);
    QTest::keyClick(v, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(questions.size(), 1);
    QVERIFY2(questions[0].contains(QLatin1String("off by 11.0")), qPrintable(questions[0]));
    QVERIFY(m_reports.isEmpty());
}

// At the window's least height the check's panel needs more room than there
// is; closed, the window is as large as before.
void TestImageViewer::fitCheckKeepsTheWindowSize()
{
    const auto [base, top] = pair(2, 900, 800);
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    m_window->resize(m_window->minimumSizeHint().expandedTo(QSize(750, 1)));
    QApplication::processEvents();
    const QSize before = m_window->size();
    ImageOverlap *v = m_window->viewer;
    v->top_image_item->setPos(20, -10);
    QTest::keyClick(v, Qt::Key_C);
    QTRY_VERIFY(v->fitArrows());
    QApplication::processEvents();
    QTest::keyClick(v, Qt::Key_Escape);
    QVERIFY(!m_window->fitPanel->isVisible());
    QTRY_COMPARE(m_window->size(), before);
}

// No key meant for the view can press a button: the buttons never take the
// focus, a click leaves it at the view, and Tab never reaches them.
void TestImageViewer::buttonsNeverTakeTheKeys()
{
    const QString base = job("base.zorud");
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2)));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    m_window->viewer->setFocus();
    const QList<QPushButton *> buttons = m_window->findChildren<QPushButton *>();
    QCOMPARE(buttons.size(), 7);
    for (QPushButton *button : buttons)
        QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    m_window->viewer->top_image_item->setPos(10, 0);
    QTest::mouseClick(m_window->update_button, Qt::LeftButton);
    QCOMPARE(m_reports.size(), 1);
    QCOMPARE(QApplication::focusWidget(), m_window->viewer);
    QTest::keyClick(m_window->viewer, Qt::Key_Right);
    for (const Qt::Key key : { Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter }) {
        QTest::keyPress(QApplication::focusWidget(), key);
        QTest::keyRelease(QApplication::focusWidget(), key);
    }
    QCOMPARE(m_reports.size(), 1);
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focused = QApplication::focusWidget();
        QVERIFY2(!qobject_cast<QPushButton *>(focused) && focused != m_window->editPixInfo,
            focused ? focused->metaObject()->className() : "none");
    }
}

// Every control has a name for the accessibility tools, and descriptions
// are plain text; the information line only shows.
void TestImageViewer::accessibleNames()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2)));
    QList<QWidget *> named { m_window->viewer, m_window->editPixInfo, m_window->loupes,
        m_window->fitPanel, m_window->statusLine };
    for (QWidget *loupe : m_window->loupes->findChildren<LoupeView *>())
        named << loupe;
    QCOMPARE(named.size(), 9);
    for (QWidget *widget : named) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(accessible);
        QVERIFY2(!accessible->text(QAccessible::Name).isEmpty(), widget->metaObject()->className());
    }
    for (QPushButton *button : m_window->findChildren<QPushButton *>()) {
        const QString description
            = QAccessible::queryAccessibleInterface(button)->text(QAccessible::Description);
        QVERIFY2(!description.isEmpty() && !description.contains(QLatin1Char('<')),
            qPrintable(description));
    }
    const QAccessible::State info
        = QAccessible::queryAccessibleInterface(m_window->editPixInfo)->state();
    QVERIFY(info.readOnly);
    QVERIFY(!info.focusable);
}

// [ and ] step the top's transparency from the specified half: 10 % steps
// to 90 %, and to opaque; named in the status line; B and D act on top of
// it, and the next top job keeps it.
void TestImageViewer::transparencySteps()
{
    QVERIFY(m_window->loadBaseJob(job("base.zorud")));
    QVERIFY(m_window->loadTopJob(job("top.zorud", 0, 0, 2)));
    ImageOverlap *v = m_window->viewer;
    const auto state
        = [&] { return m_window->statusLine->text().section(QLatin1Char('\n'), 1, 1); };
    QCOMPARE(v->top_image_item->opacity(), 0.5);
    QTest::keyClick(v, Qt::Key_BracketLeft);
    QVERIFY(std::abs(v->top_image_item->opacity() - 0.4) < 1e-9);
    QVERIFY2(state().contains(QLatin1String("top 60 % transparent")), qPrintable(state()));
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(v, Qt::Key_BracketLeft);
    QCOMPARE(v->transparency(), 90);
    QVERIFY2(
        m_window->statusLine->text().endsWith(QLatin1String("as transparent as it goes (90 %)")),
        qPrintable(m_window->statusLine->text()));
    for (int i = 0; i < 9; ++i)
        QTest::keyClick(v, Qt::Key_BracketRight);
    QCOMPARE(v->top_image_item->opacity(), 1.0);
    QVERIFY2(state().contains(QLatin1String("top opaque")), qPrintable(state()));
    QTest::keyClick(v, Qt::Key_BracketRight);
    QVERIFY(m_window->statusLine->text().endsWith(QLatin1String("The top is opaque already")));
    QTest::keyClick(v, Qt::Key_BracketLeft);
    QTest::keyClick(v, Qt::Key_BracketLeft); // 20 %
    QCOMPARE(v->transparency(), 20);
    QVERIFY2(std::abs(v->top_image_item->opacity() - 0.8) < 1e-9,
        qPrintable(QString::number(v->top_image_item->opacity())));
    // D: the difference look, opaque; D again: the transparency as it was.
    QTest::keyClick(v, Qt::Key_D);
    QCOMPARE(v->top_image_item->opacity(), 1.0);
    QVERIFY(state().contains(QLatin1String("difference look")));
    QTest::keyClick(v, Qt::Key_D);
    QVERIFY(std::abs(v->top_image_item->opacity() - 0.8) < 1e-9);
    // B hides it and gives it back as it was.
    QTest::keyPress(v, Qt::Key_B);
    QVERIFY(!v->top_image_item->isVisible());
    QTest::keyRelease(v, Qt::Key_B);
    QTRY_VERIFY(v->top_image_item->isVisible());
    QVERIFY(std::abs(v->top_image_item->opacity() - 0.8) < 1e-9);
    // The next top job keeps it.
    QVERIFY(m_window->loadTopJob(job("top2.zorud", 0, 0, 2)));
    QVERIFY(std::abs(v->top_image_item->opacity() - 0.8) < 1e-9);
    QVERIFY2(state().contains(QLatin1String("top 20 % transparent")), qPrintable(state()));
}

// Move to: the status line's words typed back give the same placement, by
// offset and by start position, and the write gives the start position
// typed; one step of the history; nothing written.
void TestImageViewer::moveToTheStatusLinesWords()
{
    const QString base = job("base.zorud", 7.25, 12.5, 3, 300, 1000);
    const QString top = job("top.zorud", 0, 0, 2, 300, 400);
    QVERIFY(loadWithKeys(base, top));
    ImageOverlap *v = m_window->viewer;
    const QByteArray topBytes = TestSupport::fileBytes(top);
    // Where a drag left it, as the status line says it.
    v->top_image_item->setPos(40.9481, 574.8826);
    const QPointF placed = v->top_image_item->pos();
    const QString said = m_window->statusLine->text().section(QLatin1Char('\n'), 0, 0);
    const QRegularExpressionMatch words = QRegularExpression(
        QStringLiteral("^top ([\\d.]+) px right, ([\\d.]+) px up of the "
                       "base -> GroupAxis ([\\d.]+) mm, PrintAxis ([\\d.]+) mm$"))
                                              .match(said);
    QVERIFY2(words.hasMatch(), qPrintable(said));
    const auto typeIn = [&](bool byStart, const QString &a, const QString &b, bool accept) {
        QTimer::singleShot(0, this, [&, byStart, a, b, accept] {
            MoveToDialog *dialog = nullptr;
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *found = qobject_cast<MoveToDialog *>(widget); found && found->isVisible())
                    dialog = found;
            QVERIFY(dialog);
            (byStart ? dialog->byStart : dialog->byOffset)->setChecked(true);
            dialog->first->setText(a);
            dialog->second->setText(b);
            QVERIFY2(
                dialog->result->text().contains(said.mid(4)), qPrintable(dialog->result->text()));
            if (accept)
                dialog->accept();
            else
                dialog->reject();
        });
        // Ctrl+M the first time; the offscreen platform does not always give
        // the window the keys back after a dialog, so the slot after that.
        if (QApplication::activeWindow() == m_window)
            QTest::keyClick(v, Qt::Key_M, Qt::ControlModifier);
        else
            m_window->moveTo();
    };
    // Cancelled: it stays.
    v->top_image_item->setPos(0, 0);
    typeIn(false, words.captured(1), words.captured(2), false);
    QCOMPARE(v->top_image_item->pos(), QPointF(0, 0));
    // By the offset, a comma for the point too.
    typeIn(false, words.captured(1), QString(words.captured(2)).replace('.', ','), true);
    QCOMPARE(v->top_image_item->pos(), placed);
    QVERIFY2(
        m_window->statusLine->text().section(QLatin1Char('\n'), 0, 0) == said, qPrintable(said));
    // One step: undone, it is back at (0, 0).
    m_window->undoPlacement();
    QCOMPARE(v->top_image_item->pos(), QPointF(0, 0));
    // By the start position.
    typeIn(true, words.captured(3), words.captured(4), true);
    QCOMPARE(v->top_image_item->pos(), placed);
    QCOMPARE(TestSupport::fileBytes(top), topBytes);
    // The write gives the start position typed.
    m_window->update();
    QCOMPARE(m_reports.size(), 1);
    const Json written = infoOf(top);
    QCOMPARE(UnitText::mm(written["PositionInMM"]["GroupAxis"].get<double>()), words.captured(3));
    QCOMPARE(UnitText::mm(written["PositionInMM"]["PrintAxis"].get<double>()), words.captured(4));
}

// Align by points on a pair whose layers share nothing but their
// fiducials: two clicks, each a little off a fiducial's centre, register it
// to a fraction of a pixel; Enter keeps it as one step, Esc puts it back, a
// third pair finishes by itself; nothing is written.
void TestImageViewer::alignByPoints()
{
    const QString base = m_dir->filePath(QStringLiteral("base.zorud"));
    const QString top = m_dir->filePath(QStringLiteral("top.zorud"));
    JobGenerator::Options options;
    options.width = 600;
    options.height = 400;
    options.unlike = true;
    const QPointF offset(7.5, -4.25);
    JobGenerator::writePair(base, top, options, offset);
    QVERIFY(loadWithKeys(base, top));
    ImageOverlap *v = m_window->viewer;
    const QByteArray topBytes = TestSupport::fileBytes(top);
    const QByteArray baseBytes = TestSupport::fileBytes(base);
    // The generator's fiducials: near three corners, on the base as drawn,
    // on the top moved by -offset.
    const double unit = 400 / 60.0;
    const QPointF fiducials[3]
        = { { unit * 4, unit * 4 }, { 600 - unit * 4, unit * 4 }, { unit * 4, 400 - unit * 4 } };
    const auto said = [&] { return m_window->statusLine->text(); };
    const auto marks = [&] {
        int n = 0;
        for (QGraphicsItem *item : v->scene()->items())
            n += item->type() == PointMarkItem::Type;
        return n;
    };
    // A click near a scene point, a few image pixels off it.
    const auto click = [&](const QPointF &scene) {
        QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier,
            v->mapFromScene(scene + QPointF(2.6, -1.8)));
    };
    const auto pair = [&](int i) {
        click(v->top_image_item->pos() + fiducials[i] - offset);
        QVERIFY2(said().contains(QLatin1String(": centre of a feature of")), qPrintable(said()));
        click(fiducials[i]);
        // The third finishes.
        if (i < 2)
            QVERIFY2(said().contains(QStringLiteral("Pair %1: the top moved").arg(i + 1)),
                qPrintable(said()));
    };

    QTest::keyClick(v, Qt::Key_P);
    QVERIFY2(said().contains(QLatin1String("Align by points: click a feature on the top")),
        qPrintable(said()));
    QVERIFY(v->isPicking());
    // Clicking on black is taken as it is, and said.
    const QPointF black = [&] {
        const QImage image = v->pixmap.toImage().convertToFormat(QImage::Format_RGB32);
        for (int y = 150; y < 350; ++y)
            for (int x = 150; x < 450; ++x) {
                bool clear = true;
                for (int dy = -6; dy <= 6 && clear; ++dy)
                    for (int dx = -6; dx <= 6 && clear; ++dx)
                        clear = (image.pixel(x + dx, y + dy) & 0xFFFFFF) == 0;
                if (clear)
                    return QPointF(x + 0.5, y + 0.5);
            }
        return QPointF();
    }();
    QVERIFY(!black.isNull());
    click(black - QPointF(2.6, -1.8));
    QVERIFY2(said().contains(QLatin1String("no feature under the pointer, taken as clicked")),
        qPrintable(said()));
    // Esc: nothing moved, no marks.
    QTest::keyClick(v, Qt::Key_Escape);
    QCOMPARE(v->top_image_item->pos(), QPointF(0, 0));
    QCOMPARE(marks(), 0);
    QVERIFY(!v->isPicking());

    // One pair, kept with Enter: the top where the fiducials coincide.
    QTest::keyClick(v, Qt::Key_P);
    pair(0);
    QCOMPARE(marks(), 2);
    QVERIFY2(QLineF(v->top_image_item->pos(), offset).length() < 0.1,
        qPrintable(QStringLiteral("%1, %2")
                       .arg(v->top_image_item->pos().x())
                       .arg(v->top_image_item->pos().y())));
    QTest::keyClick(v, Qt::Key_Return);
    QVERIFY(!v->isPicking());
    QVERIFY2(said().contains(QLatin1String("Aligned by 1 point pair")), qPrintable(said()));
    const QPointF aligned = v->top_image_item->pos();
    // One step: undone, the top is back at (0, 0); redone, aligned again.
    m_window->undoPlacement();
    QCOMPARE(v->top_image_item->pos(), QPointF(0, 0));
    m_window->redoPlacement();
    QCOMPARE(v->top_image_item->pos(), aligned);
    // The marks on the top follow it.
    v->nudgeTop(5, 0);
    bool followed = false;
    for (QGraphicsItem *item : v->scene()->items())
        if (item->type() == PointMarkItem::Type
            && static_cast<PointMarkItem *>(item)->label() == QLatin1String("top 1"))
            followed = QLineF(item->pos(), aligned + QPointF(5, 0) + fiducials[0] - offset).length()
                < 0.2;
    QVERIFY(followed);
    m_window->undoPlacement();

    // A new start clears the last one's marks; Esc before any pair leaves
    // the top where it is.
    QTest::keyClick(v, Qt::Key_P);
    QCOMPARE(marks(), 0);
    QTest::keyClick(v, Qt::Key_Escape);
    QCOMPARE(v->top_image_item->pos(), aligned);
    // A pair, then Esc: back where P found it.
    v->nudgeTop(-30, 20);
    const QPointF before = v->top_image_item->pos();
    QTest::keyClick(v, Qt::Key_P);
    pair(0);
    QVERIFY(QLineF(v->top_image_item->pos(), offset).length() < 0.1);
    QTest::keyClick(v, Qt::Key_Escape);
    QCOMPARE(v->top_image_item->pos(), before);
    QCOMPARE(marks(), 0);

    // Three pairs: finished by itself, with the rotation and scale they
    // imply (none here).
    QTest::keyClick(v, Qt::Key_P);
    for (int i = 0; i < 3; ++i)
        pair(i);
    QVERIFY(!v->isPicking());
    QVERIFY2(said().contains(QLatin1String("Aligned by 3 point pairs")), qPrintable(said()));
    QVERIFY2(said().contains(QLatin1String("; rotated ")), qPrintable(said()));
    QVERIFY2(!said().contains(QLatin1String("cannot fix")), qPrintable(said()));
    QVERIFY(QLineF(v->top_image_item->pos(), offset).length() < 0.1);
    QCOMPARE(marks(), 6);
    m_window->undoPlacement();
    QCOMPARE(v->top_image_item->pos(), before);
    // Esc now clears the marks.
    QTest::keyClick(v, Qt::Key_Escape);
    QCOMPARE(marks(), 0);
    QCOMPARE(TestSupport::fileBytes(top), topBytes);
    QCOMPARE(TestSupport::fileBytes(base), baseBytes);
}

// "korvath register" writes what Update SP in the window writes for the same
// pair and placement, byte for byte but for the time each save stamps on the
// info document's entry.
void TestImageViewer::registerWritesWhatTheWindowWrites()
{
    const auto run = [&](const QStringList &args) {
        QProcess process;
        process.setWorkingDirectory(m_dir->path());
        process.start(QStringLiteral(KORVATH_BINARY), args);
        QVERIFY(process.waitForFinished(120000));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    };
    run({ QStringLiteral("demo"), QStringLiteral("window") });
    run({ QStringLiteral("demo"), QStringLiteral("command") });
    const QString base = m_dir->filePath(QStringLiteral("window/base.zorud"));
    const QString top = m_dir->filePath(QStringLiteral("window/top.zorud"));
    QVERIFY(m_window->loadBaseJob(base));
    QVERIFY(m_window->loadTopJob(top));
    // The demo's moves: 40 px right, 25 px up.
    m_window->viewer->top_image_item->setPos(40, -25);
    m_window->update();
    QCOMPARE(m_reports.size(), 1);
    run({ QStringLiteral("register"), QStringLiteral("command/base.zorud"),
        QStringLiteral("command/top.zorud"), QStringLiteral("--at"), QStringLiteral("40,25") });
    using TestSupport::withoutTimes;
    for (const char *job : { "top.zorud", "base.zorud" }) {
        const QByteArray window
            = withoutTimes(m_dir->filePath(QStringLiteral("window/%1").arg(QLatin1String(job))));
        const QByteArray command
            = withoutTimes(m_dir->filePath(QStringLiteral("command/%1").arg(QLatin1String(job))));
        QVERIFY(window.size() > 1000);
        QVERIFY2(window == command, job);
    }
}

// Unlike the geometry tests, this needs a full QApplication, since it shows widgets and sends them
// mouse and key events.
QTEST_MAIN(TestImageViewer)
#include "tst_imageviewer.moc"
