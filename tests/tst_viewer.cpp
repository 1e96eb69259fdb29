// The image view: construction, fitting and scaling, wheel zoom, pointer
// signals, drag modes, and the grid, tray and drop overlays in the scene.
#include "dropgroupitemgroup.h"
#include "dropoutlineitem.h"
#include "photoitem.h"
#include "pixelgridgroup.h"
#include "rulerlineitem.h"
#include "trayrectitem.h"
#include "viewer.h"

#include <QGraphicsEllipseItem>
#include <QGraphicsItemGroup>
#include <QGraphicsLineItem>
#include <QGraphicsPixmapItem>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionGraphicsItem>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

namespace {

// A new QPixmap holds undefined pixels until it is filled, so every test image gets one known
// colour.
QPixmap pixmapOf(int w, int h, QColor colour = Qt::black)
{
    QPixmap p(w, h);
    p.fill(colour);
    return p;
}

// The height of the mapped unit square is the vertical scale. It is measured apart from
// getScaleFactor() because a fitted or reset view stretches the image vertically by 36 / 35.25 =
// 1.0212765957446808.
double verticalScale(const QGraphicsView &view)
{
    return view.transform().mapRect(QRectF(0, 0, 1, 1)).height();
}

// Sends one wheel event straight to the viewport; the handler has run by the time this returns. A
// negative x in pos, the default, means the viewport's centre. Deltas are angles, 120 for one
// notch of a common wheel.
void sendWheel(QWidget *viewport, int deltaY, int deltaX = 0, QPoint pos = QPoint(-1, -1))
{
    if (pos.x() < 0)
        pos = viewport->rect().center();
    QWheelEvent event(pos, viewport->mapToGlobal(pos), QPoint(), QPoint(deltaX, deltaY),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &event);
}

// Scene items include the children of groups, so markers inside a drop group are counted one by
// one.
int countType(QGraphicsScene *scene, int type)
{
    int n = 0;
    const auto items = scene->items();
    for (auto *item : items)
        n += item->type() == type;
    return n;
}

} // namespace

class TestViewer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void construction();
    void photoStates();
    void replacedPhotoLetGo();
    void photoDrawnInStripes_data();
    void photoDrawnInStripes();
    void fitEmptyChangesNothing();
    void fit_data();
    void fit();
    void zeroViewport();
    void fitFromAnyZoom_data();
    void fitFromAnyZoom();
    void samePhotoSizeRepaintsThePhotoOnly();
    void photoDrawnAhead_data();
    void photoDrawnAhead();
    void scaleSceneKeepsPointUnderMouse();
    void wheelLimits_data();
    void wheelLimits();
    void wheelSignalComesFirst();
    void wheelKeepsPointUnderPointer_data();
    void wheelKeepsPointUnderPointer();
    void wheelOnEmptyView();
    void pointerSignals();
    void dragModes();
    void grid();
    void gridVisibility_data();
    void gridVisibility();
    void gridDrawing_data();
    void gridDrawing();
    void gridDrawnThroughCache();
    void background();
    void tray();
    void dropMarkers();
    void drawDrop();

private:
    // Owned by the test: created in init(), deleted in cleanup(), since the view has no parent to
    // do it.
    Viewer *m_view = nullptr;
};

// The view must be exposed before a test starts, because many tests depend on the real viewport
// size, on repaints and on mouse events reaching the window.
void TestViewer::init()
{
    m_view = new Viewer(nullptr);
    m_view->resize(800, 600);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view));
}

// Runs after a failed test too, so a view is not left on screen for the next one.
void TestViewer::cleanup()
{
    delete m_view;
    m_view = nullptr;
}

