// Layer composition: the set-pixel rule for every format Qt decodes, sizes,
// clipping and stacking, checked against painting every set pixel as a point.
#include "composebehind.h"
#include "donerows.h"
#include "layercomposer.h"
#include "pngrowreader.h"
#include "pngunfilter.h"
#include "separationdecoder.h"
#include "testsupport.h"
#include "zipfilereader.h"

#include <QBuffer>
#include <QPainter>
#include <QtTest>

#include <random>
#include <zlib.h>

namespace {

// A pixel is drawn in colour with the given probability, with red at most 2 and green at most 1,
// so that many set pixels are nearly black. The others are black with a random alpha, so code that
// lets alpha count as colour gives a different result. The same seed gives the same image again.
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

    void pngKinds_data();
    void pngKinds();
    void png16BitRgbWithTrnsIsStable();
    void unfilterAsRowByRow_data();
    void unfilterAsRowByRow();
    void pngRefusedAsQtRefuses_data();
    void pngRefusedAsQtRefuses();
    void pngAsQtDecides();
    void pngImageDataInChunks();
    void truncatedBmpRefused();
    void declaredSizeGuard();
    void jobSeparationSizesBothWays();
    void scratchPlan_data();
    void scratchPlan();
    void compositeMemory();
    void composeBehind_data();
    void composeBehind();
    void composeBehindLeavesScratchUntilRead();
};

// A pixel is set when any colour channel is above zero, even by 1. Alpha plays no part, which the
// two transparent rows show.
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
    // ARGB32 keeps colour and alpha apart. A premultiplied format would turn transparent white
    // into zeros, and that row would lose its colour before the test began.
    QImage image(1, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, pixel);
    QCOMPARE(LayerComposer::isSetPixel(image, 0, 0), set);
    // With an all-black second image the first decides alone: a set pixel turns green, any other
    // stays black.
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
    // 67 pixels make eight bytes and three bits in the 1-bit formats, so each row ends inside a
    // byte.
    QImage source = randomImage(67, 41, 7u + format);
    QImage image;
    // Indices run from 0 to 4 over three palette entries, so 3 and 4 lie beyond the table. Entry 1
    // is fully transparent red and still counts as set.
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
        // With this table a 1 bit means (0, 1, 0) with alpha 0, the faintest colour there is and
        // transparent too, yet set.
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
    // A failing QCOMPARE returns from the function at once. The guard puts the old handler back on
    // that path too; otherwise later tests would lose their messages.
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    // 80 x 30 against 67 x 41: each image reaches past the other on one side. Composing in both
    // orders therefore covers clipping as well as the part the second image leaves bare.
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
    // The first image sets the size and the second is clipped to it. Black under white gives
    // yellow, so a pixel set in the second image does not need one below it.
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
    // The 10 x 5 piece ends at (9, 4), the last pixel it covers. Its neighbours to the right and
    // below must keep the colour of the first image alone.
    QCOMPARE(small.pixel(9, 4), LayerComposer::yellow);
    QCOMPARE(small.pixel(10, 4), LayerComposer::black);
    QCOMPARE(small.pixel(9, 5), LayerComposer::black);
}

void TestLayerComposer::stacking()
{
    // The three pixels are set in the first image only, in both, and in neither. Where both are
    // set the second wins, so the middle one is yellow and not green.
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
    // Three pixels of four bytes: green, yellow, black. The length is given because the bytes
    // begin with a zero, which would end a plain C string.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes), 12),
        QByteArray("\x00\xff\x00\xff\x00\xff\xff\xff\x00\x00\x00\xff", 12));
}

void TestLayerComposer::largeImageInParallel()
{
    // Nearly two million pixels in the first image, and neither image covers the other: they share
    // 1400 x 1300. The formats differ too, grey 8 against ARGB32.
    const QImage a = randomImage(1500, 1300, 1).convertToFormat(QImage::Format_Grayscale8);
    const QImage b = randomImage(1400, 1400, 2, 0.05);
    QCOMPARE(LayerComposer::compose(a, b), LayerComposer::composeByPainting(a, b));
}

void TestLayerComposer::nullFirstImage()
{
    // The composite takes its size from the first image, so without one there is nothing to return
    // but a null image.
    QVERIFY(LayerComposer::compose(QImage(), LayerComposer::blackImage(4, 4)).isNull());
}

using TestSupport::PngSpec;
// Qt Test keeps table cells as QVariant, and addColumn<PngSpec>() needs the type declared for
// that.
Q_DECLARE_METATYPE(PngSpec)

