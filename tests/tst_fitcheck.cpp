// The fit check: the fit from known local offsets, its verdicts, and the
// whole check on generated pairs whose rotation and scale are known; and
// alignment by points: the snap to a feature's centroid and what point
// pairs imply.
#include "fitcheck.h"
#include "jobgenerator.h"
#include "pointpairs.h"
#include "pointsnap.h"

#include <QPainter>

#include <QtTest>

#include <cmath>

using FitCheck::Window;

namespace {

constexpr double pi = 3.14159265358979323846;

// Windows on a 3 x 3 grid about (1000, 900), 800 apart, whose offsets are
// the motion that undoes a top rotated by rotationDeg, scaled by scalePpm
// and off by (tx, ty) at the centre.
std::vector<Window> windowsFor(double tx, double ty, double rotationDeg, double scalePpm)
{
    std::vector<Window> windows;
    // Both signs are flipped because the offset undoes the motion. For 800 ppm, k is -0.0008, so
    // the window at x = 800, y = 0 gets tx - 0.64.
    const double r = -rotationDeg * pi / 180, k = -scalePpm * 1e-6;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            Window w;
            const double x = 800.0 * i, y = 800.0 * j;
            w.centre = QPointF(1000 + x, 900 + y);
            w.offset = QPointF(tx + k * x - r * y, ty + r * x + k * y);
            w.reliable = true;
            w.confidence = 1;
            windows.push_back(w);
        }
    return windows;
}

} // namespace

class TestFitCheck : public QObject
{
    Q_OBJECT

private slots:
    void fitFromOffsets_data();
    void fitFromOffsets();
    void verdicts_data();
    void verdicts();
    void generatedPairs_data();
    void generatedPairs();
    void snapToFeature_data();
    void snapToFeature();
    void pointPairs_data();
    void pointPairs();
};

void TestFitCheck::fitFromOffsets_data()
{
    QTest::addColumn<double>("tx");
    QTest::addColumn<double>("ty");
    QTest::addColumn<double>("rotation");
    QTest::addColumn<double>("ppm");
    QTest::addColumn<int>("outlier"); // window index made far off, or -1
    QTest::newRow("translation") << 1.25 << -0.5 << 0.0 << 0.0 << -1;
    QTest::newRow("rotation") << 0.0 << 0.0 << 0.05 << 0.0 << -1;
    QTest::newRow("rotation the other way") << 0.0 << 0.0 << -0.12 << 0.0 << -1;
    QTest::newRow("scale") << 0.0 << 0.0 << 0.0 << 800.0 << -1;
    QTest::newRow("mixed") << -3.5 << 2.25 << 0.02 << -450.0 << -1;
    // Index 7 is i = 0, j = 1: the middle of the bottom row, centred at (1000, 1700).
    QTest::newRow("one window far off") << 0.5 << 0.5 << 0.03 << 200.0 << 7;
}

void TestFitCheck::fitFromOffsets()
{
    QFETCH(double, tx);
    QFETCH(double, ty);
    QFETCH(double, rotation);
    QFETCH(double, ppm);
    QFETCH(int, outlier);
    std::vector<Window> windows = windowsFor(tx, ty, rotation, ppm);
    if (outlier >= 0)
        windows[static_cast<std::size_t>(outlier)].offset += QPointF(6, -4);
    // The fit also writes the outlier flag and residual back into the windows, which the checks
    // below read. The last argument is the distance from the centre at which the rotation shift is
    // measured.
    const FitCheck::Fit fit = FitCheck::fitMotion(windows, QPointF(1000, 900), 1200);
    QVERIFY(fit.judged);
    QVERIFY(std::abs(fit.translation.x() - tx) < 1e-6);
    QVERIFY(std::abs(fit.translation.y() - ty) < 1e-6);
    QVERIFY2(
        std::abs(fit.rotationDeg - rotation) < 1e-6, qPrintable(QString::number(fit.rotationDeg)));
    QVERIFY2(std::abs(fit.scalePpm - ppm) < 1e-3, qPrintable(QString::number(fit.scalePpm)));
    // The shifted window must be dropped from the fit and no good window may go with it, hence
    // exactly 8 of 9.
    QCOMPARE(fit.used, outlier >= 0 ? 8 : 9);
    for (std::size_t i = 0; i < windows.size(); ++i)
        QCOMPARE(windows[i].outlier, int(i) == outlier);
    QVERIFY(fit.worstResidualPx < 1e-6);
    // The residual is the offset minus the fitted motion. Since the other eight windows alone set
    // the fit, the full 6 px added in x must remain here, while the worst residual above leaves
    // this window out.
    if (outlier >= 0)
        QVERIFY(std::abs(windows[static_cast<std::size_t>(outlier)].residual.x() - 6) < 1e-6);
    // Angle in radians times distance, without sign: -0.12° at 1200 gives about 2.51 px.
    QVERIFY(std::abs(fit.rotationShiftPx - std::abs(rotation) * pi / 180 * 1200) < 1e-6);
}