void TestViewer::construction()
{
    Viewer &v = *m_view;
    QCOMPARE(v._zoomMax, 30.0);
    QCOMPARE(v._zoomMin, 0.05);
    QCOMPARE(v.ResolutionInUM_PrintAxis, 36.0);
    QCOMPARE(v.ResolutionInUM_GroupAxis, 35.25);
    QVERIFY(!v.hasPhoto());
    QCOMPARE(v.scene(), v._scene);
    QCOMPARE(v._scene->parent(), &v);
    QCOMPARE(v.transformationAnchor(), QGraphicsView::AnchorUnderMouse);
    QCOMPARE(v.resizeAnchor(), QGraphicsView::AnchorUnderMouse);
    QCOMPARE(v.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(v.horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(v.backgroundBrush().color(), QColor(30, 30, 30, 255));
    QCOMPARE(v.backgroundBrush().style(), Qt::SolidPattern);
    QCOMPARE(v.frameShape(), QFrame::NoFrame);
    QCOMPARE(v.dragMode(), QGraphicsView::ScrollHandDrag);
    QVERIFY(v.viewport()->hasMouseTracking());
    // Stacking: grid, photo, ruler, tray in this order; ruler on top, tray below.
    const QList<QGraphicsItem *> items = v._scene->items(Qt::AscendingOrder);
    // Ascending order puts the lowest item first. The z-values, -1 and 100, fix the two ends of
    // the stack; the grid and the photo between them are told apart by their own stacking order.
    QCOMPARE(items.size(), 4);
    QCOMPARE(items[0], static_cast<QGraphicsItem *>(v._tray));
    QCOMPARE(items[1], static_cast<QGraphicsItem *>(v._groupGrid));
    QCOMPARE(items[2], static_cast<QGraphicsItem *>(v._photo));
    QCOMPARE(items[3], static_cast<QGraphicsItem *>(v._RulerLine));
    QCOMPARE(v._RulerLine->zValue(), 100.0);
    QCOMPARE(v._tray->zValue(), -1.0);
    // The qualified call reads the pen kept by the base class, even if the derived class declares
    // a member of the same name.
    const QPen pen = v._RulerLine->QGraphicsLineItem::pen();
    QCOMPARE(pen.widthF(), 3.0);
    QCOMPARE(pen.color(), QColor(255, 0, 255, 255)); // in no job image
    QVERIFY(pen.isCosmetic());
    QCOMPARE(pen.capStyle(), Qt::RoundCap);
    QCOMPARE(pen.joinStyle(), Qt::RoundJoin);
}

// A null pixmap and a call without an argument both mean "no photo", and hasPhoto() must follow
// each change in either direction.
void TestViewer::photoStates()
{
    QVERIFY(!m_view->hasPhoto());
    m_view->setPhoto(pixmapOf(10, 10));
    QVERIFY(m_view->hasPhoto());
    m_view->setPhoto(QPixmap());
    QVERIFY(!m_view->hasPhoto());
    QCOMPARE(m_view->dragMode(), QGraphicsView::NoDrag);
    m_view->setPhoto(pixmapOf(10, 10));
    m_view->setPhoto();
    QVERIFY(!m_view->hasPhoto());
}

// A replaced photo's pixels are let go of on another thread, and let go
// of for good: only the test's own image is left holding them.
void TestViewer::replacedPhotoLetGo()
{
    QPixmap photo = pixmapOf(64, 48);
    QImage pixels = photo.toImage();
    if (pixels.isDetached())
        QSKIP("this platform's pixmaps do not share their pixels with images");
    m_view->setNewPhoto(photo);
    photo = QPixmap();
    QVERIFY(!pixels.isDetached());
    m_view->setNewPhoto(pixmapOf(10, 10));
    m_view->waitForReleases();
    QVERIFY(pixels.isDetached());
    QCOMPARE(m_view->_photo->pixmap().width(), 10);
}

void TestViewer::photoDrawnInStripes_data()
{
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<QRect>("clip"); // empty: none
    const double fit = 0.193; // a half-sized tray's
    QTest::newRow("fitted") << QTransform(fit, 0, 0, fit * 1.02, 12.5, 3.25) << QRect();
    QTest::newRow("fitted, part exposed")
        << QTransform(fit, 0, 0, fit, 12.5, 3.25) << QRect(37, 81, 300, 290);
    QTest::newRow("half, past the edges")
        << QTransform(0.5, 0, 0, 0.5, -100.25, -37.75) << QRect();
    QTest::newRow("zoom 3, a part") << QTransform(3, 0, 0, 3, -1234.4, -876.6) << QRect();
    QTest::newRow("uneven scales") << QTransform(1.7, 0, 0, 1.3, 5.5, -20) << QRect(0, 7, 640, 501);
    // Right and bottom edges a quarter and a third into a pixel: the
    // pixel is the background's.
    QTest::newRow("edges within pixels") << QTransform(0.2, 0, 0, 0.2, 0.25, 0.1) << QRect();
    QTest::newRow("antialiased") << QTransform(fit, 0, 0, fit, 12.5, 3.25) << QRect();
    QTest::newRow("mirrored: one painter") << QTransform(-0.2, 0, 0, 0.2, 600, 0) << QRect();
}

// The photo drawn on several threads is the one painter's drawing, pixel
// for pixel: every source pixel has its own colour, so a stripe that sampled
// one pixel off would show.
void TestViewer::photoDrawnInStripes()
{
    QFETCH(QTransform, transform);
    QFETCH(QRect, clip);
    QImage source(2837, 2778, QImage::Format_RGB32);
    for (int y = 0; y < source.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(source.scanLine(y));
        for (int x = 0; x < source.width(); ++x)
            row[x] = qRgb(x & 255, y & 255, (x >> 8) | (y >> 8) << 4);
    }
    const QPixmap pixmap = QPixmap::fromImage(source);
    PhotoItem striped;
    striped.setPixmap(pixmap);
    striped.setOffset(3, -2);
    QGraphicsPixmapItem plain(pixmap);
    plain.setOffset(3, -2);
    const auto drawn = [&](QGraphicsItem &item) {
        QImage target(640, 560, QImage::Format_ARGB32_Premultiplied);
        target.fill(Qt::transparent);
        QPainter painter(&target);
        painter.setRenderHint(
            QPainter::Antialiasing, QByteArray(QTest::currentDataTag()) == "antialiased");
        painter.setTransform(transform);
        if (!clip.isEmpty())
            painter.setClipRect(transform.inverted().mapRect(QRectF(clip)));
        QStyleOptionGraphicsItem option;
        option.exposedRect = item.boundingRect();
        item.paint(&painter, &option, nullptr);
        return target;
    };
    const QImage expected = drawn(plain);
    QCOMPARE(drawn(striped), expected);
    // Drawn again into the same kept buffers.
    QCOMPARE(drawn(striped), expected);
}

void TestViewer::fitEmptyChangesNothing()
{
    // Unequal factors make a reset or an even fit show up in the comparison below.
    m_view->scale(2, 3);
    const QTransform before = m_view->transform();
    const QRectF rect = m_view->sceneRect();
    m_view->fitInView();
    QCOMPARE(m_view->transform(), before);
    QCOMPARE(m_view->sceneRect(), rect);
}

void TestViewer::fit_data()
{
    QTest::addColumn<QSize>("image");
    QTest::addColumn<double>("factor");
    // The width decides: 800 / 1000 = 0.8, while the height alone would allow 600 / (500 *
    // 1.0213), about 1.17.
    QTest::newRow("1000 x 500") << QSize(1000, 500) << 0.8;
    // The height decides: 600 / 10.213 is about 58.7, well over _zoomMax of 30. Fitting is
    // therefore not bound by the limit.
    QTest::newRow("10 x 10, beyond the zoom limit")
        << QSize(10, 10) << 600 / (10 * 1.0212765957446808);
}

void TestViewer::fit()
{
    QFETCH(QSize, image);
    QFETCH(double, factor);
    // The expected factors hold for exactly this viewport; a frame or a scroll bar would shift
    // them.
    QCOMPARE(m_view->viewport()->size(), QSize(800, 600));
    // A zoom left over from before must not enter the result: the fit sets the scale, it does not
    // multiply it.
    m_view->scale(7, 7);
    m_view->setNewPhoto(pixmapOf(image.width(), image.height()));
    QCOMPARE(m_view->sceneRect(), QRectF(QPointF(0, 0), QSizeF(image)));
    QVERIFY(std::abs(m_view->getScaleFactor() - factor) < 1e-9);
    QVERIFY(std::abs(verticalScale(*m_view) - factor * 1.0212765957446808) < 1e-9);
}

void TestViewer::zeroViewport()
{
    m_view->resize(0, 0);
    const QTransform before = m_view->transform();
    m_view->setNewPhoto(pixmapOf(1000, 500));
    QCOMPARE(m_view->transform(), before);
    // Dividing by the empty viewport's size must not leave a zero or infinite scale, from which no
    // later zoom could recover.
    QVERIFY(std::isfinite(m_view->getScaleFactor()) && m_view->getScaleFactor() > 0);
    // Once the viewport has a size, the pending fit is made.
    m_view->resize(800, 600);
    // (The scroll bars that the unfitted image needed may still take their
    // share of the viewport at that moment.)
    QTRY_VERIFY(m_view->getScaleFactor() > 0.77 && m_view->getScaleFactor() <= 0.8);
}

void TestViewer::fitFromAnyZoom_data()
{
    QTest::addColumn<double>("sx");
    QTest::addColumn<double>("sy");
    QTest::newRow("zoomed in") << 17.0 << 17.0;
    QTest::newRow("zoomed out, stretched") << 0.03 << 0.5;
    QTest::newRow("degenerate") << 0.0 << 0.0;
}

// A fit is the same transform, to the last bit, from whatever zoom: a view
// fitted again shows the image on the very same pixels.
void TestViewer::fitFromAnyZoom()
{
    QFETCH(double, sx);
    QFETCH(double, sy);
    m_view->setNewPhoto(pixmapOf(1000, 500));
    const QTransform fitted = m_view->transform();
    QCOMPARE(fitted, QTransform::fromScale(0.8, 0.8 * 1.0212765957446808));
    m_view->scale(sx, sy);
    m_view->fitInView();
    QCOMPARE(m_view->transform(), fitted);
}

namespace {

// The regions a widget is asked to repaint.
class PaintRegions : public QObject
{
public:
    QRegion region;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            region += static_cast<QPaintEvent *>(event)->region();
        return false;
    }
};

} // namespace

// A new photo of the size shown in a fitted view leaves the fit as it is:
// the view repaints the photo, not the background around it.
void TestViewer::samePhotoSizeRepaintsThePhotoOnly()
{
    m_view->setNewPhoto(pixmapOf(1000, 500));
    QApplication::processEvents();
    const QTransform fitted = m_view->transform();
    PaintRegions paints;
    m_view->viewport()->installEventFilter(&paints);
    m_view->setNewPhoto(pixmapOf(1000, 500, Qt::white));
    QApplication::processEvents();
    QCOMPARE(m_view->transform(), fitted);
    const QRect photo = m_view->mapFromScene(QRectF(0, 0, 1000, 500)).boundingRect();
    QVERIFY(!paints.region.isEmpty());
    QVERIFY2(photo.adjusted(-3, -3, 3, 3).contains(paints.region.boundingRect()),
        qPrintable(QStringLiteral("repainted %1 %2 %3 x %4")
                       .arg(paints.region.boundingRect().x())
                       .arg(paints.region.boundingRect().y())
                       .arg(paints.region.boundingRect().width())
                       .arg(paints.region.boundingRect().height())));
    QCOMPARE(m_view->viewport()->grab().toImage().pixel(photo.center()), qRgb(255, 255, 255));
}

void TestViewer::photoDrawnAhead_data()
{
    QTest::addColumn<QSize>("drawn"); // the image drawn ahead
    QTest::addColumn<bool>("same"); // whether it is the one then shown
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<bool>("resized"); // the view, between the two
    QTest::newRow("the image shown") << QSize(2837, 2778) << true << QSize(2837, 2778) << false;
    QTest::newRow("another of its size")
        << QSize(2837, 2778) << false << QSize(2837, 2778) << false;
    QTest::newRow("another size") << QSize(2837, 2000) << false << QSize(2837, 2778) << false;
    QTest::newRow("the view resized") << QSize(2837, 2778) << true << QSize(2837, 2778) << true;
}

// A view drawn ahead of a new photo is shown only where it is that photo's
// in the view as it came out; the view shows what it would have drawn itself
// in every case, pixel for pixel.
void TestViewer::photoDrawnAhead()
{
    QFETCH(QSize, drawn);
    QFETCH(bool, same);
    QFETCH(QSize, shown);
    QFETCH(bool, resized);
    const auto pattern = [](QSize size, int seed) {
        QImage image(size, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                row[x] = qRgb((x + seed) & 255, y & 255, (x >> 8) | (y >> 8) << 4);
        }
        return image;
    };
    m_view->setNewPhoto(QPixmap::fromImage(pattern(QSize(2837, 2778), 7)));
    QApplication::processEvents();
    const PhotoItem::Outlook outlook = m_view->nextPhotoOutlook();
    QVERIFY(!outlook.visible.isEmpty());
    QImage ahead = pattern(drawn, 1);
    m_view->drawAhead(outlook, ahead);
    if (resized)
        m_view->resize(700, 600);
    // A raster pixmap made of the image keeps its pixels; another image
    // of the same size may come to lie where an unused one lay.
    const QPixmap photo
        = QPixmap::fromImage(same ? std::move(ahead) : (ahead = QImage(), pattern(shown, 2)));
    m_view->setNewPhoto(photo);
    const QImage got = m_view->viewport()->grab().toImage();

    Viewer plain(nullptr);
    plain.resize(m_view->size());
    plain.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plain));
    plain.setNewPhoto(photo);
    QCOMPARE(got, plain.viewport()->grab().toImage());
}