namespace {

// Samples weighted toward the values where the rule turns: 0, 1, the 16-bit
// rounding edge 128 / 129, the tRNS level.
std::vector<std::uint16_t> pngSamples(const PngSpec &kind, std::uint32_t seed)
{
    std::mt19937 random(seed);
    // The samples lie row by row with a pixel's channels side by side;
    // png16BitRgbWithTrnsIsStable() relies on this when it works out an index.
    const int channels = TestSupport::pngChannels(kind.colourType);
    const std::uint32_t maxValue = kind.colourType == 3
        ? (kind.depth == 8 ? 255u : (1u << kind.depth) - 1)
        : (1u << kind.depth) - 1;
    // Eight of ten picks take a value from this table, so about three samples in ten are zero from
    // here alone. The other two picks are random.
    const std::uint16_t edges[] = { 0, 0, 0, 1, 128, 129, 2, 300 };
    std::vector<std::uint16_t> samples(
        static_cast<std::size_t>(kind.width * kind.height * channels));
    for (auto &v : samples) {
        const std::uint32_t pick = random() % 10;
        std::uint32_t value = pick < 8 ? edges[pick] : random();
        if (kind.colourType == 3 && pick < 8)
            value = random() % (kind.palette.size() / 3 + 3); // some past the palette
        // Folds the value into the range of the bit depth: at depth 8, 300 becomes 300 % 256 = 44;
        // at depth 1, 129 becomes 1.
        v = static_cast<std::uint16_t>(value % (maxValue + 1));
    }
    return samples;
}

// entryZeroSet: a palette whose entry 0 is set and entry 1 not.
PngSpec pngKind(int colourType, int depth, bool interlaced = false, bool entryZeroSet = false)
{
    PngSpec s;
    s.width = 37;
    s.height = 23;
    s.colourType = colourType;
    s.depth = depth;
    s.interlaced = interlaced;
    if (colourType == 3) {
        // Some entries black, some not; fewer entries than indices.
        static const std::uint8_t colours[5][3]
            = { { 0, 0, 0 }, { 0, 0, 1 }, { 80, 0, 0 }, { 0, 0, 0 }, { 0, 160, 0 } };
        static const std::uint8_t zeroSet[3][3] = { { 0, 160, 0 }, { 0, 0, 0 }, { 80, 0, 0 } };
        const int entries = std::min(1 << depth, entryZeroSet ? 3 : 5);
        for (int i = 0; i < entries; ++i)
            s.palette.insert(s.palette.end(), entryZeroSet ? zeroSet[i] : colours[i],
                (entryZeroSet ? zeroSet[i] : colours[i]) + 3);
    }
    return s;
}

// Decoded as the composite's memory lets it: into scratch memory where the
// image takes it.
SeparationMask decodeWithScratch(const QByteArray &bytes)
{
    std::vector<unsigned char> scratch(
        SeparationDecoder::scratchBytes(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    return SeparationDecoder::decode(
        bytes.constData(), static_cast<std::size_t>(bytes.size()), scratch.data(), scratch.size());
}

bool sameMask(const SeparationMask &a, const SeparationMask &b);

// The PNG reader itself decodes the image held whole in scratch memory, to
// the same pixels, whether or not the scratch is to be inflated into again.
bool wholeRowsRead(const QByteArray &bytes, const SeparationMask &expected)
{
    std::vector<unsigned char> scratch(
        PngRowReader::scratchBytes(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (scratch.empty())
        return false;
    for (const bool again : { false, true }) {
        SeparationMask mask;
        if (PngRowReader::decode(bytes.constData(), static_cast<std::size_t>(bytes.size()), &mask,
                scratch.data(), scratch.size(), nullptr, again)
                != PngRowReader::Result::Decoded
            || !sameMask(mask, expected))
            return false;
    }
    return true;
}

// Decoded into a mask in place, rows told as they are done (with scratch
// memory where the image takes it, or streamed): *inPlace says whether it
// was; if so, every row was told.
SeparationMask decodeInPlace(const QByteArray &bytes, bool withScratch, bool *inPlace)
{
    const auto size = static_cast<std::size_t>(bytes.size());
    std::vector<unsigned char> scratch(
        withScratch ? SeparationDecoder::scratchBytes(bytes.constData(), size) : 0);
    int width = 0, height = 0;
    if (!SeparationDecoder::declaredSize(bytes.constData(), size, &width, &height))
        height = 1;
    SeparationMask mask;
    DoneRows done(height);
    SeparationMask decoded = SeparationDecoder::decode(
        bytes.constData(), size, scratch.data(), scratch.size(), &mask, &done);
    *inPlace = decoded.isNull();
    if (!*inPlace)
        return decoded;
    for (int y = 0; y < height; ++y)
        if (!done.isDone(y))
            return SeparationMask(); // no image is 0 x 0
    return mask;
}

bool sameMask(const SeparationMask &a, const SeparationMask &b)
{
    if (a.width() != b.width() || a.height() != b.height())
        return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.test(x, y) != b.test(x, y))
                return false;
    return true;
}

// What tRNS holds depends on the colour type. For RGB it is one colour, two bytes a channel, here
// (1, 0, 0), which then becomes transparent though it is set. For a palette it is one alpha byte
// an entry: the first stays opaque, the second turns transparent and the rest are opaque by
// default. Types 4 and 6 carry their own alpha and are left as they are.
void addTrns(PngSpec &s)
{
    if (s.colourType == 0)
        s.trns = { 0, static_cast<std::uint8_t>(s.depth == 16 ? 44 : 1) }; // 300 or 1
    else if (s.colourType == 2)
        s.trns = { 0, 1, 0, 0, 0, 0 };
    else if (s.colourType == 3)
        s.trns = { 255, 0 };
}

} // namespace

void TestLayerComposer::pngKinds_data()
{
    QTest::addColumn<PngSpec>("png");
    for (int depth : { 1, 2, 4, 8, 16 }) {
        QTest::addRow("grey %d", depth) << pngKind(0, depth);
        PngSpec t = pngKind(0, depth);
        addTrns(t);
        QTest::addRow("grey %d, tRNS", depth) << t;
        QTest::addRow("grey %d, interlaced", depth) << pngKind(0, depth, true);
        if (depth <= 8) {
            QTest::addRow("palette %d", depth) << pngKind(3, depth);
            PngSpec p = pngKind(3, depth, depth == 2);
            addTrns(p);
            QTest::addRow("palette %d, tRNS%s", depth, depth == 2 ? ", interlaced" : "") << p;
            // Entry 0 set: an interlaced pass's pixels keep their index,
            // and indices past the palette (from 3 on) are drawn as entry 0.
            QTest::addRow("palette %d, entry 0 set", depth) << pngKind(3, depth, false, true);
            QTest::addRow("palette %d, entry 0 set, interlaced", depth)
                << pngKind(3, depth, true, true);
        }
    }
    for (int depth : { 8, 16 }) {
        QTest::addRow("grey+alpha %d", depth) << pngKind(4, depth);
        QTest::addRow("RGB %d", depth) << pngKind(2, depth);
        QTest::addRow("RGBA %d", depth) << pngKind(6, depth);
        QTest::addRow("RGBA %d, interlaced", depth) << pngKind(6, depth, true);
    }
    // Rows of Paeth one after another (as encoders choose for most rows),
    // unfiltered two at once, an odd one left over.
    for (const auto &[name, filters] :
        { std::pair<const char *, std::vector<int>> { "every row Paeth", { 4 } },
            { "Paeth pairs among others", { 4, 4, 1, 4, 4, 4, 2, 4, 0 } } }) {
        PngSpec paeth = pngKind(6, 8);
        paeth.filters = filters;
        QTest::addRow("RGBA 8, %s", name) << paeth;
    }
    // Rows are unfiltered sixteen at a time: several bands and a short one,
    // filters mixed within a band, at one to six bytes a pixel.
    for (const auto &[colourType, depth] :
        { std::pair<int, int> { 0, 8 }, { 3, 8 }, { 0, 16 }, { 2, 8 }, { 2, 16 } }) {
        for (const auto &[name, filters] :
            { std::pair<const char *, std::vector<int>> { "every row Paeth", { 4 } },
                { "filters mixed", { 4, 4, 1, 4, 3, 4, 2, 4, 0, 4, 4, 4, 3, 3, 4, 4, 4, 1 } } }) {
            PngSpec tall = pngKind(colourType, depth);
            tall.width = 71;
            tall.height = 53;
            tall.filters = filters;
            QTest::addRow("%s %d, 53 rows, %s",
                colourType == 0       ? "grey"
                    : colourType == 3 ? "palette"
                                      : "RGB",
                depth, name)
                << tall;
        }
    }
    // Four-byte pixels inflated whole into scratch memory: rows of several
    // parts, unfiltered on several threads.
    for (const auto &[colourType, depth] : { std::pair<int, int> { 6, 8 }, { 4, 16 } }) {
        PngSpec wide = pngKind(colourType, depth);
        wide.width = 1300;
        wide.height = 40;
        wide.filters = { 4, 4, 1, 4, 3, 4, 2, 4, 0 };
        QTest::addRow("%s, rows in parts", colourType == 6 ? "RGBA 8" : "grey+alpha 16") << wide;
    }
    // Other pixels held whole go sixteen rows a band on several threads,
    // each band a little behind the one above; a short band last.
    for (const auto &[colourType, depth] :
        { std::pair<int, int> { 0, 8 }, { 2, 8 }, { 0, 16 }, { 2, 16 }, { 3, 8 }, { 0, 1 } }) {
        PngSpec wide = pngKind(colourType, depth);
        wide.width = 1300;
        wide.height = 77;
        wide.filters = { 4, 4, 1, 4, 3, 4, 2, 4, 0, 4, 4, 4, 3, 3, 4, 4, 4, 1 };
        QTest::addRow("%s %d, 1300 wide, in bands",
            colourType == 0       ? "grey"
                : colourType == 3 ? "palette"
                                  : "RGB",
            depth)
            << wide;
    }
    // Palettes with few indices set, few not set, and neither: rows of
    // indices marked sixteen at a time or one by one.
    for (const bool entryZeroSet : { false, true }) {
        PngSpec wide = pngKind(3, 8, false, entryZeroSet);
        wide.width = 150;
        QTest::addRow("palette 8, 150 wide%s", entryZeroSet ? ", entry 0 set" : "") << wide;
    }
    PngSpec many = pngKind(3, 8);
    many.width = 150;
    many.palette.clear();
    for (int i = 0; i < 12; ++i)
        many.palette.insert(many.palette.end(), { 0, static_cast<std::uint8_t>(i % 2 * 90), 0 });
    QTest::newRow("palette 8, 150 wide, six of twelve set") << many;
    PngSpec rgbTrns = pngKind(2, 8);
    addTrns(rgbTrns);
    QTest::newRow("RGB 8, tRNS") << rgbTrns;
    QTest::newRow("grey+alpha 8, interlaced") << pngKind(4, 8, true);
    PngSpec tiny = pngKind(2, 8, true);
    tiny.width = 3;
    tiny.height = 2;
    QTest::newRow("interlaced, smaller than a pass") << tiny;
}

// Decoded row by row, the set pixels are exactly those of the image Qt
// decodes.
void TestLayerComposer::pngKinds()
{
    QFETCH(PngSpec, png);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        const QByteArray bytes = TestSupport::pngBytes(png, pngSamples(png, seed));
        const QImage reference = QImage::fromData(bytes);
        QVERIFY(!reference.isNull());
        const SeparationMask mask = SeparationDecoder::decode(bytes.constData(), bytes.size());
        QCOMPARE(mask.width(), reference.width());
        QCOMPARE(mask.height(), reference.height());
        int set = 0;
        for (int y = 0; y < reference.height(); ++y)
            for (int x = 0; x < reference.width(); ++x) {
                set += mask.test(x, y);
                QVERIFY2(mask.test(x, y) == LayerComposer::isSetPixel(reference, x, y),
                    qPrintable(QStringLiteral("pixel %1, %2: 0x%3")
                                   .arg(x)
                                   .arg(y)
                                   .arg(reference.pixel(x, y), 8, 16, QLatin1Char('0'))));
            }
        QVERIFY(set > 0);
        QVERIFY(set < reference.width() * reference.height());
        QVERIFY(sameMask(decodeWithScratch(bytes), mask));
        // Not by falling back on Qt: the rows held whole are read as they are.
        if (!png.interlaced)
            QVERIFY(wholeRowsRead(bytes, mask));
        // In place, held whole or streamed, every row told; interlaced
        // images are libspng's, handed back as a mask of their own.
        for (const bool withScratch : { true, false }) {
            bool inPlace = false;
            QVERIFY(sameMask(decodeInPlace(bytes, withScratch, &inPlace), mask));
            QCOMPARE(inPlace, !png.interlaced);
        }
    }
}

// What a row's bytes hold before they are filtered.
enum Content {
    Random, // random filtered bytes
    Sparse, // one colour (opaque black at four bytes a pixel), a few pixels of others
    Areas, // rectangles of a few colours on one
};

void TestLayerComposer::unfilterAsRowByRow_data()
{
    QTest::addColumn<int>("bytesPerPixel");
    QTest::addColumn<int>("rowBytes");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("filter"); // -1: each row's at random
    QTest::addColumn<int>("content");
    for (int bpp = 1; bpp <= 8; ++bpp) {
        QTest::addRow("%d bytes a pixel, mixed", bpp) << bpp << 97 * bpp << 37 << -1 << +Random;
        QTest::addRow("%d bytes a pixel, Paeth", bpp) << bpp << 97 * bpp << 48 << 4 << +Random;
    }
    QTest::newRow("row narrower than a register") << 1 << 5 << 20 << -1 << +Random;
    QTest::newRow("one pixel a row") << 3 << 3 << 17 << 4 << +Random;
    QTest::newRow("one register a row") << 1 << 16 << 16 << 4 << +Random;
    QTest::newRow("fewer rows than a band") << 1 << 300 << 9 << -1 << +Random;
    QTest::newRow("a few rows") << 2 << 300 << 3 << -1 << +Random;
    // Runs of one colour and plain areas, which the unfilter passes over.
    QTest::newRow("4 bytes a pixel, sparse, Paeth") << 4 << 4 * 301 << 41 << 4 << +Sparse;
    QTest::newRow("4 bytes a pixel, sparse, mixed") << 4 << 4 * 301 << 41 << -1 << +Sparse;
    QTest::newRow("4 bytes a pixel, areas, Paeth") << 4 << 4 * 301 << 41 << 4 << +Areas;
    QTest::newRow("4 bytes a pixel, areas, mixed") << 4 << 4 * 301 << 41 << -1 << +Areas;
    QTest::newRow("3 bytes a pixel, sparse, Paeth") << 3 << 3 * 301 << 41 << 4 << +Sparse;
    QTest::newRow("3 bytes a pixel, areas, Paeth") << 3 << 3 * 301 << 41 << 4 << +Areas;
    QTest::newRow("3 bytes a pixel, areas, mixed") << 3 << 3 * 301 << 41 << -1 << +Areas;
    QTest::newRow("1 byte a pixel, no filter") << 1 << 300 << 40 << 0 << +Random;
    QTest::newRow("1 byte a pixel, sparse, mixed") << 1 << 300 << 40 << -1 << +Sparse;
    // Long rows, as tray-sized images have.
    QTest::newRow("long rows, 4 bytes a pixel, sparse, mixed")
        << 4 << 4 * 3001 << 24 << -1 << +Sparse;
    QTest::newRow("long rows, 4 bytes a pixel, areas, Paeth") << 4 << 4 * 3001 << 24 << 4 << +Areas;
    QTest::newRow("long rows, 1 byte a pixel, mixed") << 1 << 9001 << 24 << -1 << +Random;
    QTest::newRow("long rows, 3 bytes a pixel, Paeth") << 3 << 3 * 3001 << 24 << 4 << +Random;
    QTest::newRow("long rows, 3 bytes a pixel, areas, Paeth") << 3 << 3 * 3001 << 24 << 4 << +Areas;
}

// Random bytes, so that every choice of the Paeth predictor and every sum
// that would overflow a byte comes up, and images of plain areas, filtered
// as an encoder would: the rows come out as the plain row-by-row unfilter
// gives them, whole or (four-byte pixels) in parts.
void TestLayerComposer::unfilterAsRowByRow()
{
    QFETCH(int, bytesPerPixel);
    QFETCH(int, rowBytes);
    QFETCH(int, rows);
    QFETCH(int, filter);
    QFETCH(int, content);
    const std::size_t stride = static_cast<std::size_t>(rowBytes) + 1;
    std::mt19937 random(static_cast<unsigned>(rowBytes * 131 + rows + content));
    std::vector<unsigned char> data(stride * static_cast<std::size_t>(rows));
    const auto n = static_cast<std::size_t>(rowBytes);
    const auto bpp = static_cast<std::size_t>(bytesPerPixel);
    std::vector<unsigned char> up(n);
    if (content == Random) {
        for (std::size_t y = 0; y < static_cast<std::size_t>(rows); ++y) {
            data[y * stride] = static_cast<unsigned char>(filter < 0 ? random() % 5 : filter);
            for (std::size_t i = 1; i < stride; ++i)
                data[y * stride + i] = static_cast<unsigned char>(random() % 3 == 0 ? 0
                        : random() % 2 ? 255 - random() % 4
                                       : random());
        }
        for (auto &v : up)
            v = static_cast<unsigned char>(random());
    } else {
        const auto background
            = [bpp](std::size_t i) -> unsigned char { return bpp == 4 && i % 4 == 3 ? 255 : 0; };
        std::vector<unsigned char> image(n * static_cast<std::size_t>(rows));
        if (content == Sparse) {
            for (std::size_t i = 0; i < image.size(); ++i)
                image[i]
                    = random() % 23 == 0 ? static_cast<unsigned char>(random()) : background(i % n);
        } else {
            for (std::size_t i = 0; i < image.size(); ++i)
                image[i] = background(i % n);
            const std::size_t pixels = n / bpp;
            for (int area = 0; area < 30; ++area) {
                unsigned char colour[8];
                for (auto &c : colour)
                    c = static_cast<unsigned char>(random() % 3 * 100);
                const std::size_t x0 = random() % pixels, y0 = random() % rows;
                const std::size_t x1 = std::min(pixels, x0 + 1 + random() % (pixels / 3 + 1));
                const std::size_t y1
                    = std::min<std::size_t>(rows, y0 + 1 + random() % (rows / 2 + 1));
                for (std::size_t y = y0; y < y1; ++y)
                    for (std::size_t x = x0; x < x1; ++x)
                        std::copy(colour, colour + bpp, image.begin() + y * n + x * bpp);
            }
        }
        for (std::size_t i = 0; i < n; ++i)
            up[i] = background(i);
        for (std::size_t y = 0; y < static_cast<std::size_t>(rows); ++y) {
            const int type = filter < 0 ? static_cast<int>(random() % 5) : filter;
            const unsigned char *raw = image.data() + y * n;
            const unsigned char *above = y > 0 ? raw - n : up.data();
            data[y * stride] = static_cast<unsigned char>(type);
            for (std::size_t i = 0; i < n; ++i) {
                const int a = i >= bpp ? raw[i - bpp] : 0, b = above[i],
                          c = i >= bpp ? above[i - bpp] : 0;
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                const int predictor = type == 1 ? a
                    : type == 2                 ? b
                    : type == 3                 ? (a + b) / 2
                    : type == 4                 ? ((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c))
                                                : 0;
                data[y * stride + 1 + i] = static_cast<unsigned char>(raw[i] - predictor);
            }
        }
    }

    std::vector<unsigned char> expected = data;
    for (std::size_t y = 0; y < static_cast<std::size_t>(rows); ++y)
        PngUnfilter::row(expected[y * stride], expected.data() + y * stride + 1,
            y > 0 ? expected.data() + (y - 1) * stride + 1 : up.data(),
            static_cast<std::size_t>(bytesPerPixel), static_cast<std::size_t>(rowBytes));

    // Twice through one unfilter, as a reader hands it batch after batch.
    PngUnfilter unfilter(
        static_cast<std::size_t>(bytesPerPixel), static_cast<std::size_t>(rowBytes));
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<unsigned char> got = data;
        QVERIFY(unfilter.rows(got.data(), stride, static_cast<std::size_t>(rows), up.data()));
        for (std::size_t y = 0; y < static_cast<std::size_t>(rows); ++y)
            QVERIFY2(std::equal(got.begin() + y * stride + 1, got.begin() + (y + 1) * stride,
                         expected.begin() + y * stride + 1),
                qPrintable(QStringLiteral("row %1 (filter %2)").arg(y).arg(data[y * stride])));
    }
    std::vector<unsigned char> bad = data;
    bad[static_cast<std::size_t>(rows / 2) * stride] = 5;
    QVERIFY(!unfilter.rows(bad.data(), stride, static_cast<std::size_t>(rows), up.data()));

    // Three- and four-byte pixels in parts, as rows go on several threads:
    // in place, and from the filtered rows into others.
    if (bpp != 3 && bpp != 4)
        return;
    for (const std::size_t part : { bpp, 5 * bpp, 16 * bpp, 17 * bpp, n }) {
        for (const bool inPlace : { true, false }) {
            std::vector<unsigned char> in = data, out(data.size());
            unsigned char *const target = inPlace ? in.data() : out.data();
            for (std::size_t y = 0; y < static_cast<std::size_t>(rows); ++y) {
                unsigned char *row = target + y * stride + 1;
                const unsigned char *above = y > 0 ? row - stride : up.data();
                for (std::size_t from = 0; from < n; from += part)
                    PngUnfilter::pixelsPart(bpp, in[y * stride], row, in.data() + y * stride + 1,
                        above, from, std::min(n, from + part));
                QVERIFY2(std::equal(row, row + n, expected.begin() + y * stride + 1),
                    qPrintable(QStringLiteral("row %1 (filter %2) in parts of %3%4")
                                   .arg(y)
                                   .arg(data[y * stride])
                                   .arg(part)
                                   .arg(inPlace ? ", in place" : "")));
            }
        }
    }
}

// Qt reads uninitialised memory for these: the composite follows the PNG
// standard (the colour counts, alpha does not) and is the same every time.
void TestLayerComposer::png16BitRgbWithTrnsIsStable()
{
    // Unlike pngKinds(), this test takes its expected values from the samples themselves and not
    // from an image decoded by Qt.
    PngSpec png = pngKind(2, 16);
    addTrns(png);
    const std::vector<std::uint16_t> samples = pngSamples(png, 9);
    const QByteArray bytes = TestSupport::pngBytes(png, samples);
    const SeparationMask first = SeparationDecoder::decode(bytes.constData(), bytes.size());
    for (int run = 0; run < 3; ++run) {
        const SeparationMask again = SeparationDecoder::decode(bytes.constData(), bytes.size());
        for (int y = 0; y < png.height; ++y)
            for (int x = 0; x < png.width; ++x) {
                // Three samples a pixel: pixel (2, 1) in a row of 37 starts at (37 + 2) * 3 = 117.
                const std::size_t at = static_cast<std::size_t>((y * png.width + x) * 3);
                // Sixteen bits become eight by dividing by 257 and rounding: 128 gives 0.498 and
                // so 0, while 129 gives 0.502 and so 1. A channel below 129 is therefore black.
                const bool expected
                    = samples[at] >= 129 || samples[at + 1] >= 129 || samples[at + 2] >= 129;
                QCOMPARE(again.test(x, y), expected);
                QCOMPARE(again.test(x, y), first.test(x, y));
            }
    }
}

namespace {

// A PNG's chunks, to damage one and write the file again with every other
// CRC right.
struct Chunk
{
    // The four letters of the type. Length and CRC are not kept, because pngOf() works both out
    // again from the two fields.
    QByteArray type;
    QByteArray data;
};

std::vector<Chunk> chunksOf(const QByteArray &png)
{
    std::vector<Chunk> chunks;
    // Starts after the eight-byte signature. A chunk takes 12 bytes besides its data: length, type
    // and CRC, four each. A 13-byte IHDR thus fills 25 bytes and the next chunk begins at 33.
    for (int at = 8; at + 12 <= png.size();) {
        const auto *p = reinterpret_cast<const unsigned char *>(png.constData()) + at;
        const int length
            = static_cast<int>((std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
        chunks.push_back({ png.mid(at + 4, 4), png.mid(at + 8, length) });
        at += 12 + length;
    }
    return chunks;
}

QByteArray pngOf(const std::vector<Chunk> &chunks)
{
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    for (const Chunk &c : chunks) {
        const auto put32 = [&out](std::uint32_t v) {
            for (int k = 3; k >= 0; --k)
                out += static_cast<char>((v >> (8 * k)) & 0xFF);
        };
        put32(static_cast<std::uint32_t>(c.data.size()));
        // The CRC covers the type and the data but not the length, so the two are joined before it
        // is taken.
        const QByteArray body = c.type + c.data;
        out += body;
        put32(static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef *>(body.constData()), body.size())));
    }
    return out;
}

// The stored CRC of the chunk of that type made wrong.
QByteArray wrongCrc(const QByteArray &png, const char *type)
{
    QByteArray out = png;
    // The search takes the first place where the four letters occur. The length field stands just
    // before them and the CRC follows the data.
    const int at = out.indexOf(type);
    const auto *p = reinterpret_cast<const unsigned char *>(out.constData()) + at - 4;
    const int length
        = static_cast<int>((std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    // Flipping one bit always changes the byte, so the stored CRC cannot come out right by chance.
    out[at + 4 + length] = static_cast<char>(out[at + 4 + length] ^ 0x40);
    return out;
}

} // namespace

void TestLayerComposer::pngRefusedAsQtRefuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = TestSupport::pngBytes(pngKind(0, 8), pngSamples(pngKind(0, 8), 4));
    // Keeps the chunk type and the first 16 bytes of compressed data.
    QTest::newRow("cut in the image data") << good.left(good.indexOf("IDAT") + 20);
    // 33 bytes are the signature and the complete IHDR chunk, so the header can be read but no
    // image data follows.
    QTest::newRow("cut after the header") << good.left(33);
    QByteArray badData = good;
    // Leaves the type and the first four data bytes alone and stops before the chunk's CRC, which
    // then no longer matches the overwritten data.
    for (int i = badData.indexOf("IDAT") + 8; i < badData.indexOf("IEND") - 8; ++i)
        badData[i] = static_cast<char>(0x5A);
    QTest::newRow("image data garbage") << badData;
    QByteArray badHeader = good;
    // Byte 24 follows the signature (8), the chunk's length and type (8) and the width and height
    // (8).
    badHeader[24] = 7; // bit depth 7
    QTest::newRow("impossible bit depth") << badHeader;
    QTest::newRow("signature only") << good.left(8);

    // Damage the archive's CRC cannot see: the image's own checksums, and
    // chunks out of order. Qt refuses each; so does the tool.
    const QByteArray rgba = TestSupport::pngBytes(pngKind(6, 8), pngSamples(pngKind(6, 8), 5));
    for (const QByteArray *image : { &good, &rgba }) {
        const QString kind = image == &good ? QStringLiteral("grey") : QStringLiteral("RGBA");
        QTest::addRow("%s, wrong IHDR CRC", qPrintable(kind)) << wrongCrc(*image, "IHDR");
        QTest::addRow("%s, wrong IDAT CRC", qPrintable(kind)) << wrongCrc(*image, "IDAT");
        std::vector<Chunk> chunks = chunksOf(*image);
        Chunk &idat = chunks[1];
        QVERIFY(idat.type == "IDAT");
        std::vector<Chunk> adler = chunks;
        // A zlib stream ends with its Adler-32, so this changes the checksum's lowest byte.
        // pngOf() writes a matching chunk CRC, which leaves the stream's own checksum as the one
        // thing that is wrong.
        adler[1].data[adler[1].data.size() - 1] = static_cast<char>(adler[1].data.back() ^ 1);
        QTest::addRow("%s, wrong Adler-32", qPrintable(kind)) << pngOf(adler);
        std::vector<Chunk> bit = chunks;
        // Here too the chunk CRC is made to match, so the damage shows only when the data is
        // inflated.
        bit[1].data[bit[1].data.size() / 2]
            = static_cast<char>(bit[1].data[bit[1].data.size() / 2] ^ 0x10);
        QTest::addRow("%s, one flipped bit in the image data", qPrintable(kind)) << pngOf(bit);
        // IEND has no data, so the chunk is just the 12 bytes of length, type and CRC.
        QTest::addRow("%s, no IEND", qPrintable(kind)) << image->left(image->size() - 12);
        QTest::addRow("%s, wrong IEND CRC", qPrintable(kind)) << wrongCrc(*image, "IEND");
        std::vector<Chunk> window = chunks;
        window[1].data[0] = static_cast<char>(0x88); // window field 8: 64 KiB
        // zlib requires the two header bytes, read as one number, to be a multiple of 31. 0x8800 %
        // 31 is 3, so the second byte is 28, and 0x881C is 31 * 1124. With that check met, the
        // window size is the only fault in the header.
        window[1].data[1] = static_cast<char>(31 - (0x8800 % 31)); // FCHECK
        QTest::addRow("%s, zlib window field above 7", qPrintable(kind)) << pngOf(window);
    }
    // A second, shorter palette.
    const QByteArray palette = TestSupport::pngBytes(pngKind(3, 8), pngSamples(pngKind(3, 8), 6));
    std::vector<Chunk> twice = chunksOf(palette);
    const auto plte
        = std::find_if(twice.begin(), twice.end(), [](const Chunk &c) { return c.type == "PLTE"; });
    QVERIFY(plte != twice.end());
    // The added palette has a single white entry and a correct CRC, so only its being the second
    // one is wrong.
    twice.insert(plte + 1, { QByteArray("PLTE"), QByteArray("\xff\xff\xff", 3) });
    QTest::newRow("a second PLTE") << pngOf(twice);
}

void TestLayerComposer::pngRefusedAsQtRefuses()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(QImage::fromData(bytes).isNull());
    QVERIFY_EXCEPTION_THROWN(
        SeparationDecoder::decode(bytes.constData(), bytes.size()), std::runtime_error);
    QVERIFY_EXCEPTION_THROWN(decodeWithScratch(bytes), std::runtime_error);
    bool inPlace = false;
    QVERIFY_EXCEPTION_THROWN(decodeInPlace(bytes, true, &inPlace), std::runtime_error);
}

// Image data split by another chunk: whatever Qt makes of it, the tool
// makes too.
void TestLayerComposer::pngAsQtDecides()
{
    const QByteArray rgba = TestSupport::pngBytes(pngKind(6, 8), pngSamples(pngKind(6, 8), 7));
    std::vector<Chunk> chunks = chunksOf(rgba);
    QVERIFY(chunks[1].type == "IDAT");
    const QByteArray data = chunks[1].data;
    chunks[1].data = data.left(data.size() / 2);
    chunks.insert(chunks.begin() + 2,
        { { QByteArray("tEXt"), QByteArray("a\0b", 3) },
            { QByteArray("IDAT"), data.mid(data.size() / 2) } });
    const QByteArray split = pngOf(chunks);
    const QImage qt = QImage::fromData(split);
    if (qt.isNull()) {
        QVERIFY_EXCEPTION_THROWN(
            SeparationDecoder::decode(split.constData(), split.size()), std::runtime_error);
        return;
    }
    const SeparationMask mask = SeparationDecoder::decode(split.constData(), split.size());
    const SeparationMask reference = SeparationMask::fromImage(qt);
    for (int y = 0; y < qt.height(); ++y)
        for (int x = 0; x < qt.width(); ++x)
            QCOMPARE(mask.test(x, y), reference.test(x, y));
    // Given a mask to decode into, Qt's pixels are handed back instead.
    bool inPlace = true;
    QVERIFY(sameMask(decodeInPlace(split, true, &inPlace), reference));
    QVERIFY(!inPlace);
}

// Image data in several chunks one after another, as most writers split
// them: inflated whole (joined first) or streamed, the pixels Qt decodes.
void TestLayerComposer::pngImageDataInChunks()
{
    for (const int colourType : { 6, 0 }) {
        PngSpec kind = pngKind(colourType, 8);
        kind.width = 300;
        kind.height = 40;
        const QByteArray whole = TestSupport::pngBytes(kind, pngSamples(kind, 11));
        std::vector<Chunk> chunks = chunksOf(whole);
        const auto idat = std::find_if(
            chunks.begin(), chunks.end(), [](const Chunk &c) { return c.type == "IDAT"; });
        QVERIFY(idat != chunks.end());
        const QByteArray data = idat->data;
        const int third = data.size() / 3;
        idat->data = data.left(third);
        chunks.insert(idat + 1,
            { { QByteArray("IDAT"), data.mid(third, third) },
                { QByteArray("IDAT"), data.mid(2 * third) } });
        const QByteArray split = pngOf(chunks);
        const QImage qt = QImage::fromData(split);
        QVERIFY(!qt.isNull());
        const SeparationMask reference = SeparationMask::fromImage(qt);
        QVERIFY(sameMask(SeparationDecoder::decode(split.constData(), split.size()), reference));
        QVERIFY(sameMask(decodeWithScratch(split), reference));
        QVERIFY(wholeRowsRead(split, reference));
    }
}

// Qt reads a BMP cut short with rows it never filled: refused instead.
void TestLayerComposer::truncatedBmpRefused()
{
    QImage image = randomImage(40, 30, 9);
    QByteArray bmp;
    QBuffer buffer(&bmp);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "BMP"));
    // The whole file must decode first, otherwise the refusals below would prove nothing.
    const SeparationMask whole = SeparationDecoder::decode(bmp.constData(), bmp.size());
    QCOMPARE(whole.width(), 40);
    // Half the file still has its full header, so the declared size looks right and only the rows
    // are missing.
    const QByteArray cut = bmp.left(bmp.size() / 2);
    QVERIFY_EXCEPTION_THROWN(
        SeparationDecoder::decode(cut.constData(), cut.size()), std::runtime_error);
    // A few hundred bytes declaring a large image.
    QByteArray large = bmp.left(349);
    // BMP stores the width at byte 18 and the height at byte 22, low byte first: 12830 is 0x321E,
    // so 1E then 32. The upper bytes are zero already, as the image was 40 x 30. Both sizes are
    // below the limit of 20000, so the refusal has to come from the missing data, and
    // std::runtime_error, which std::length_error does not derive from, confirms that.
    large[18] = static_cast<char>(12830 & 0xFF);
    large[19] = static_cast<char>(12830 >> 8);
    large[22] = 0;
    large[23] = static_cast<char>(16384 >> 8);
    QVERIFY_EXCEPTION_THROWN(
        SeparationDecoder::decode(large.constData(), large.size()), std::runtime_error);
}

