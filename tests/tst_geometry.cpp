// The arithmetic behind the view, the overlays and "Update SP", without a
// window.
#include "dropdetector.h"
#include "gridgeometry.h"
#include "registration.h"
#include "statustext.h"
#include "traygeometry.h"
#include "unittext.h"
#include "viewgeometry.h"

#include <QtTest>

#include <cmath>

using Json = nlohmann::ordered_json;
using DropDetector::DropPosition;
// Checks pure functions against values worked out beforehand, most of them kept in tables. A slot
// ending in _data fills the table, and Qt Test then runs the slot of the same base name once per
// row, where QFETCH reads the columns by name and type, so a renamed or retyped column must change
// in both. Vectors of drop positions travel through such a table as QVariant, which is why their
// type is declared to the meta-type system here, ahead of the class. The slots share no state, so
// they can run singly or in any order.
Q_DECLARE_METATYPE(std::vector<DropPosition>)

class TestGeometry : public QObject
{
    Q_OBJECT

private slots:
    void fitFactor_data();
    void fitFactor();
    void floorToPixel_data();
    void floorToPixel();
    void rulerLength_data();
    void rulerLength();
    void trayRect_data();
    void trayRect();
    void gridLines();
    void gridVisibility();

    void candidates_data();
    void candidates();
    void boundsAndInside();
    void composedImagesHaveNoCiDrops();

    void registration_data();
    void registration();
    void offsetText_data();
    void offsetText();
    void statusLines();
    void changesText();
};

void TestGeometry::fitFactor_data()
{
    QTest::addColumn<QSizeF>("viewport");
    QTest::addColumn<QSizeF>("content");
    // Width decides: 800 / 1000 = 0.8, while the stretched height of about 510.6 would allow 600 /
    // 510.6 = 1.175.
    QTest::newRow("1000 x 500 at the reset scale")
        << QSizeF(800, 600) << QSizeF(1000, 500 * ViewGeometry::verticalStretch);
    // Here the content is enlarged and height decides: 600 / 10.21 is about 58.75, below the 80
    // that the width would allow. Without the stretch the factor would be 60.
    QTest::newRow("10 x 10") << QSizeF(800, 600) << QSizeF(10, 10 * ViewGeometry::verticalStretch);
    // A shrinking case bounded by height: 600 / 5000 = 0.12 against 800 / 300 = 2.67.
    QTest::newRow("tall") << QSizeF(800, 600) << QSizeF(300, 5000);
    QTest::newRow("tray") << QSizeF(1920, 1080)
                          << QSizeF(5674, 5556 * ViewGeometry::verticalStretch);
}

// Against Qt's own aspect-ratio scaling.
void TestGeometry::fitFactor()
{
    QFETCH(QSizeF, viewport);
    QFETCH(QSizeF, content);
    const double factor = ViewGeometry::fitFactor(viewport, content);
    // Qt returns the scaled size and not the factor, so the comparison multiplies the content by
    // the factor and allows 1e-9 for rounding in either calculation.
    const QSizeF fitted = content.scaled(viewport, Qt::KeepAspectRatio);
    QVERIFY(std::abs(content.width() * factor - fitted.width()) < 1e-9);
    QVERIFY(std::abs(content.height() * factor - fitted.height()) < 1e-9);
    // A viewport with no width and an invalid content size (QSizeF() is -1 x -1) must both give
    // exactly 0, the value that stands for "no fit possible". QCOMPARE's relative tolerance
    // shrinks to nothing beside 0, so a tiny factor would fail too.
    QCOMPARE(ViewGeometry::fitFactor(QSizeF(0, 600), content), 0.0);
    QCOMPARE(ViewGeometry::fitFactor(viewport, QSizeF()), 0.0);
}