void TestViewer::scaleSceneKeepsPointUnderMouse()
{
    // The photo is far larger than the viewport at scale 1 and at 2, so the scroll bars have room
    // to keep the point in place.
    m_view->setNewPhoto(pixmapOf(4000, 3000));
    m_view->resetTransform();
    const QPoint pointer(300, 200);
    // The view anchors its zoom at the last mouse position it was told of, so the move has to come
    // before scaleScene().
    QTest::mouseMove(m_view->viewport(), pointer);
    const QPointF before = m_view->mapToScene(pointer);
    m_view->scaleScene(2);
    QCOMPARE(m_view->getScaleFactor(), 2.0);
    // Scroll bars move in whole pixels, so the point may shift by a fraction of one.
    QVERIFY(QLineF(m_view->mapToScene(pointer), before).length() < 1.0);
}

void TestViewer::wheelLimits_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<int>("delta");
    QTest::addColumn<double>("afterOne");
    QTest::addColumn<double>("afterTwo");
    // The limit is tested before a step, not after it: at exactly 30 one more step is taken, to 30
    // * 1.25 = 37.5, and the next is refused.
    QTest::newRow("in at exactly 30") << 30.0 << 120 << 37.5 << 37.5;
    // The same at the lower end: 0.05 * 0.8 = 0.04, and then it stays.
    QTest::newRow("out at exactly 0.05") << 0.05 << -120 << 0.04 << 0.04;
    // Ten notches in one event still count as one factor of 1.25; two events give 1.25 * 1.25 =
    // 1.5625.
    QTest::newRow("one step whatever its size") << 1.0 << 1200 << 1.25 << 1.5625;
    // A vertical delta of 0 makes wheelLimits() send 120 sideways instead. Only a positive
    // vertical delta zooms in, so this goes out by 0.8 each time.
    QTest::newRow("horizontal wheel zooms out") << 1.0 << 0 << 0.8 << 0.64;
}