void TestLayerComposer::declaredSizeGuard()
{
    // A header declaring 30000 x 30000 pixels: refused before anything the
    // size of the image is asked for.
    PngSpec huge = pngKind(0, 8);
    QByteArray bytes = TestSupport::pngBytes(huge, pngSamples(huge, 1));
    // The width is at byte 16 and the height at byte 20, high byte first: 30000 is 0x7530, so 75
    // then 30. The header's CRC is not renewed, yet declaredSize() must still report the numbers.
    for (int k = 0; k < 2; ++k) {
        const int at = 16 + 4 * k;
        bytes[at] = 0;
        bytes[at + 1] = 0;
        bytes[at + 2] = static_cast<char>(30000 >> 8);
        bytes[at + 3] = static_cast<char>(30000 & 0xFF);
    }
    int w = 0, h = 0;
    QVERIFY(SeparationDecoder::declaredSize(bytes.constData(), bytes.size(), &w, &h));
    QCOMPARE(QSize(w, h), QSize(30000, 30000));
    try {
        SeparationDecoder::decode(bytes.constData(), bytes.size());
        QFAIL("decoded");
    } catch (const std::length_error &error) {
        QCOMPARE(QString::fromUtf8(error.what()),
            QStringLiteral("its header declares 30000 x 30000 pixels, more than the 20000 x "
                           "20000 the tool accepts"));
    }
    // Other formats: their own header, read by Qt.
    QImage bmp(20001, 1, QImage::Format_RGB32);
    bmp.fill(Qt::white);
    QByteArray bmpBytes;
    QBuffer buffer(&bmpBytes);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(bmp.save(&buffer, "BMP"));
    QVERIFY_EXCEPTION_THROWN(
        SeparationDecoder::decode(bmpBytes.constData(), bmpBytes.size()), std::length_error);
}