void TestFitCheck::verdicts_data()
{
    QTest::addColumn<QPointF>("translation"); // still to make at the centre
    QTest::addColumn<double>("rotation");
    QTest::addColumn<double>("ppm");
    QTest::addColumn<int>("reliable");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<bool>("fits");
    const QPointF near(0.2, 0.1);
    QTest::newRow("aligned") << near << 0.0 << 0.0 << 9 << "fits everywhere within 0.3 px" << true;
    // The top 11 px right of where it fits: to be moved 11 px left.
    QTest::newRow("shifted") << QPointF(-11.01, 0) << 0.0 << 0.0 << 9
                             << "off by 11.01 px right, 0.00 px up: a translation fixes it (A "
                                "aligns)"
                             << false;
    QTest::newRow("shifted up and left")
        << QPointF(0.4, 0.35) << 0.0 << 0.0 << 9
        << "off by 0.40 px left, 0.35 px up: a translation fixes it (A aligns)" << false;
    QTest::newRow("rotated") << near << 0.05 << 0.0 << 9
                             << "the top is rotated 0.050° against the base: 5.6 px at the far "
                                "corners; a translation cannot fix that"
                             << false;
    QTest::newRow("shifted and rotated")
        << QPointF(3, -2) << 0.05 << 0.0 << 9
        << "off by 3.00 px left, 2.00 px down; besides, the top is rotated 0.050° against the "
           "base: 5.6 px at the far corners; a translation cannot fix that"
        << false;
    QTest::newRow("scaled") << near << 0.0 << -900.0 << 9
                            << "the top is scaled -900 ppm against the base: 5.8 px at the far "
                               "corners; a translation cannot fix that"
                            << false;
    QTest::newRow("two windows match")
        << near << 0.0 << 0.0 << 2 << "cannot judge the fit here: too few windows match" << false;
}

void TestFitCheck::verdicts()
{
    QFETCH(QPointF, translation);
    QFETCH(double, rotation);
    QFETCH(double, ppm);
    QFETCH(int, reliable);
    QFETCH(QString, verdict);
    QFETCH(bool, fits);
    std::vector<Window> windows = windowsFor(translation.x(), translation.y(), rotation, ppm);
    for (std::size_t i = static_cast<std::size_t>(reliable); i < windows.size(); ++i)
        windows[i].reliable = false;
    const FitCheck::Fit fit = FitCheck::fitMotion(windows, QPointF(1000, 900), 6400);
    QCOMPARE(FitCheck::verdict(fit), verdict);
    QCOMPARE(FitCheck::fits(fit), fits);
}