void TestViewer::wheelLimits()
{
    QFETCH(double, start);
    QFETCH(int, delta);
    QFETCH(double, afterOne);
    QFETCH(double, afterTwo);
    m_view->setNewPhoto(pixmapOf(100, 100));
    m_view->resetTransform();
    m_view->scale(start, start);
    sendWheel(m_view->viewport(), delta, delta == 0 ? 120 : 0);
    QVERIFY(std::abs(m_view->getScaleFactor() - afterOne) < 1e-9);
    sendWheel(m_view->viewport(), delta, delta == 0 ? 120 : 0);
    QVERIFY(std::abs(m_view->getScaleFactor() - afterTwo) < 1e-9);
}

void TestViewer::wheelKeepsPointUnderPointer_data()
{
    QTest::addColumn<QSize>("image");
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QList<int>>("steps"); // wheel deltas, from the fitted view
    // The fitted photo is about 600 pixels high; one step in makes it about 750, more than the
    // viewport, so a vertical scroll bar can appear during the very first step.
    QTest::newRow("first step in from fit, off centre")
        << QSize(5674, 5556) << QPoint(90, 70) << QList<int> { 120 };
    QTest::newRow("steps in near a corner, then out") << QSize(5674,
        5556) << QPoint(760, 560) << QList<int> { 120, 120, 120, 120, 120, 120, -120, -120, -120 };
    // Fitted at 0.4 the photo is about 245 pixels high and centred, so the pointer at y = 40 lies
    // above it. Points outside the photo have to stay in place as well.
    QTest::newRow("out from fit, beside the image")
        << QSize(2000, 600) << QPoint(30, 40) << QList<int> { -120, -120, 120 };
    // From 0.2, three steps lead to about 0.39: wider than the viewport but only some 200 pixels
    // high, so just one direction needs scrolling.
    QTest::newRow("a wide image, in at its left edge")
        << QSize(4000, 500) << QPoint(5, 300) << QList<int> { 120, 120, 120 };
}

// Every wheel step keeps the image point under the pointer in place, the
// first from a fitted view too, whether or not scroll bars come.
void TestViewer::wheelKeepsPointUnderPointer()
{
    QFETCH(QSize, image);
    QFETCH(QPoint, pointer);
    QFETCH(QList<int>, steps);
    m_view->setNewPhoto(pixmapOf(image.width(), image.height()));
    // Lets the layout settle after the fit, so that the first step is measured from a view at
    // rest.
    QApplication::processEvents();
    for (const int delta : steps) {
        // viewportTransform() includes the scroll position, and its inverse gives the scene point
        // with its fraction. The point is taken anew before each step, so small rounding errors do
        // not add up over the steps.
        const QPointF under = m_view->viewportTransform().inverted().map(QPointF(pointer));
        sendWheel(m_view->viewport(), delta, 0, pointer);
        QApplication::processEvents(); // scroll bars shown or hidden
        QApplication::processEvents();
        const QPointF now = m_view->viewportTransform().map(under);
        // One pixel of tolerance is enough for scroll positions, which are whole numbers.
        QVERIFY2(QLineF(now, QPointF(pointer)).length() <= 1.0,
            qPrintable(QStringLiteral("at zoom %1 the point is at %2, %3 instead of %4, %5")
                           .arg(m_view->getScaleFactor())
                           .arg(now.x())
                           .arg(now.y())
                           .arg(pointer.x())
                           .arg(pointer.y())));
    }
}

void TestViewer::wheelSignalComesFirst()
{
    m_view->setNewPhoto(pixmapOf(100, 100));
    const double before = m_view->getScaleFactor();
    // -1 is no possible scale, so it would show that the signal never came.
    double seen = -1;
    // The lambda runs inside the wheel handler and reads the scale at that moment. It holds
    // references to locals, which is fine because no wheel event follows this function and
    // cleanup() deletes the view.
    connect(m_view, &Viewer::wheel, this, [&] { seen = m_view->getScaleFactor(); });
    sendWheel(m_view->viewport(), 120);
    QCOMPARE(seen, before);
    QVERIFY(m_view->getScaleFactor() > before);
}