// Through the reader: separations of different sizes either way, one a PNG
// of a kind, the other of another, against painting every set pixel.
// The composite takes the first separation's size, the second clipped or
// padded; where the RGBA separation is as large as the composite, it is
// inflated into the composite's memory, first or second.
void TestLayerComposer::jobSeparationSizesBothWays()
{
    QTemporaryDir dir;
    PngSpec rgba = pngKind(6, 8);
    PngSpec small = pngKind(3, 4);
    small.width = 20;
    small.height = 30;
    PngSpec palette = pngKind(3, 8);
    PngSpec wideRgba = pngKind(6, 8);
    wideRgba.width = 1300;
    wideRgba.height = 30;
    PngSpec widePalette = pngKind(3, 8);
    widePalette.width = 1300;
    widePalette.height = 30;
    const QByteArray rgbaBytes = TestSupport::pngBytes(rgba, pngSamples(rgba, 5));
    const QByteArray smallBytes = TestSupport::pngBytes(small, pngSamples(small, 6));
    const QByteArray paletteBytes = TestSupport::pngBytes(palette, pngSamples(palette, 7));
    const QByteArray wideRgbaBytes = TestSupport::pngBytes(wideRgba, pngSamples(wideRgba, 8));
    const QByteArray widePaletteBytes
        = TestSupport::pngBytes(widePalette, pngSamples(widePalette, 9));
    const std::vector<std::pair<QByteArray, QByteArray>> pairs { { rgbaBytes, smallBytes },
        { smallBytes, rgbaBytes }, { paletteBytes, rgbaBytes }, { rgbaBytes, paletteBytes },
        { widePaletteBytes, wideRgbaBytes }, { rgbaBytes, rgbaBytes } };
    int n = 0;
    for (const auto &[first, second] : pairs) {
        const QString path = dir.filePath(QStringLiteral("job%1.zorud").arg(n++));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(TestSupport::handZip(
            { TestSupport::handEntry("pcbj.info",
                  R"({"Layers": [{"Separations": [{"File": "a.png"}, {"File": "b.png"}]}]})"),
                TestSupport::handEntry("a.png", first, 8),
                TestSupport::handEntry("b.png", second, 0) }));
        file.close();
        const QImage composite = ZipFileReader(path).compose_layer(0);
        const QImage expected
            = LayerComposer::composeByPainting(QImage::fromData(first), QImage::fromData(second));
        QCOMPARE(composite.size(), QImage::fromData(first).size());
        QVERIFY2(composite == expected, qPrintable(QStringLiteral("pair %1").arg(n - 1)));
    }
}