void TestGeometry::floorToPixel_data()
{
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QPointF>("centre");
    QTest::newRow("inside") << QPointF(10.7, 3.2) << QPoint(10, 3) << QPointF(10.5, 3.5);
    // Rounding goes down, not towards zero: -0.3 lies in pixel -1, whose centre is -0.5. A plain
    // cast to int would give pixel 0 and make the pixels either side of the origin share one
    // number.
    QTest::newRow("negative") << QPointF(-0.3, 2.99) << QPoint(-1, 2) << QPointF(-0.5, 2.5);
    // A point exactly on a border belongs to the pixel that starts there, so 11.0 gives pixel 11
    // and centre 11.5.
    QTest::newRow("on a border") << QPointF(11.0, 3.0) << QPoint(11, 3) << QPointF(11.5, 3.5);
    QTest::newRow("negative border") << QPointF(-2.0, -0.0) << QPoint(-2, 0) << QPointF(-1.5, 0.5);
}

void TestGeometry::floorToPixel()
{
    QFETCH(QPointF, point);
    QFETCH(QPoint, pixel);
    QFETCH(QPointF, centre);
    QCOMPARE(ViewGeometry::floorToPixel(point), pixel);
    QCOMPARE(ViewGeometry::pixelCentre(point), centre);
}

void TestGeometry::rulerLength_data()
{
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<QString>("text");
    // The ends move to the centres (10.5, 20.5) and (13.5, 24.5), so dx = 3 and dy = 4, a length
    // of 5 pixels. In micrometres that is the root of (3 x 35.25)² + (4 x 36)², about 178.66;
    // multiplying 5 by a single pitch would be wrong.
    QTest::newRow("the Part's example")
        << QPointF(10.3, 20.7) << QPointF(13.9, 24.1) << "5.00 178.66";
    QTest::newRow("within one pixel") << QPointF(10.1, 20.1) << QPointF(10.9, 20.9) << "0.00 0.00";
    // This row and the vertical one pin which pitch goes with which axis: 100 pixels across are
    // 3525 µm, 100 pixels down are 3600 µm. Swapped pitches would pass neither.
    QTest::newRow("100 horizontally")
        << QPointF(0.5, 0.5) << QPointF(100.5, 0.5) << "100.00 3525.00";
    QTest::newRow("100 vertically") << QPointF(0.5, 0.5) << QPointF(0.5, 100.5) << "100.00 3600.00";
}

void TestGeometry::rulerLength()
{
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);
    QFETCH(QString, text);
    // Both ends are snapped before measuring, as lineLength takes the points as they come; that is
    // what makes a drag inside one pixel measure 0.
    const QPointF a = ViewGeometry::pixelCentre(from), b = ViewGeometry::pixelCentre(to);
    QCOMPARE(QString::asprintf("%.2f %.2f", ViewGeometry::lineLength(a, b),
                 ViewGeometry::lineLength(
                     a, b, ViewGeometry::groupAxisPitchUM, ViewGeometry::printAxisPitchUM)),
        text);
}

void TestGeometry::trayRect_data()
{
    QTest::addColumn<QSizeF>("image");
    QTest::addColumn<QRectF>("rect");
    // The rectangle is 200000 µm on each side, divided by the pitch of its axis: 200000 / 35.25 =
    // 5673.76 wide and 200000 / 36 = 5555.56 high. It is centred on the image, so x = (5000 -
    // 5673.76) / 2 = -336.88 and goes negative when the image is smaller than the tray.
    QTest::newRow("5000 x 4000") << QSizeF(5000, 4000)
                                 << QRectF(-336.87943262411363, -777.7777777777778,
                                        5673.758865248227, 5555.555555555556);
    // An image without size still gets the full tray, centred on the origin: the corner is minus
    // half the width and minus half the height.
    QTest::newRow("empty") << QSizeF(0,
        0) << QRectF(-2836.8794326241136, -2777.777777777778, 5673.758865248227, 5555.555555555556);
}