// Without a photo the signal is still sent, but the view does not zoom.
void TestViewer::wheelOnEmptyView()
{
    QSignalSpy wheel(m_view, &Viewer::wheel);
    const QTransform before = m_view->transform();
    sendWheel(m_view->viewport(), 120);
    QCOMPARE(wheel.count(), 1);
    QCOMPARE(m_view->transform(), before);
}

void TestViewer::pointerSignals()
{
    m_view->setNewPhoto(pixmapOf(100, 100));
    m_view->resetTransform(); // scale 1: scene (0, 0) at viewport (350, 250)
    m_view->centerOn(50, 50);
    const QPoint origin = m_view->mapFromScene(QPointF(0, 0));
    // At scale 1 an offset in the viewport equals an offset in the scene. The positions used below
    // depend on this, so it is checked first.
    QCOMPARE(m_view->mapToScene(origin + QPoint(11, 3)), QPointF(11, 3));
    QSignalSpy press(m_view, &Viewer::mousePress);
    QSignalSpy move(m_view, &Viewer::mouseMove);
    QSignalSpy release(m_view, &Viewer::mouseRelease);
    QSignalSpy released(m_view, &Viewer::buttonReleased);
    QWidget *vp = m_view->viewport();

    // On a pixel border: the pixel to its right and below.
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, origin + QPoint(11, 3));
    QCOMPARE(press.count(), 1);
    QCOMPARE(press.last().first().toPoint(), QPoint(11, 3));
    // The ruler starts at the pixel's centre: pixel 11 gives 11.5.
    QCOMPARE(m_view->_RulerLine->x_start, 11.5);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, origin + QPoint(11, 3));
    QCOMPARE(release.count(), 1);

    // The right button like the left one.
    QTest::mousePress(vp, Qt::RightButton, Qt::NoModifier, origin + QPoint(40, 60));
    QCOMPARE(press.last().first().toPoint(), QPoint(40, 60));
    QTest::mouseRelease(vp, Qt::RightButton, Qt::NoModifier, origin + QPoint(40, 60));

    // Moves without a button, every one.
    for (int i = 0; i < 3; ++i)
        QTest::mouseMove(vp, origin + QPoint(20 + i, 30));
    // The three moves go to x = 20, 21 and 22, so the last signal carries 22 and the ruler ends at
    // 22.5.
    QCOMPARE(move.count(), 3);
    QCOMPARE(move.last().first().toPoint(), QPoint(22, 30));
    QCOMPARE(m_view->_RulerLine->x_end, 22.5);

    // Beside the photo: nothing, and the ruler's start stays.
    const int presses = press.count();
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, origin + QPoint(-20, 10));
    QCOMPARE(press.count(), presses);
    // 40.5 comes from the right-button press at pixel 40, the last one that hit the photo.
    QCOMPARE(m_view->_RulerLine->x_start, 40.5);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, origin + QPoint(-20, 10));
    // Of the three releases so far only two were over the photo; mouseRelease leaves out the
    // third, buttonReleased counts it.
    QCOMPARE(release.count(), 2);
    QCOMPARE(released.count(), 3); // every release, over the photo or not

    // At a fractional scale the pixel is rounded down.
    m_view->resetTransform();
    m_view->scale(10, 10);
    m_view->centerOn(10, 3);
    // Rounding to the nearest pixel would turn 10.7 into 11, so this position tells the two ways
    // apart.
    const QPoint p = m_view->mapFromScene(QPointF(10.7, 3.2));
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, p);
    QCOMPARE(press.last().first().toPoint(), QPoint(10, 3));
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, p);
}

void TestViewer::dragModes()
{
    // Empty view in NoDrag: toggling leaves it there.
    m_view->setPhoto();
    QCOMPARE(m_view->dragMode(), QGraphicsView::NoDrag);
    m_view->toggleDragMode();
    QCOMPARE(m_view->dragMode(), QGraphicsView::NoDrag);
    m_view->setPhoto(pixmapOf(10, 10));
    // A photo set on an empty view brings back hand dragging, which toggleDragMode() then switches
    // off and on.
    QCOMPARE(m_view->dragMode(), QGraphicsView::ScrollHandDrag);
    m_view->toggleDragMode();
    QCOMPARE(m_view->dragMode(), QGraphicsView::NoDrag);
    m_view->toggleDragMode();
    QCOMPARE(m_view->dragMode(), QGraphicsView::ScrollHandDrag);
    // Measuring survives a new photo.
    m_view->setMeasuring(true);
    QCOMPARE(m_view->dragMode(), QGraphicsView::NoDrag);
    // Without measuring, a view holding a photo goes to hand dragging; here the mode has to
    // outlast the replacement.
    m_view->setNewPhoto(pixmapOf(20, 20));
    QCOMPARE(m_view->dragMode(), QGraphicsView::NoDrag);
    m_view->setMeasuring(false);
    QCOMPARE(m_view->dragMode(), QGraphicsView::ScrollHandDrag);
}