void TestLayerComposer::scratchPlan_data()
{
    QTest::addColumn<qulonglong>("wants0");
    QTest::addColumn<qulonglong>("wants1");
    QTest::addColumn<uint>("cores");
    QTest::addColumn<qulonglong>("at1");
    QTest::addColumn<qulonglong>("size0");
    QTest::addColumn<qulonglong>("size1");
    QTest::addColumn<bool>("inTurn");
    // A composite of 1600 bytes, up to 1700 of scratch.
    QTest::newRow("grey beside grey: side by side, the second aligned")
        << 401ull << 401ull << 15u << 448ull << 401ull << 401ull << false;
    QTest::newRow("RGB beside RGB: in turn")
        << 1203ull << 1203ull << 15u << 0ull << 1203ull << 1203ull << true;
    QTest::newRow("RGB beside RGB on 2 cores: the first, the other streams")
        << 1203ull << 1203ull << 2u << 0ull << 1203ull << 0ull << false;
    QTest::newRow("palette beside RGBA: the RGBA, the palette streams")
        << 401ull << 1604ull << 15u << 0ull << 0ull << 1604ull << false;
    QTest::newRow("larger than the composite allows: both stream")
        << 1800ull << 1800ull << 15u << 0ull << 0ull << 0ull << false;
    QTest::newRow("one that streams anyway (interlaced)")
        << 0ull << 1604ull << 15u << 0ull << 0ull << 1604ull << false;
    QTest::newRow("neither") << 0ull << 0ull << 15u << 0ull << 0ull << 0ull << false;
}