void TestFitCheck::generatedPairs_data()
{
    QTest::addColumn<double>("rotation");
    QTest::addColumn<double>("ppm");
    QTest::addColumn<QPointF>("truth");
    QTest::addColumn<QPointF>("laidOff"); // where the top was laid, against the truth
    QTest::addColumn<bool>("unrelated");
    QTest::addColumn<QString>("verdict"); // how it starts
    QTest::newRow("translation only")
        << 0.0 << 0.0 << QPointF(23.4, -11.7) << QPointF() << false << "fits everywhere";
    QTest::newRow("11 px right of the fit")
        << 0.0 << 0.0 << QPointF(40, -25) << QPointF(11, 0) << false
        << "off by 11.00 px right, 0.00 px up: a translation fixes it";
    QTest::newRow("rotated 0.1°") << 0.1 << 0.0 << QPointF(-8.25, 5.5) << QPointF() << false
                                  << "the top is rotated";
    QTest::newRow("scaled +800 ppm")
        << 0.0 << 800.0 << QPointF(3, 4) << QPointF() << false << "the top is scaled";
    QTest::newRow("rotated -0.04°, scaled -500 ppm")
        << -0.04 << -500.0 << QPointF(10.5, 0) << QPointF() << false << "the top is";
    QTest::newRow("rotated and 5 px below the fit")
        << 0.1 << 0.0 << QPointF(-8.25, 5.5) << QPointF(0, 5) << false << "off by ";
    QTest::newRow("unrelated content") << 0.0 << 0.0 << QPointF(0, 0) << QPointF() << true
                                       << "cannot judge the fit here: too few windows match";
}

// Generated boards (the top made from the base's content, turned, scaled,
// moved and noisy), checked where the top was laid at the true offset or
// beside it.
void TestFitCheck::generatedPairs()
{
    QFETCH(double, rotation);
    QFETCH(double, ppm);
    QFETCH(QPointF, truth);
    QFETCH(QPointF, laidOff);
    QFETCH(bool, unrelated);
    QFETCH(QString, verdict);
    const int w = 5674, h = 5556; // tray-sized
    const QImage base = JobGenerator::drawLayer(w, h, 41, 42);
    const QImage top
        = JobGenerator::drawLayer(w, h, unrelated ? 77 : 41, 43, -truth, 0.01, rotation, ppm);
    const FitCheck::Report report = FitCheck::check(base, top, truth + laidOff);
    QVERIFY2(report.verdict.startsWith(verdict), qPrintable(report.verdict));
    QCOMPARE(FitCheck::fits(report.fit), verdict == QLatin1String("fits everywhere"));
    if (rotation != 0 && !laidOff.isNull())
        QVERIFY2(report.verdict.contains(QLatin1String("px down; besides, the top is rotated")),
            qPrintable(report.verdict));
    if (unrelated)
        return;
    QVERIFY2(report.fit.judged, qPrintable(report.details));
    QVERIFY2(
        std::abs(report.fit.rotationDeg - rotation) <= std::max(0.003, 0.1 * std::abs(rotation)),
        qPrintable(report.details));
    QVERIFY2(std::abs(report.fit.scalePpm - ppm) <= std::max(20.0, 0.1 * std::abs(ppm)),
        qPrintable(report.details));
    // The translation still to make takes the top back to the truth.
    QVERIFY2(QLineF(report.fit.translation, -laidOff).length() <= 0.1, qPrintable(report.details));
}

Q_DECLARE_METATYPE(PointSnap::Kind)