void TestViewer::grid()
{
    m_view->setNewPhoto(pixmapOf(25, 12));
    auto *grid = qgraphicsitem_cast<PixelGridGroup *>(m_view->_groupGrid);
    QVERIFY(grid);
    QVERIFY(!grid->isVisible());
    const auto lines = grid->lines();
    // One line more than there are pixels in each direction: 26 vertical and 13 horizontal for 25
    // x 12.
    QCOMPARE(lines.size(), std::size_t(39));
    int vertical = 0, horizontal = 0;
    for (const auto &gridLine : lines) {
        const QLineF l = gridLine.line;
        const bool isVertical = l.x1() == l.x2();
        const int index = static_cast<int>(isVertical ? l.x1() : l.y1());
        QCOMPARE(l, isVertical ? QLineF(index, 0, index, 12) : QLineF(0, index, 25, index));
        QCOMPARE(gridLine.major, index % 10 == 0);
        (isVertical ? vertical : horizontal)++;
    }
    QCOMPARE(vertical, 26);
    QCOMPARE(horizontal, 13);
    // Widths are in photo pixels and grow with the zoom, the pens not being cosmetic: at scale 10
    // they are 2 and 0.5 screen pixels.
    QCOMPARE(grid->pen1.widthF(), 0.2);
    QCOMPARE(grid->pen2.widthF(), 0.05);
    QCOMPARE(grid->pen1.color(), QColor(Qt::white));
    QVERIFY(!grid->pen1.isCosmetic() && !grid->pen2.isCosmetic());
    // Stacked above the photo.
    QVERIFY(m_view->_scene->items(Qt::AscendingOrder).indexOf(grid)
        > m_view->_scene->items(Qt::AscendingOrder).indexOf(m_view->_photo));

    // Drawn: at scale 10 a pixel boundary is white, a pixel's middle is not;
    // a tenth line is wider than the others.
    m_view->toggleGrid();
    m_view->resetTransform();
    m_view->scale(10, 10);
    m_view->centerOn(12.5, 6);
    // Grabbing paints the view at once, and the grid becomes visible in the course of painting,
    // which is why isVisible() is checked only afterwards.
    QImage shot = m_view->viewport()->grab().toImage();
    QVERIFY(grid->isVisible());
    // The brightest device pixel within one of the scene point's.
    const auto at = [&](double x, double y) {
        // The mapped point is rounded to a whole pixel, so a thin line may lie next to it;
        // searching the 3 x 3 block around it makes up for that.
        const QPoint p = m_view->mapFromScene(QPointF(x, y));
        int best = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                best = std::max(best, QColor(shot.pixel(p + QPoint(dx, dy))).lightness());
        return best;
    };
    QCOMPARE(at(5.5, 5.5), 0);
    QVERIFY(at(5.0, 5.5) > 100); // a narrow line, thinner than a screen pixel
    QVERIFY(at(5.5, 4.0) > 100);
    QVERIFY(at(10.05, 5.5) > 100); // inside the wide tenth line
    // A quarter of a photo pixel is 2.5 screen pixels here, so even the 3 x 3 block does not touch
    // the line.
    QCOMPARE(at(5.25, 5.5), 0); // beyond the narrow one

    // A new image replaces the whole grid.
    m_view->setNewPhoto(pixmapOf(3, 2));
    // One grid item means the old one has left the scene. The pointer fetched at the start may be
    // stale now, so the view is asked for the current item.
    QCOMPARE(countType(m_view->_scene, PixelGridGroup::Type), 1);
    QCOMPARE(
        qgraphicsitem_cast<PixelGridGroup *>(m_view->_groupGrid)->lines().size(), std::size_t(7));
    // No image: two zero-length lines at (0, 0).
    m_view->setPhoto();
    m_view->drawGrid();
    const auto empty = qgraphicsitem_cast<PixelGridGroup *>(m_view->_groupGrid)->lines();
    QCOMPARE(empty.size(), std::size_t(2));
    for (const auto &gridLine : empty)
        QCOMPARE(gridLine.line, QLineF(0, 0, 0, 0));
}

void TestViewer::gridDrawing_data()
{
    // The lit columns of one device row that no horizontal line crosses.
    // A line narrower than a device pixel shows as one pixel, the one its
    // position falls in; a wider one covers the pixels whose centres it
    // covers.
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("shift");
    QTest::addColumn<int>("row");
    QTest::addColumn<QVector<int>>("lit");
    // Twenty columns at scale 3 give boundaries at 0, 3, ... 60. Even a tenth line is only 0.2 * 3
    // = 0.6 pixels wide, so each shows as one pixel.
    QVector<int> everyThird;
    for (int c = 0; c <= 60; c += 3)
        everyThird << c;
    QTest::newRow("scale 3") << 3.0 << 0.0 << 1 << everyThird;
    QVector<int> shifted;
    // The fraction is cut off: 0 + 1.75 falls in pixel 1 and 3 + 1.75 = 4.75 in pixel 4.
    for (int c : everyThird)
        shifted << c + 1;
    QTest::newRow("scale 3, shifted 1.75") << 3.0 << 1.75 << 1 << shifted;
    QVector<int> wide { 0, 1, 2 };
    for (int x = 1; x < 20; ++x) {
        if (x == 10)
            wide << 297 << 298 << 299 << 300 << 301 << 302;
        else
            wide << 30 * x - 1 << 30 * x;
    }
    wide << 597 << 598 << 599 << 600 << 601 << 602;
    QTest::newRow("scale 30") << 30.0 << 0.0 << 10 << wide;
}

