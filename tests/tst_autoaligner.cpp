// The automatic alignment on generated pairs: shared features, own ones and
// noise, known offsets; and no match claimed on unrelated content.
#include "autoaligner.h"
#include "jobgenerator.h"

#include <QtTest>

#include <random>

namespace {

// Checks AutoAligner::align against images drawn by JobGenerator, where the right answer is known
// in advance. A test draws a base and a top, hands align a rough start position, and compares the
// returned position with the truth the top was drawn with. Related pairs must be found to a
// fraction of a pixel, while unrelated or featureless images must come back as not reliable. The
// tests share no state.
struct Pair
{
    QImage base;
    QImage top;
};

// The top shows the base's content moved by -truth (so it fits when laid at
// truth), with features of its own and noise.
Pair makePair(QPointF truth, double noise, std::uint32_t seed, int w = 1400, int h = 1100)
{
    // The first seed is common to both layers and gives the shared features; the second differs
    // and gives each its own. Seed 11 draws with (11, 12) and (11, 13).
    return { JobGenerator::drawLayer(w, h, seed, seed + 1),
        JobGenerator::drawLayer(w, h, seed, seed + 2, -truth, noise) };
}

} // namespace

class TestAutoAligner : public QObject
{
    Q_OBJECT

private slots:
    void offsets_data();
    void offsets();
    void hundredRandomCases();
    void unrelatedContent();
    void outsideTheRadius();
};

void TestAutoAligner::offsets_data()
{
    QTest::addColumn<QPointF>("truth");
    QTest::addColumn<QPointF>("start");
    QTest::addColumn<double>("noise");
    QTest::newRow("integer, placed exactly") << QPointF(40, -25) << QPointF(40, -25) << 0.0;
    QTest::newRow("integer, rough") << QPointF(40, -25) << QPointF(10, 5) << 0.0;
    QTest::newRow("fractional") << QPointF(12.5, 7.25) << QPointF(0, 0) << 0.0;
    QTest::newRow("fractional with noise") << QPointF(-30.75, 18.4) << QPointF(-5, 0) << 0.02;
    QTest::newRow("far end of the radius") << QPointF(60, -60) << QPointF(0, 0) << 0.01;
}

void TestAutoAligner::offsets()
{
    QFETCH(QPointF, truth);
    QFETCH(QPointF, start);
    QFETCH(double, noise);
    const Pair pair = makePair(truth, noise, 11);
    const auto result = AutoAligner::align(pair.base, pair.top, start);
    QVERIFY2(result.reliable(), qPrintable(QString::number(result.confidence)));
    QVERIFY2(QLineF(result.position, truth).length() < 0.1,
        qPrintable(QStringLiteral("%1, %2").arg(result.position.x()).arg(result.position.y())));
    QCOMPARE(result.move, result.position - start);
}

void TestAutoAligner::hundredRandomCases()
{
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> offset(-150, 150), error(-45, 45), noise(0, 0.02);
    int close = 0, reliable = 0;
    for (int i = 0; i < 100; ++i) {
        // Rounded to quarter pixels: 12.3 becomes 49 / 4 = 12.25. The start is then off by up to
        // 45 on each axis, about 64 pixels along the diagonal.
        const QPointF truth(std::round(offset(random) * 4) / 4, std::round(offset(random) * 4) / 4);
        const QPointF start = truth + QPointF(error(random), error(random));
        const Pair pair = makePair(truth, noise(random), 100 + i, 900, 800);
        const auto result = AutoAligner::align(pair.base, pair.top, start);
        const double miss = QLineF(result.position, truth).length();
        if (result.reliable()) {
            ++reliable;
            // A reliable answer that is a pixel or more off fails at once; an unreliable one only
            // goes uncounted in close, which may fall five short.
            QVERIFY2(miss < 1, qPrintable(QStringLiteral("case %1 missed by %2").arg(i).arg(miss)));
        }
        close += result.reliable() && miss < 0.1;
    }
    qInfo("%d of 100 within 0.1 pixel, %d reported reliable", close, reliable);
    QVERIFY(close >= 95);
}

void TestAutoAligner::unrelatedContent()
{
    // Base seeds stay within 1 to 6 and top seeds within 51 to 56, so the two images never have a
    // seed in common.
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        const QImage base = JobGenerator::drawLayer(900, 800, seed, seed + 1);
        const QImage top = JobGenerator::drawLayer(900, 800, seed + 50, seed + 51);
        const auto result = AutoAligner::align(base, top, QPointF(3, 4));
        QVERIFY2(!result.reliable(), qPrintable(QString::number(result.confidence)));
    }
    // Nothing set at all.
    QImage black(300, 300, QImage::Format_RGB32);
    black.fill(Qt::black);
    QVERIFY(!AutoAligner::align(black, black, QPointF()).reliable());
}

void TestAutoAligner::outsideTheRadius()
{
    const Pair pair = makePair(QPointF(200, 0), 0, 7, 900, 800);
    const auto result = AutoAligner::align(pair.base, pair.top, QPointF(0, 0));
    // Measured from the start, not from the truth 200 pixels away: a reliable result passes if it
    // stayed near where the search began.
    QVERIFY(!result.reliable()
        || QLineF(result.position, QPointF(0, 0)).length() <= AutoAligner::searchRadius * 1.5);
}

QTEST_GUILESS_MAIN(TestAutoAligner)
#include "tst_autoaligner.moc"