void TestFitCheck::snapToFeature_data()
{
    // A black image with the features drawn in one colour; the click, how
    // far from it a set pixel counts (image pixels), and what it snaps to.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QVector<QRect>>("features");
    QTest::addColumn<QPointF>("click");
    QTest::addColumn<double>("slack");
    QTest::addColumn<PointSnap::Kind>("kind");
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<int>("pixels");
    using K = PointSnap::Kind;
    const QSize s(200, 150);
    QTest::newRow("square, clicked off its centre")
        << s << QVector<QRect> { { 10, 10, 5, 5 } } << QPointF(13.9, 11.2) << 0.5 << K::Centroid
        << QPointF(12.5, 12.5) << 25;
    QTest::newRow("even-sized rectangle: a sub-pixel centre")
        << s << QVector<QRect> { { 40, 20, 6, 3 } } << QPointF(40.1, 20.1) << 0.5 << K::Centroid
        << QPointF(43, 21.5) << 18;
    // A ring's centre is not set, and is where it snaps to.
    QTest::newRow("ring, clicked on its rim")
        << s
        << QVector<QRect> { { 60, 60, 9, 2 }, { 60, 67, 9, 2 }, { 60, 62, 2, 5 }, { 67, 62, 2, 5 } }
        << QPointF(60.5, 60.5) << 0.5 << K::Centroid << QPointF(64.5, 64.5) << 56;
    QTest::newRow("a cross: the arms' sum")
        << s << QVector<QRect> { { 100, 50, 11, 1 }, { 105, 45, 1, 11 } } << QPointF(100.5, 50.5)
        << 0.5 << K::Centroid << QPointF(105.5, 50.5) << 21;
    // Pixels touching only at corners are one feature.
    QTest::newRow("diagonal, joined at the corners")
        << s << QVector<QRect> { { 30, 100, 1, 1 }, { 31, 101, 1, 1 }, { 32, 102, 1, 1 } }
        << QPointF(30.5, 100.5) << 0.5 << K::Centroid << QPointF(31.5, 101.5) << 3;
    QTest::newRow("a feature beside another is not joined to it")
        << s << QVector<QRect> { { 10, 10, 5, 5 }, { 16, 10, 5, 5 } } << QPointF(17, 11) << 0.5
        << K::Centroid << QPointF(18.5, 12.5) << 25;
    QTest::newRow("next to a feature, within the slack")
        << s << QVector<QRect> { { 10, 10, 5, 5 } } << QPointF(16.5, 12.5) << 2.0 << K::Centroid
        << QPointF(12.5, 12.5) << 25;
    QTest::newRow("next to a feature, beyond the slack")
        << s << QVector<QRect> { { 10, 10, 5, 5 } } << QPointF(16.5, 12.5) << 1.0 << K::NoFeature
        << QPointF(16.5, 12.5) << 0;
    QTest::newRow("on black") << s << QVector<QRect> { { 10, 10, 5, 5 } } << QPointF(150.2, 90.7)
                              << 0.5 << K::NoFeature << QPointF(150.2, 90.7) << 0;
    QTest::newRow("cut by the left edge")
        << s << QVector<QRect> { { 0, 30, 3, 4 } } << QPointF(1.5, 31.5) << 0.5 << K::AtEdge
        << QPointF(1.5, 31.5) << 12;
    QTest::newRow("cut by the bottom edge")
        << s << QVector<QRect> { { 80, 146, 4, 4 } } << QPointF(81.5, 147.5) << 0.5 << K::AtEdge
        << QPointF(81.5, 147.5) << 16;
    // Larger than the search reaches: a bar across most of a wide image.
    QTest::newRow("too large to find its centre")
        << QSize(1200, 100) << QVector<QRect> { { 100, 40, 1000, 10 } } << QPointF(150.5, 45.5)
        << 0.5 << K::TooLarge << QPointF(150.5, 45.5) << -1;
    QTest::newRow("large, but within the search")
        << QSize(1200, 100) << QVector<QRect> { { 100, 40, 600, 10 } } << QPointF(120.5, 45.5)
        << 0.5 << K::TooLarge << QPointF(120.5, 45.5) << -1;
    QTest::newRow("large, but within the search from where it is clicked")
        << QSize(1200, 100) << QVector<QRect> { { 100, 40, 600, 10 } } << QPointF(400.5, 45.5)
        << 0.5 << K::Centroid << QPointF(400, 45) << 6000;
}

void TestFitCheck::snapToFeature()
{
    QFETCH(QSize, size);
    QFETCH(QVector<QRect>, features);
    QFETCH(QPointF, click);
    QFETCH(double, slack);
    QFETCH(PointSnap::Kind, kind);
    QFETCH(QPointF, point);
    QFETCH(int, pixels);
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        for (const QRect &feature : features)
            painter.fillRect(feature, QColor(0, 255, 0));
    }
    // Only the part near the click, as the window reads it.
    const QRect part = PointSnap::neighbourhood(size, click);
    const PointSnap::Snap snap
        = PointSnap::snap(image.copy(part), part.topLeft(), size, click, slack);
    QCOMPARE(snap.kind, kind);
    QVERIFY2(QLineF(snap.point, point).length() < 1e-9,
        qPrintable(QStringLiteral("%1, %2").arg(snap.point.x()).arg(snap.point.y())));
    if (pixels >= 0)
        QCOMPARE(snap.pixels, pixels);
    QVERIFY(!PointSnap::describe(snap).isEmpty());
}