void TestGeometry::trayRect()
{
    QFETCH(QSizeF, image);
    QFETCH(QRectF, rect);
    const QRectF r = TrayGeometry::trayRect(image.width(), image.height(), 35.25, 36);
    QCOMPARE(r.x(), rect.x());
    QCOMPARE(r.y(), rect.y());
    QCOMPARE(r.width(), rect.width());
    QCOMPARE(r.height(), rect.height());
    // Square on screen once the view stretches the vertical by 36 / 35.25.
    QVERIFY(std::abs(r.width() - r.height() * ViewGeometry::verticalStretch) < 1e-6);
}

void TestGeometry::gridLines()
{
    const auto lines = GridGeometry::gridLines(25, 12);
    // Both borders are drawn, so 25 columns need 26 vertical lines and 12 rows need 13 horizontal
    // ones, 39 together.
    QCOMPARE(lines.size(), std::size_t(39));
    for (int i = 0; i <= 25; ++i) {
        QCOMPARE(lines[i].line, QLineF(i, 0, i, 12));
        // Major lines are counted from 0 in tens. The closing border at 25 is not major merely for
        // being a border.
        QCOMPARE(lines[i].major, i == 0 || i == 10 || i == 20);
    }
    for (int i = 0; i <= 12; ++i) {
        // The vertical lines come first in the vector, so the horizontal ones start at index 26,
        // one past the 25 columns.
        QCOMPARE(lines[26 + i].line, QLineF(0, i, 25, i));
        QCOMPARE(lines[26 + i].major, i == 0 || i == 10);
    }
    const auto empty = GridGeometry::gridLines(0, 0);
    // With no columns and no rows the two border lines at 0 remain, both of zero length; the
    // result is not an empty vector.
    QCOMPARE(empty.size(), std::size_t(2));
    QCOMPARE(empty[0].line.length(), 0.0);
}

void TestGeometry::gridVisibility()
{
    QVERIFY(!GridGeometry::gridVisible(true, 1));
    // The limit itself is excluded: at a scale of exactly 2 the grid stays hidden, and it shows
    // above that.
    QVERIFY(!GridGeometry::gridVisible(true, 2));
    QVERIFY(GridGeometry::gridVisible(true, 2.5));
    QVERIFY(!GridGeometry::gridVisible(false, 30));
}

// Masks drawn as text: '#' sets both bytes 0 and 1, 'c' byte 0 only, 'd'
// byte 1 only, '.' neither.
static QImage maskImage(const QStringList &rows)
{
    // The first row sets the width, so the list must not be empty and the rows should be equally
    // long: a shorter row would leave pixels uninitialised.
    QImage image(rows[0].size(), rows.size(), QImage::Format_RGB32);
    for (int y = 0; y < rows.size(); ++y)
        for (int x = 0; x < rows[y].size(); ++x) {
            const QChar c = rows[y][x];
            // In a little-endian RGB32 pixel byte 0 is blue and byte 1 is green. The small values
            // 7 and 9 show that anything other than zero counts as set, and the red of '.' shows
            // that byte 2 plays no part.
            image.setPixel(x, y,
                c == '#'       ? qRgb(0, 255, 255)
                    : c == 'c' ? qRgb(0, 0, 7)
                    : c == 'd' ? qRgb(0, 9, 0)
                               : qRgb(255, 0, 0));
        }
    return image;
}