void TestLayerComposer::scratchPlan()
{
    QFETCH(qulonglong, wants0);
    QFETCH(qulonglong, wants1);
    QFETCH(uint, cores);
    const std::size_t wants[2] = { wants0, wants1 };
    const SeparationDecoder::ScratchPlan plan = SeparationDecoder::planScratch(wants, 1600, cores);
    QCOMPARE(plan.at[0], std::size_t(0));
    QTEST(qulonglong(plan.at[1]), "at1");
    QTEST(qulonglong(plan.size[0]), "size0");
    QTEST(qulonglong(plan.size[1]), "size1");
    QTEST(plan.inTurn, "inTurn");
    QCOMPARE(plan.end, std::max(plan.at[0] + plan.size[0], plan.at[1] + plan.size[1]));
}

// The composite's memory holds what a decoder left there while it is
// mapped, and outlives the image it was made for in the image's copies.
void TestLayerComposer::compositeMemory()
{
    const int width = 700, height = 500;
    const std::size_t bytes = std::size_t(width) * height * 4 + 999;
    QImage image = LayerComposer::allocate(width, height, bytes);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(width, height));
    QCOMPARE(image.format(), QImage::Format_RGB32);
    uchar *const bits = image.bits();
    for (std::size_t i = 0; i < bytes; ++i)
        bits[i] = static_cast<uchar>(i * 7 + i / 4096);
    LayerComposer::faultIn(bits, bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        QVERIFY(bits[i] == static_cast<uchar>(i * 7 + i / 4096));

    const QImage a = randomImage(width, height, 3);
    const QImage b = randomImage(width - 3, height + 2, 4, 0.05);
    LayerComposer::composeInto(SeparationMask::fromImage(a), SeparationMask::fromImage(b), &image);
    const QImage copy = image;
    image = QImage();
    QCOMPARE(copy, LayerComposer::composeByPainting(a, b));
    QVERIFY(LayerComposer::allocate(0, 10).isNull());
    QVERIFY(LayerComposer::allocate(SeparationMask::maxSide + 1, 10).isNull());
}