// Paints the item straight into an image, without a view, so the exact pixels depend on its own
// drawing code alone.
void TestViewer::gridDrawing()
{
    QFETCH(double, scale);
    QFETCH(double, shift);
    QFETCH(int, row);
    QFETCH(QVector<int>, lit);
    PixelGridGroup grid(20, 10);
    QImage image(640, 320, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    // The shift comes before the scale, so it counts in device pixels and is not multiplied.
    painter.translate(shift, 0);
    painter.scale(scale, scale);
    QStyleOptionGraphicsItem option;
    // A view normally fills in the exposed area; here the whole grid is named, so that no part may
    // be left out.
    option.exposedRect = grid.boundingRect();
    grid.paint(&painter, &option, nullptr);
    painter.end();
    QVector<int> found;
    for (int c = 0; c < image.width(); ++c)
        if (image.pixel(c, row) != qRgb(0, 0, 0)) {
            // A lit pixel must be pure white: a blended edge would be an error even in the right
            // column.
            QCOMPARE(image.pixel(c, row), qRgb(255, 255, 255));
            found << c;
        }
    QCOMPARE(found, lit);
}

void TestViewer::gridDrawnThroughCache()
{
    // In the view, at scale 3: the grid shows on every pixel boundary of the
    // photo, also after a zoom step and a pan redrew its cache.
    m_view->setNewPhoto(pixmapOf(200, 150));
    m_view->toggleGrid();
    for (int step = 0; step < 3; ++step) {
        m_view->resetTransform();
        // The scales are 3, 4 and 3 again, so lines cached at one scale and shown at another would
        // land beside the boundaries.
        m_view->scale(step == 1 ? 4 : 3, step == 1 ? 4 : 3);
        m_view->centerOn(100 + 5 * step, 75);
        const QImage frame = m_view->viewport()->grab().toImage();
        const QTransform t = m_view->viewportTransform();
        for (int x = 40; x <= 60; ++x) {
            // The small offset of 0.01 puts the sample just past the boundary, while y = 70.5
            // keeps it between two horizontal lines.
            const QPoint at = t.map(QPointF(x + 0.01, 70.5)).toPoint();
            QCOMPARE(QColor(frame.pixel(at)), QColor(Qt::white));
            const QPoint between = t.map(QPointF(x + 0.5, 70.5)).toPoint();
            QVERIFY(QColor(frame.pixel(between)) != QColor(Qt::white));
        }
    }
}

void TestViewer::background()
{
    // The viewport is not cleared before painting: the background must
    // cover whatever the photo does not, and nothing where it does.
    const QColor background(30, 30, 30);
    QImage frame = m_view->viewport()->grab().toImage();
    QCOMPARE(QColor(frame.pixel(0, 0)), background);
    QCOMPARE(QColor(frame.pixel(frame.width() - 1, frame.height() - 1)), background);
    m_view->setNewPhoto(pixmapOf(100, 20, Qt::red));
    frame = m_view->viewport()->grab().toImage();
    QCOMPARE(QColor(frame.pixel(0, 0)), background);
    QCOMPARE(QColor(frame.pixel(frame.width() / 2, frame.height() / 2)), QColor(Qt::red));
    m_view->resetTransform();
    m_view->scale(30, 30);
    m_view->centerOn(50, 10);
    frame = m_view->viewport()->grab().toImage();
    for (int y = 0; y < frame.height(); y += 7)
        for (int x = 0; x < frame.width(); x += 7)
            QCOMPARE(QColor(frame.pixel(x, y)), QColor(Qt::red));
    // Fitted, a large photo's edges fall between device pixels: each pixel is
    // the photo's where its middle lies inside it, the background's elsewhere.
    m_view->setNewPhoto(pixmapOf(1203, 977, Qt::red));
    frame = m_view->viewport()->grab().toImage();
    const QRectF photo = m_view->viewportTransform().mapRect(QRectF(0, 0, 1203, 977));
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const bool inside = photo.contains(QPointF(x + 0.5, y + 0.5));
            if (QColor(frame.pixel(x, y)) != (inside ? QColor(Qt::red) : background))
                QFAIL(qPrintable(QStringLiteral("pixel %1, %2").arg(x).arg(y)));
        }
}

void TestViewer::gridVisibility_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<bool>("wished");
    QTest::addColumn<bool>("visible");
    QTest::newRow("scale 1") << 1.0 << true << false;
    // The scale has to be above 2, so exactly 2 still hides the grid.
    QTest::newRow("scale exactly 2") << 2.0 << true << false;
    QTest::newRow("scale 2.5") << 2.5 << true << true;
    QTest::newRow("scale 2.5, not wished") << 2.5 << false << false;
}

void TestViewer::gridVisibility()
{
    QFETCH(double, scale);
    QFETCH(bool, wished);
    QFETCH(bool, visible);
    m_view->setNewPhoto(pixmapOf(50, 40));
    if (wished)
        m_view->toggleGrid();
    m_view->resetTransform();
    m_view->scale(scale, scale);
    // repaint() paints before it returns. update() would only queue the work, and the visibility,
    // settled while painting, would still be the old one.
    m_view->viewport()->repaint();
    QCOMPARE(m_view->_groupGrid->isVisible(), visible);
    // A fresh grid is hidden until the next repaint.
    m_view->drawGrid();
    QVERIFY(!m_view->_groupGrid->isVisible());
    m_view->viewport()->repaint();
    QCOMPARE(m_view->_groupGrid->isVisible(), visible);
    // Two toggles restore the wish.
    m_view->toggleGrid();
    // The toggle flips the stored wish, not the visibility, so it works the same at scales where
    // the grid stays hidden.
    m_view->toggleGrid();
    QCOMPARE(m_view->_showGrid, wished);
}

void TestViewer::tray()
{
    m_view->setNewPhoto(pixmapOf(5000, 4000));
    trayRectItem *tray = m_view->_tray;
    // The tray is 200000 along each axis in the units of the two resolutions: 5673.76 * 35.25 and
    // 5555.56 * 36. It is centred on the photo: 2500 - 5673.76 / 2 = -336.88.
    const QRectF r = tray->rect();
    QCOMPARE(r.x(), -336.87943262411363);
    QCOMPARE(r.y(), -777.7777777777778);
    QCOMPARE(r.width(), 5673.758865248227);
    QCOMPARE(r.height(), 5555.555555555556);
    QCOMPARE(tray->QGraphicsRectItem::pen().width(), 20);
    QCOMPARE(tray->QGraphicsRectItem::pen().color(), QColor(Qt::gray));
    QVERIFY(!tray->QGraphicsRectItem::pen().isCosmetic());
    QCOMPARE(tray->QGraphicsRectItem::brush().style(), Qt::NoBrush);
    QCOMPARE(tray->pos(), QPointF(0, 0));
    // On screen a square, after the fit.
    const QRectF onScreen = m_view->transform().mapRect(r);
    // The vertical stretch evens out the sides: 5555.56 * 1.0213 = 5673.76.
    QVERIFY(std::abs(onScreen.width() - onScreen.height()) < 0.01);
    // Another image: the same single item, moved.
    m_view->setNewPhoto(pixmapOf(100, 60));
    QCOMPARE(countType(m_view->_scene, trayRectItem::Type), 1);
    QCOMPARE(m_view->_tray->rect().center(), QPointF(50, 30));
}