void TestGeometry::candidates_data()
{
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<std::vector<DropPosition>>("ci");
    QTest::addColumn<std::vector<DropPosition>>("di");
    // A candidate is a 2 x 2 window whose four pixels are all set, named by its bottom-right
    // pixel. Positions are written row first, then column, counted from 0.
    QTest::newRow("2 x 2 block: its bottom-right pixel")
        << QStringList { "....", ".##.", ".##.", "...." } << std::vector<DropPosition> { { 2, 2 } }
        << std::vector<DropPosition> { { 2, 2 } };
    // A 3 x 3 block holds four overlapping windows, and each is reported: touching candidates are
    // not merged into one.
    QTest::newRow("3 x 3 block: four, row-major")
        << QStringList { "###", "###", "###" }
        << std::vector<DropPosition> { { 1, 1 }, { 1, 2 }, { 2, 1 }, { 2, 2 } }
        << std::vector<DropPosition> { { 1, 1 }, { 1, 2 }, { 2, 1 }, { 2, 2 } };
    QTest::newRow("isolated pixels: none")
        << QStringList { "#.#.", ".#.#", "#.#." } << std::vector<DropPosition> {}
        << std::vector<DropPosition> {};
    // No window ends in row 0 or column 0, so a block in the top-left corner is found at (1, 1),
    // while the last row and column can hold candidates.
    QTest::newRow("blocks at the borders")
        << QStringList { "##..##", "##..##", "......", "##..##", "##..##" }
        << std::vector<DropPosition> { { 1, 1 }, { 1, 5 }, { 4, 1 }, { 4, 5 } }
        << std::vector<DropPosition> { { 1, 1 }, { 1, 5 }, { 4, 1 }, { 4, 5 } };
    // The unequal indices of (1, 4) settle the order: the image has just two rows, so 4 can only
    // be the column.
    QTest::newRow("CI and DI apart")
        << QStringList { "cc.dd", "cc.dd" } << std::vector<DropPosition> { { 1, 1 } }
        << std::vector<DropPosition> { { 1, 4 } };
    // All four pixels have something set, but each channel has only two of the four, so the
    // channels must be tested separately rather than as "not black".
    QTest::newRow("mixed window is neither")
        << QStringList { "cd", "dc" } << std::vector<DropPosition> {}
        << std::vector<DropPosition> {};
    QTest::newRow("one row") << QStringList { "####" } << std::vector<DropPosition> {}
                             << std::vector<DropPosition> {};
}

void TestGeometry::candidates()
{
    QFETCH(QStringList, rows);
    QFETCH(std::vector<DropPosition>, ci);
    QFETCH(std::vector<DropPosition>, di);
    const QImage image = maskImage(rows);
    const auto found = DropDetector::findCandidates(image);
    QCOMPARE(found.ci, ci);
    QCOMPARE(found.di, di);
    QCOMPARE(found.ciTotal, std::int64_t(ci.size()));
    // Any other pixel format is converted first, with the same result.
    const auto converted
        = DropDetector::findCandidates(image.convertToFormat(QImage::Format_RGB888));
    QCOMPARE(converted.ci, ci);
    QCOMPARE(converted.di, di);
}

void TestGeometry::boundsAndInside()
{
    // Bounds are cut towards zero, unlike floorToPixel: -12.7 becomes -12, not -13. Replacing one
    // rounding by the other would shift the negative edges by one.
    const auto b = DropDetector::visibleBounds(QPointF(-12.7, -30.2), QPointF(812.9, 570.4));
    QCOMPARE(b.x1, -12);
    QCOMPARE(b.y1, -30);
    QCOMPARE(b.x2, 812);
    QCOMPARE(b.y2, 570);
    QCOMPARE(DropDetector::boundsLine(b), std::string("-12 -30 812 570\n"));
    QVERIFY(DropDetector::inside({ 0, 0 }, b));
    // The corners cut to 0, 0, 10 and 10. The checks below show that all four edges are exclusive,
    // so 0 and 10 are outside and 9 is inside.
    const auto c = DropDetector::visibleBounds(QPointF(0.4, 0.6), QPointF(10, 10));
    QVERIFY(!DropDetector::inside({ 0, 5 }, c));
    QVERIFY(!DropDetector::inside({ 5, 0 }, c));
    QVERIFY(!DropDetector::inside({ 10, 5 }, c));
    QVERIFY(!DropDetector::inside({ 5, 10 }, c));
    QVERIFY(DropDetector::inside({ 9, 9 }, c));

    // The bounds filter while scanning keeps exactly the inside candidates.
    QImage image(300, 200, QImage::Format_RGB32);
    // Solid green sets byte 1 everywhere, so every pixel outside row 0 and column 0 is a DI
    // candidate.
    image.fill(qRgb(0, 255, 0));
    const auto all = DropDetector::findCandidates(image);
    const DropDetector::Bounds view { 20, 30, 120, 90 };
    const auto kept = DropDetector::findCandidates(image, &view);
    QCOMPARE(kept.di, DropDetector::keepInside(all.di, view));
    // The total counts candidates before the bounds are applied, so it stays the same although
    // fewer positions are returned.
    QCOMPARE(kept.diTotal, all.diTotal);
    // Exclusive edges leave columns 21 to 119 and rows 31 to 89, which is 99 x 59 = 5841
    // positions.
    QCOMPARE(kept.di.size(), std::size_t(99 * 59));
}

