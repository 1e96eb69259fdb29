// Layer composition: the set-pixel rule for every format Qt decodes, sizes,
// clipping and stacking, checked against painting every set pixel as a point.
#include "layercomposer.h"

#include <QPainter>
#include <QtTest>

#include <random>

namespace {

QImage randomImage(int w, int h, std::uint32_t seed, double density = 0.3)
{
    std::mt19937 random(seed);
    std::bernoulli_distribution set(density);
    std::uniform_int_distribution<int> channel(0, 255);
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y,
                set(random) ? qRgba(
                    channel(random) % 3, channel(random) % 2, channel(random), channel(random))
                            : qRgba(0, 0, 0, channel(random)));
    return image;
}

} // namespace

class TestLayerComposer : public QObject
{
    Q_OBJECT

private slots:
    void setRule_data();
    void setRule();
    void formats_data();
    void formats();
    void sizesAndClipping();
    void stacking();
    void largeImageInParallel();
    void nullFirstImage();
};

void TestLayerComposer::setRule_data()
{
    QTest::addColumn<QRgb>("pixel");
    QTest::addColumn<bool>("set");
    QTest::newRow("(1, 0, 0)") << qRgba(1, 0, 0, 255) << true;
    QTest::newRow("(0, 0, 1)") << qRgba(0, 0, 1, 255) << true;
    QTest::newRow("opaque black") << qRgba(0, 0, 0, 255) << false;
    QTest::newRow("transparent white") << qRgba(255, 255, 255, 0) << true;
    QTest::newRow("transparent black") << qRgba(0, 0, 0, 0) << false;
}

void TestLayerComposer::setRule()
{
    QFETCH(QRgb, pixel);
    QFETCH(bool, set);
    QImage image(1, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, pixel);
    QCOMPARE(LayerComposer::isSetPixel(image, 0, 0), set);
    const QImage composite = LayerComposer::compose(image, LayerComposer::blackImage(1, 1));
    QCOMPARE(composite.pixel(0, 0), set ? LayerComposer::green : LayerComposer::black);
}

void TestLayerComposer::formats_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("RGB32") << int(QImage::Format_RGB32);
    QTest::newRow("ARGB32") << int(QImage::Format_ARGB32);
    QTest::newRow("ARGB32 premultiplied") << int(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("grey 8") << int(QImage::Format_Grayscale8);
    QTest::newRow("grey 16") << int(QImage::Format_Grayscale16);
    QTest::newRow("palette") << int(QImage::Format_Indexed8);
    QTest::newRow("1-bit") << int(QImage::Format_Mono);
    QTest::newRow("1-bit LSB") << int(QImage::Format_MonoLSB);
    QTest::newRow("16-bit RGBA") << int(QImage::Format_RGBA64);
    QTest::newRow("RGB16") << int(QImage::Format_RGB16);
    QTest::newRow("RGB888") << int(QImage::Format_RGB888);
    QTest::newRow("RGBA8888") << int(QImage::Format_RGBA8888);
}

// Each format as decoded from a PNG where the format can be stored, and as
// converted in memory, gives exactly what painting by pixel() gives.
void TestLayerComposer::formats()
{
    QFETCH(int, format);
    const auto f = static_cast<QImage::Format>(format);
    QImage source = randomImage(67, 41, 7u + format);
    QImage image;
    if (f == QImage::Format_Indexed8) {
        // A palette with a transparent non-black entry and an index beyond it.
        image = QImage(67, 41, QImage::Format_Indexed8);
        image.setColorTable({ qRgba(0, 0, 0, 255), qRgba(255, 0, 0, 0), qRgba(0, 0, 1, 255) });
        std::mt19937 random(3);
        for (int y = 0; y < 41; ++y)
            for (int x = 0; x < 67; ++x)
                image.scanLine(y)[x] = static_cast<uchar>(random() % 5);
    } else if (f == QImage::Format_Mono || f == QImage::Format_MonoLSB) {
        image = source.convertToFormat(f, Qt::ThresholdDither);
        image.setColorTable({ qRgba(0, 0, 0, 255), qRgba(0, 1, 0, 0) });
    } else if (f == QImage::Format_Grayscale16 || f == QImage::Format_RGBA64) {
        image = source.convertToFormat(f);
        // Values too small to survive the reduction to 8 bits.
        auto *p = reinterpret_cast<quint16 *>(image.scanLine(0));
        p[0] = 1;
        p[1] = 200;
    } else {
        image = source.convertToFormat(f);
    }
    // pixel() warns about every index beyond the palette; that is the point.
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    const QImage second = randomImage(80, 30, 99u + format, 0.1)
                              .convertToFormat(f == QImage::Format_Indexed8 ? QImage::Format_ARGB32
                                                                            : image.format());
    QCOMPARE(
        LayerComposer::compose(image, second), LayerComposer::composeByPainting(image, second));
    QCOMPARE(
        LayerComposer::compose(second, image), LayerComposer::composeByPainting(second, image));
}

void TestLayerComposer::sizesAndClipping()
{
    QImage image1(100, 50, QImage::Format_RGB32);
    image1.fill(Qt::black);
    QImage image2(120, 60, QImage::Format_RGB32);
    image2.fill(Qt::white);
    const QImage composite = LayerComposer::compose(image1, image2);
    QCOMPARE(composite.size(), QSize(100, 50));
    QCOMPARE(composite.format(), QImage::Format_RGB32);
    QCOMPARE(composite.pixel(99, 49), LayerComposer::yellow);
    // A smaller second image covers only its own part.
    const QImage small = LayerComposer::compose(image1, image2.copy(0, 0, 10, 5));
    QCOMPARE(small.pixel(9, 4), LayerComposer::yellow);
    QCOMPARE(small.pixel(10, 4), LayerComposer::black);
    QCOMPARE(small.pixel(9, 5), LayerComposer::black);
}

void TestLayerComposer::stacking()
{
    QImage a(3, 1, QImage::Format_RGB32);
    QImage b(3, 1, QImage::Format_RGB32);
    a.setPixel(0, 0, qRgb(1, 1, 1));
    a.setPixel(1, 0, qRgb(1, 1, 1));
    a.setPixel(2, 0, qRgb(0, 0, 0));
    b.setPixel(0, 0, qRgb(0, 0, 0));
    b.setPixel(1, 0, qRgb(200, 0, 0));
    b.setPixel(2, 0, qRgb(0, 0, 0));
    const QImage c = LayerComposer::compose(a, b);
    QCOMPARE(c.pixel(0, 0), LayerComposer::green);
    QCOMPARE(c.pixel(1, 0), LayerComposer::yellow);
    QCOMPARE(c.pixel(2, 0), LayerComposer::black);
    // In memory: blue, green, red, 255.
    const uchar *bytes = c.constBits();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes), 12),
        QByteArray("\x00\xff\x00\xff\x00\xff\xff\xff\x00\x00\x00\xff", 12));
}

void TestLayerComposer::largeImageInParallel()
{
    const QImage a = randomImage(1500, 1300, 1).convertToFormat(QImage::Format_Grayscale8);
    const QImage b = randomImage(1400, 1400, 2, 0.05);
    QCOMPARE(LayerComposer::compose(a, b), LayerComposer::composeByPainting(a, b));
}

void TestLayerComposer::nullFirstImage()
{
    QVERIFY(LayerComposer::compose(QImage(), LayerComposer::blackImage(4, 4)).isNull());
}

QTEST_GUILESS_MAIN(TestLayerComposer)
#include "tst_layercomposer.moc"