void TestViewer::dropMarkers()
{
    m_view->resetDropItemGroup(); // nothing yet: nothing happens
    QVERIFY(!m_view->_dropGroup);
    auto *group = new DropGroupItemGroup;
    // From here the scene owns the group. It is also stored in the view by hand, as
    // resetDropItemGroup() finds it through that pointer.
    m_view->_scene->addItem(group);
    m_view->_dropGroup = group;
    // Drops are given as row, then column, while rectangles take x first: { 10, 20 } is centred at
    // (20, 10), and 20 - 1.1 = 18.9 is its left edge.
    group->drawCIDrops({ { 10, 20 }, { 0, 0 } });
    group->drawDIDrops({ { 10, 20 } });
    const auto markers = group->childItems();
    QCOMPARE(markers.size(), 3);
    auto *ci = qgraphicsitem_cast<QGraphicsEllipseItem *>(markers[0]);
    auto *origin = qgraphicsitem_cast<QGraphicsEllipseItem *>(markers[1]);
    auto *di = qgraphicsitem_cast<QGraphicsEllipseItem *>(markers[2]);
    QCOMPARE(ci->rect(), QRectF(18.9, 8.9, 2.2, 2.2));
    QCOMPARE(ci->rect().center(), QPointF(20, 10));
    QCOMPARE(origin->rect(), QRectF(-1.1, -1.1, 2.2, 2.2));
    QCOMPARE(ci->brush().color(), QColor(200, 200, 200, 180));
    QCOMPARE(ci->pen().color(), QColor(Qt::white));
    QCOMPARE(ci->pen().widthF(), 0.02);
    QCOMPARE(di->brush().color(), QColor(237, 185, 50, 180));
    QCOMPARE(di->pen().color(), QColor(Qt::yellow));
    QVERIFY(di->isObscuredBy(ci) == false);
    m_view->resetDropItemGroup();
    // The markers are children of the group and go with it.
    QCOMPARE(countType(m_view->_scene, QGraphicsEllipseItem::Type), 0);
    // A second reset must find no group; a pointer left set would lead to an item already taken
    // away.
    m_view->resetDropItemGroup();
}

void TestViewer::drawDrop()
{
    // Without a photo: nothing at all.
    QCOMPARE(m_view->drawDrop(), std::string());
    QVERIFY(!m_view->_dropGroup);

    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(qRgb(0, 0, 0));
    for (int y = 40; y < 42; ++y)
        for (int x = 60; x < 62; ++x)
            image.setPixel(x, y, qRgb(0, 255, 0)); // one DI drop at (41, 61)
    for (int y = 10; y < 12; ++y)
        for (int x = 10; x < 12; ++x)
            image.setPixel(x, y, qRgb(0, 255, 9)); // a CI and DI drop at (11, 11)
    m_view->setNewPhoto(QPixmap::fromImage(image));

    // Standard output, captured.
    QTemporaryFile capture;
    QVERIFY(capture.open());
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(capture.handle(), 1);
    const std::string line = m_view->drawDrop();
    m_view->drawDrop();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    capture.seek(0);
    const QByteArray out = capture.readAll();
    QCOMPARE(out, QByteArray::fromStdString(line + line));
    const QPointF tl = m_view->mapToScene(0, 0);
    const QPointF br
        = m_view->mapToScene(m_view->viewport()->width(), m_view->viewport()->height());
    QCOMPARE(line,
        QString::asprintf("%d %d %d %d\n", int(tl.x()), int(tl.y()), int(br.x()), int(br.y()))
            .toStdString());

    // One group, of the second run; CI below DI.
    QCOMPARE(countType(m_view->_scene, DropGroupItemGroup::Type), 1);
    const auto markers = m_view->_dropGroup->childItems();
    QCOMPARE(markers.size(), 3);
    QCOMPARE(qgraphicsitem_cast<QGraphicsEllipseItem *>(markers[0])->brush().color(),
        QColor(200, 200, 200, 180));
    QCOMPARE(
        qgraphicsitem_cast<QGraphicsEllipseItem *>(markers[0])->rect().center(), QPointF(11, 11));
    QCOMPARE(
        qgraphicsitem_cast<QGraphicsEllipseItem *>(markers[2])->rect().center(), QPointF(61, 41));

    // Zoomed in on the second drop only: the first is not visible.
    m_view->resetTransform();
    m_view->scale(30, 30);
    m_view->centerOn(61, 41);
    m_view->drawDrop();
    QCOMPARE(m_view->_dropGroup->childItems().size(), 1);
    // Outlined so that it stands out from the ink: a DI drop in magenta, on
    // black, over its marker.
    QCOMPARE(countType(m_view->_scene, DropOutlineItem::Type), 1);
    const QImage shown = m_view->viewport()->grab().toImage();
    int magenta = 0, cyan = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            magenta += shown.pixel(x, y) == qRgb(255, 0, 255);
            cyan += shown.pixel(x, y) == qRgb(0, 255, 255);
        }
    QVERIFY2(magenta > 100, qPrintable(QString::number(magenta)));
    QCOMPARE(cyan, 0); // the CI drop is out of view

    // A new photo takes the markers away.
    m_view->setPhoto(QPixmap::fromImage(image));
    QCOMPARE(countType(m_view->_scene, DropOutlineItem::Type), 0);
    QCOMPARE(countType(m_view->_scene, DropGroupItemGroup::Type), 0);
    QCOMPARE(countType(m_view->_scene, QGraphicsEllipseItem::Type), 0);
}

// Widgets need a QApplication, which this macro creates before the tests run.
QTEST_MAIN(TestViewer)
#include "tst_viewer.moc"