void TestGeometry::composedImagesHaveNoCiDrops()
{
    QImage image(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y,
                (x / 8 + y / 8) % 3 == 0 ? 0xFF000000
                    : (x + y) % 2        ? 0xFF00FF00
                                         : 0xFFFFFF00);
    const auto found = DropDetector::findCandidates(image);
    QCOMPARE(found.ciTotal, std::int64_t(0));
    QVERIFY(found.diTotal > 0);
}

void TestGeometry::registration_data()
{
    QTest::addColumn<QPointF>("top");
    QTest::addColumn<double>("topHeight");
    QTest::addColumn<double>("baseHeight");
    QTest::addColumn<double>("baseGroup");
    QTest::addColumn<double>("basePrint");
    QTest::addColumn<QByteArray>("z");
    QTest::addColumn<QString>("report");
    QTest::newRow("identity") << QPointF(0, 0) << 1000.0 << 1000.0 << 7.25 << 12.5
                              << QByteArray("1234")
                              << "Updating start position to (7.25, 12.5) based on a pixel change "
                                 "of (0.0, 0.0) and set the Z start position to 1234 ";
    // The vertical change runs from bottom edge to bottom edge and counts upwards: 1000 - (559 +
    // 400) = 41. The start position is then 7.25 + 100 x 0.03525 and 12.5 + 41 x 0.036. The
    // expected text holds every digit of the doubles, so even reordering that arithmetic can fail
    // this row.
    QTest::newRow("worked example")
        << QPointF(100, 559) << 400.0 << 1000.0 << 7.25 << 12.5 << QByteArray("1234")
        << "Updating start position to (10.774999999999999, 13.975999999999999) based on a pixel "
           "change of (100.0, 41.0) and set the Z start position to 1234 ";
    QTest::newRow("left and below")
        << QPointF(-10, 10) << 1000.0 << 1000.0 << 0.0 << 0.0 << QByteArray("0")
        << "Updating start position to (-0.3525, -0.36) based on a pixel change of (-10.0, -10.0) "
           "and set the Z start position to 0 ";
    QTest::newRow("fractional")
        << QPointF(12.5, -0.25) << 10.0 << 10.0 << 1.0 << 2.0 << QByteArray("1000.5")
        << "Updating start position to (1.4406249999999998, 2.009) based on a pixel change of "
           "(12.5, 0.25) and set the Z start position to 1000.5 ";
    // The Z value keeps its JSON number type: 22.0 is printed as 22.0, while the integer 1234
    // above gets no decimal point.
    QTest::newRow("double total height")
        << QPointF(0, 0) << 5.0 << 5.0 << 0.0 << 0.0 << QByteArray("22.0")
        << "Updating start position to (0.0, 0.0) based on a pixel change of (0.0, 0.0) and set "
           "the Z start position to 22.0 ";
    // Very small and very large values switch to exponent form, with a sign and at least two
    // exponent digits: 1e-7 + 0.001 x 0.03525 gives 3.535e-05.
    QTest::newRow("tiny and huge")
        << QPointF(0.001, 0) << 5.0 << 5.0 << 1e-7 << 1e20 << QByteArray("1")
        << "Updating start position to (3.535e-05, 1e+20) based on a pixel change of (0.001, 0.0) "
           "and set the Z start position to 1 ";
}