// How the rows of the two separations come to be done while the composite
// is written behind them.
enum class Rows {
    BeforeStart, // all done before the threads start
    InOrder, // row by row, the second separation a few rows behind
    Reversed, // from the last row up
    FirstHalf, // the rest never (a decoder gave up)
    SecondNever, // the second separation not decoded in place at all
};
Q_DECLARE_METATYPE(Rows)

void TestLayerComposer::composeBehind_data()
{
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<int>("secondHeight");
    QTest::newRow("all done first") << Rows::BeforeStart << 300;
    QTest::newRow("in order") << Rows::InOrder << 300;
    QTest::newRow("in order, the second shorter") << Rows::InOrder << 170;
    QTest::newRow("in order, the second taller") << Rows::InOrder << 333;
    QTest::newRow("last row first") << Rows::Reversed << 300;
    QTest::newRow("first half only") << Rows::FirstHalf << 300;
    QTest::newRow("second never") << Rows::SecondNever << 300;
}

// Rows composed behind the decoders are the composite's rows: finish() names
// how far they reach, no further than the rows both separations have done,
// and the rest composed from there gives the composite painted point by
// point.
void TestLayerComposer::composeBehind()
{
    QFETCH(Rows, rows);
    QFETCH(int, secondHeight);
    const int width = 523, height = 300;
    const QImage a = randomImage(width, height, 21);
    const QImage b = randomImage(width - 40, secondHeight, 22, 0.05);
    const SeparationMask reference[2]
        = { SeparationMask::fromImage(a), SeparationMask::fromImage(b) };
    SeparationMask masks[2];
    DoneRows done[2] = { DoneRows(height), DoneRows(secondHeight) };
    // Memory for four threads to map in first.
    const std::size_t mapped = 4 * LayerComposer::faultChunk;
    QImage composite = LayerComposer::allocate(width, height, mapped);
    QVERIFY(!composite.isNull());
    composite.fill(Qt::red);
    ComposeBehind::Source sources[2];
    for (int k = 0; k < 2; ++k) {
        sources[k].mask = &masks[k];
        sources[k].done = &done[k];
    }
    // A mask is made by its decoder, after the threads have started, unless
    // all is done first.
    const auto make = [&] {
        for (int k = 0; k < 2; ++k)
            masks[k] = reference[k];
    };
    const auto doneRow = [&](int k, int y) {
        if (y >= 0 && y < done[k].rows())
            done[k].done(y);
    };
    if (rows == Rows::BeforeStart) {
        make();
        for (int k = 0; k < 2; ++k)
            for (int y = 0; y < done[k].rows(); ++y)
                done[k].done(y);
    }
    ComposeBehind behind(
        sources[0], sources[1], composite.bits(), composite.bytesPerLine(), width, height, mapped);
    behind.start();
    int limit = height; // the rows both separations have done, from the top
    switch (rows) {
    case Rows::BeforeStart:
        break;
    case Rows::InOrder:
        make();
        for (int y = 0; y < std::max(height, secondHeight) + 5; ++y) {
            doneRow(0, y);
            doneRow(1, y - 5);
            if (y % 64 == 0)
                QThread::usleep(200); // the threads catch up now and then
        }
        break;
    case Rows::Reversed:
        make();
        for (int y = std::max(height, secondHeight) - 1; y >= 0; --y) {
            doneRow(0, y);
            doneRow(1, y);
        }
        break;
    case Rows::FirstHalf:
        make();
        limit = height / 2;
        for (int y = 0; y < limit; ++y) {
            doneRow(0, y);
            doneRow(1, y);
        }
        // Time enough for the threads to compose some of them, on a loaded
        // machine and in the sanitizer build too.
        QThread::msleep(200);
        break;
    case Rows::SecondNever:
        make();
        limit = 0;
        for (int y = 0; y < height; ++y)
            doneRow(0, y);
        break;
    }
    const int composed = behind.finish();
    QVERIFY2(composed <= limit, qPrintable(QString::number(composed)));
    QVERIFY(composed >= 0);
    if (rows == Rows::FirstHalf)
        QVERIFY(composed > 0); // the threads had 200 ms for it
    const QImage expected = LayerComposer::composeByPainting(a, b);
    for (int y = 0; y < composed; ++y)
        QVERIFY2(std::memcmp(
                     composite.constScanLine(y), expected.constScanLine(y), std::size_t(width) * 4)
                == 0,
            qPrintable(QStringLiteral("row %1 of %2").arg(y).arg(composed)));
    LayerComposer::composeInto(masks[0], masks[1], &composite, composed);
    QCOMPARE(composite, expected);
}