void TestFitCheck::pointPairs_data()
{
    // Top points, and the base points made from them by a known motion: the
    // top off by (dx, dy), rotated and scaled against the base about
    // (2000, 1500); noise moves the third base point.
    QTest::addColumn<int>("pairs");
    QTest::addColumn<QPointF>("offset");
    QTest::addColumn<double>("rotationDeg");
    QTest::addColumn<double>("scalePpm");
    QTest::addColumn<double>("noise");
    QTest::addColumn<bool>("translationFixes");
    QTest::newRow("one pair") << 1 << QPointF(40.25, -25.5) << 0.0 << 0.0 << 0.0 << true;
    QTest::newRow("two pairs, a translation")
        << 2 << QPointF(-3.75, 12) << 0.0 << 0.0 << 0.0 << true;
    QTest::newRow("two pairs, rotated") << 2 << QPointF(5, 5) << 0.05 << 0.0 << 0.0 << false;
    QTest::newRow("three pairs, scaled") << 3 << QPointF(0, 7) << 0.0 << 300.0 << 0.0 << false;
    QTest::newRow("three pairs, rotated both ways and scaled down")
        << 3 << QPointF(1, 2) << -0.02 << -150.0 << 0.0 << false;
    // Noise turns into a rotation and scale of its own: only the pairs'
    // disagreement is checked.
    QTest::newRow("three pairs that disagree") << 3 << QPointF(2, 2) << 0.0 << 0.0 << 0.8 << true;
}

void TestFitCheck::pointPairs()
{
    QFETCH(int, pairs);
    QFETCH(QPointF, offset);
    QFETCH(double, rotationDeg);
    QFETCH(double, scalePpm);
    QFETCH(double, noise);
    QFETCH(bool, translationFixes);
    const QPointF tops[3] = { { 400, 300 }, { 3600, 500 }, { 1900, 2800 } };
    const QPointF centre(2000, 1500);
    // The top's features show the base's turned by rotationDeg and scaled:
    // the base's are the top's turned back and scaled by the inverse.
    const double t = -rotationDeg * pi / 180, s = 1 / (1 + scalePpm * 1e-6);
    PointPairs points;
    for (int i = 0; i < pairs; ++i) {
        const QPointF u = tops[i] + offset - centre;
        QPointF base = centre
            + s
                * QPointF(std::cos(t) * u.x() - std::sin(t) * u.y(),
                    std::sin(t) * u.x() + std::cos(t) * u.y());
        if (i == 2)
            base += QPointF(noise, 0);
        points.add({ tops[i], base });
    }
    // The placement: each pair's base point less its top point, on average.
    QPointF mean;
    for (const PointPairs::Pair &p : points.pairs())
        mean += p.base - p.top;
    mean /= pairs;
    QVERIFY(QLineF(points.topPosition(), mean).length() < 1e-9);
    if (pairs == 1) {
        QCOMPARE(points.topPosition(), offset);
        QVERIFY(!points.shape(3000).known);
        QVERIFY(points.shapeText(3000).isEmpty());
        return;
    }
    const PointPairs::Shape shape = points.shape(3000);
    QVERIFY(shape.known);
    if (noise != 0) {
        QVERIFY(shape.worstResidualPx > noise / 3);
        QVERIFY2(points.shapeText(3000).contains(QLatin1String("the pairs disagree by")),
            qPrintable(points.shapeText(3000)));
        return;
    }
    QVERIFY2(std::abs(shape.rotationDeg - rotationDeg) < 1e-7, qPrintable(points.shapeText(3000)));
    QVERIFY2(std::abs(shape.scalePpm - scalePpm) < 1e-3, qPrintable(points.shapeText(3000)));
    QVERIFY(shape.worstResidualPx < 1e-6);
    QCOMPARE(points.shapeText(3000).contains(QLatin1String("a translation cannot fix that")),
        !translationFixes);
}

// Runs without a GUI application, which QImage does not need. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFitCheck)
#include "tst_fitcheck.moc"