void TestGeometry::registration()
{
    QFETCH(QPointF, top);
    QFETCH(double, topHeight);
    QFETCH(double, baseHeight);
    QFETCH(double, baseGroup);
    QFETCH(double, basePrint);
    QFETCH(QByteArray, z);
    QFETCH(QString, report);
    const auto change = Registration::pixelChange(top, topHeight, baseHeight);
    const auto position = Registration::newStartPosition({ baseGroup, basePrint }, change);
    QCOMPARE(QString::fromStdString(
                 Registration::reportText(position, change, Json::parse(z.toStdString()))),
        report);
}

void TestGeometry::offsetText_data()
{
    QTest::addColumn<QPointF>("top"); // where the drag, the keys or A left it
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("report"); // the report's numbers
    // Base 1000 tall at GroupAxis 7.25, PrintAxis 12.5; top 400 tall.
    QTest::newRow("right and up")
        << QPointF(40, 575)
        << "top 40.00 px right, 25.00 px up of the base -> GroupAxis 8.66 mm, PrintAxis 13.4 mm"
        << "(8.66, 13.4) based on a pixel change of (40.0, 25.0)";
    // The placement snaps to (40.95, 574.88), so the change is (40.95, 25.12). GroupAxis becomes
    // 7.25 + 40.95 x 0.03525 = 8.6934875: the report gives it in full, the status line rounds it
    // to five decimals and drops trailing zeros.
    QTest::newRow("found by the alignment")
        << QPointF(40.94808564767081, 1000 - 400 - 25.117435068263376)
        << "top 40.95 px right, 25.12 px up of the base -> GroupAxis 8.69349 mm, PrintAxis "
           "13.40432 mm"
        << "(8.6934875, 13.40432) based on a pixel change of (40.95, 25.12)";
    QTest::newRow("left and down")
        << QPointF(-3, 610)
        << "top 3.00 px left, 10.00 px down of the base -> GroupAxis 7.14425 mm, PrintAxis "
           "12.14 mm"
        << "(7.14425, 12.14) based on a pixel change of (-3.0, -10.0)";
    QTest::newRow("fractional")
        << QPointF(100.25, 558.5)
        << "top 100.25 px right, 41.50 px up of the base -> GroupAxis 10.78381 mm, PrintAxis "
           "13.994 mm"
        << "(10.7838125, 13.994) based on a pixel change of (100.25, 41.5)";
    QTest::newRow("dragged at a small zoom")
        << QPointF(-7.0133333333, 583.0066666667)
        << "top 7.01 px left, 16.99 px up of the base -> GroupAxis 7.0029 mm, PrintAxis "
           "13.11164 mm"
        << "(7.0028975, 13.11164) based on a pixel change of (-7.01, 16.99)";
    QTest::newRow("zero") << QPointF(0, 600)
                          << "top 0.00 px right, 0.00 px up of the base -> GroupAxis 7.25 mm, "
                             "PrintAxis 12.5 mm"
                          << "(7.25, 12.5) based on a pixel change of (0.0, 0.0)";
    // What rounds to zero from below shows as 0.00, never -0.00, and never
    // "left" or "down".
    QTest::newRow("negative zero")
        << QPointF(-0.0001, 600.0001)
        << "top 0.00 px right, 0.00 px up of the base -> GroupAxis 7.25 mm, PrintAxis 12.5 mm"
        << "(7.25, 12.5) based on a pixel change of (0.0, 0.0)";
}