// The composite's rows wait for the decoders to have read every filtered
// row of theirs that lies where a composite's row goes: here two grey
// images held whole side by side in the composite's memory, as the scratch
// plan lays them out, their rows done one by one.
void TestLayerComposer::composeBehindLeavesScratchUntilRead()
{
    const int width = 400, height = 120;
    const std::size_t stride = width + 1; // a filter byte and a byte a pixel
    const std::size_t second = (stride * height + 63) / 64 * 64;
    const std::size_t mapped = 4 * LayerComposer::faultChunk;
    QImage composite = LayerComposer::allocate(width, height, mapped);
    QVERIFY(!composite.isNull());
    uchar *const bits = composite.bits();
    const std::size_t scratchEnd = second + stride * height;
    const auto pattern = [](std::size_t i) { return static_cast<uchar>(i * 13 + 5); };
    for (std::size_t i = 0; i < scratchEnd; ++i)
        bits[i] = pattern(i);
    const QImage a = randomImage(width, height, 31);
    const QImage b = randomImage(width, height, 32);
    SeparationMask masks[2] = { SeparationMask::fromImage(a), SeparationMask::fromImage(b) };
    DoneRows done[2] = { DoneRows(height), DoneRows(height) };
    ComposeBehind::Source sources[2];
    for (int k = 0; k < 2; ++k) {
        sources[k].mask = &masks[k];
        sources[k].done = &done[k];
        sources[k].scratchAt = k == 0 ? 0 : second;
        sources[k].scratchStride = stride;
    }
    ComposeBehind behind(
        sources[0], sources[1], bits, composite.bytesPerLine(), width, height, mapped);
    behind.start();
    // The rows not yet done hold what the decoder left there.
    const auto intact = [&](int k, int from) {
        const std::size_t begin = (k == 0 ? 0 : second) + std::size_t(from) * stride;
        const std::size_t end = (k == 0 ? 0 : second) + std::size_t(height) * stride;
        for (std::size_t i = begin; i < end; ++i)
            if (bits[i] != pattern(i))
                return false;
        return true;
    };
    for (int y = 0; y < height; ++y) {
        QThread::usleep(50);
        QVERIFY2(intact(0, y) && intact(1, y), qPrintable(QStringLiteral("row %1").arg(y)));
        done[0].done(y);
        done[1].done(y);
    }
    const int composed = behind.finish();
    LayerComposer::composeInto(masks[0], masks[1], &composite, composed);
    QCOMPARE(composite, LayerComposer::composeByPainting(a, b));
}

// Runs the tests under QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestLayerComposer)
#include "tst_layercomposer.moc"