// One placement through the whole chain: held to the 0.01 px grid, the
// status line's offset, and the report and the documents' values, the same
// numbers wherever they are shown.
void TestGeometry::offsetText()
{
    QFETCH(QPointF, top);
    QFETCH(QString, text);
    QFETCH(QString, report);
    // Snapping comes before the change is calculated, so the status line and the report start from
    // the same rounded numbers. Snapped later, the report would carry digits that the status line
    // does not show.
    const auto change = Registration::pixelChange(ViewGeometry::onPlacementGrid(top), 400, 1000);
    const auto position = Registration::newStartPosition({ 7.25, 12.5 }, change);
    QCOMPARE(StatusText::offsetText(position, change), text);
    const QString written = QString::fromStdString(Registration::reportText(position, change, 0));
    QCOMPARE(written,
        QStringLiteral("Updating start position to %1 and set the Z start position to 0 ")
            .arg(report));
    QVERIFY(text.endsWith(
        QStringLiteral("GroupAxis %1 mm, PrintAxis %2 mm")
            .arg(UnitText::mm(position.groupAxis), UnitText::mm(position.printAxis))));
}

void TestGeometry::statusLines()
{
    // Empty parts add no line, so four empty strings give an empty text rather than blank lines.
    QCOMPARE(StatusText::compose(QString(), QString(), QString(), QString()), QString());
    QCOMPARE(StatusText::compose(QStringLiteral("top ..."), QStringLiteral("b.zorud"), QString(),
                 QStringLiteral("Loaded the base job b.zorud")),
        QStringLiteral("top ...\nBase: b.zorud    Top: none\nLoaded the base job b.zorud"));
    // Negative zero must lose its sign here as well: -0.0 is shown as 0.00.
    QCOMPARE(StatusText::topOnlyText(-0.0, 12.5),
        QStringLiteral(
            "top at 0.00, 12.50 px (x right, y down from the corner); load a base job to "
            "see the start position"));
}

void TestGeometry::changesText()
{
    // The middle layer has no Z start. It is left out of the list but still counted, so the third
    // entry is reported as layer 3.
    const Json before = Json::parse(R"({"PositionInMM": {"GroupAxis": 0, "PrintAxis": 1.5},
        "Layers": [{"LayerStartPosZInUM": 0}, {}, {"LayerStartPosZInUM": 24}]})");
    const Json after = Json::parse(R"({"PositionInMM": {"GroupAxis": 8.66, "PrintAxis": 13.4},
        "Layers": [{"LayerStartPosZInUM": 48}, {}, {"LayerStartPosZInUM": 72}]})");
    // A missing PrintAxis is shown as "none" rather than 0, and an empty layer list produces no "Z
    // starts" line.
    const Json base = Json::parse(R"({"PositionInMM": {"GroupAxis": 7.25}, "Layers": []})");
    const Json baseAfter
        = Json::parse(R"({"PositionInMM": {"GroupAxis": 8.66, "PrintAxis": 13.4}, "Layers": []})");
    QCOMPARE(
        Registration::changesText(QStringLiteral("top.zorud"), Registration::writtenValues(before),
            Registration::writtenValues(after), QStringLiteral("base.zorud"),
            Registration::writtenValues(base), Registration::writtenValues(baseAfter)),
        QStringLiteral("Top job top.zorud: GroupAxis 0 -> 8.66 mm, PrintAxis 1.5 -> 13.4 mm\n"
                       "    Z starts: layer 1: 0 -> 48 µm, layer 3: 24 -> 72 µm\n"
                       "Base job base.zorud: GroupAxis 7.25 -> 8.66 mm, PrintAxis none -> 13.4 "
                       "mm"));
}

// Runs on a QCoreApplication, without a display. That suffices for QImage; a test that needs
// QPixmap or a widget would need a GUI application and does not belong here.
QTEST_GUILESS_MAIN(TestGeometry)
#include "tst_geometry.moc"
