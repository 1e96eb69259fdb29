// The job archive: reading, the number kinds, saving exactly and safely, and
// every failure leaving the archive as it was.
#include "archiveerror.h"
#include "archivesaver.h"
#include "durablereplace.h"
#include "entrydecoder.h"
#include "faultyfilesystem.h"
#include "jsonwriter.h"
#include "layercomposer.h"
#include "separationmask.h"
#include "testsupport.h"
#include "zipfilereader.h"

#include <QtTest>

#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Json = nlohmann::ordered_json;
using Entry = JobGenerator::Entry;
using namespace TestSupport;

namespace {

// Lists an archive as Python's zipfile sees it, one JSON object.
const char listScript[] = R"PY(
import json, struct, sys, zipfile, hashlib
def name(i):
    # The Info-ZIP Unicode path field (0x7075) names the entry where present.
    e = i.extra
    while len(e) >= 4:
        tag, size = struct.unpack("<HH", e[:4])
        if tag == 0x7075 and size > 5:
            return e[9:4 + size].decode("utf-8")
        e = e[4 + size:]
    return i.filename
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
out = {"comment": z.comment.decode("latin-1"), "bad": bad, "entries": []}
for i in z.infolist():
    out["entries"].append({"name": name(i),
        "raw": i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437").hex(), "method": i.compress_type,
        "utf8": bool(i.flag_bits & 0x800), "time": list(i.date_time), "extra": i.extra.hex(),
        "comment": i.comment.decode("latin-1"), "dir": i.is_dir(), "size": i.file_size,
        "sha": hashlib.sha256(z.read(i)).hexdigest(), "attr": i.external_attr})
print(json.dumps(out))
)PY";

// Python's zipfile serves as a second reader, independent of the code under test. Its testzip()
// reads each entry and gives the name of the first one whose CRC is wrong, so a null "bad" in the
// result means that all the entries read back whole.
Json listArchive(const QString &path)
{
    bool ok = false;
    const QByteArray out = python(QString::fromLatin1(listScript), { path }, &ok);
    // A run that fails gives a null Json, which a caller can tell from a listing with is_null(); a
    // listing is an object with "comment", "bad" and "entries" even when the archive holds no
    // entries.
    if (!ok)
        return Json();
    return Json::parse(out.toStdString());
}

QImage solid(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    // A QImage made from a size starts with undefined pixels, so the fill has to come before
    // anything sets or reads single ones.
    image.fill(colour);
    return image;
}

// Makes two PNGs for each layer, black but for one marked pixel whose place tells the layer. With
// the default 8 x 6, layer 0 marks (0, 0) in sep0_0.png and (0, 1) in sep1_0.png, and layer 1
// marks (1, 0) and (0, 2). The "+ 1" keeps the two marks of layer 0 off the same pixel, and the
// remainders keep setPixel() inside the image when there are more layers than columns or rows.
std::vector<Entry> imagesFor(int layers, int w = 8, int h = 6)
{
    std::vector<Entry> entries;
    for (int i = 0; i < layers; ++i) {
        QImage a = solid(w, h, qRgb(0, 0, 0));
        a.setPixel(i % w, 0, qRgb(255, 255, 255));
        QImage b = solid(w, h, qRgb(0, 0, 0));
        b.setPixel(0, (i + 1) % h, qRgb(9, 9, 9));
        entries.push_back({ QStringLiteral("sep0_%1.png").arg(i).toUtf8(), png(a) });
        entries.push_back({ QStringLiteral("sep1_%1.png").arg(i).toUtf8(), png(b) });
    }
    return entries;
}

// Turns a failure into its text. An empty result means that no ArchiveError was thrown, so a check
// that the text contains some message also fails when the action wrongly succeeds. Exceptions of
// other types pass through and fail the test by themselves.
QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const ArchiveError &error) {
        return error.message();
    }
    return QString();
}

} // namespace

// QtTest finds the private slots by name, pairs each test with the slot of the same name ending in
// _data, and calls init() before every test and every data row. So each row starts in an empty
// directory of its own, and a test may leave files behind or damage them without disturbing the
// next one.
class TestZipFileReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void readValues_data();
    void readValues();
    void oddFilesRefused_data();
    void oddFilesRefused();
    void height_data();
    void height();
    void zStarts_data();
    void zStarts();
    void startPositionSaved();
    void savedArchiveForm();
    void twoSavesAlike();
    void savesLeaveNoDescriptorOpen();
    void entriesLargerThanBuffers();
    void leftoverTempReplaced();
    void tempSymlinkNotFollowed();
    void symlinkedArchiveStaysLink();
    void permissionsKept();
    void nonAsciiNamesKept();

    void constructionFails_data();
    void constructionFails();
    void operationFails_data();
    void operationFails();
    void failedZUpdateChangesNothing();
    void nonFiniteRefused();
    void damagedEntryFailsSave();
    void noRoomRefusedEarly();
    void renameFailureKeepsArchive();
    void renameRefusedCopiesOver();
    void killedSaveLeavesOldOrNew();

    void foreignArchives_data();
    void foreignArchives();

    void composition_data();
    void composition();
    void compositionFails_data();
    void compositionFails();
    void compositionWhateverEntryMethods_data();
    void compositionWhateverEntryMethods();
    void sameArchiveTwoReaders();

private:
    // The defaults give a job with images for two layers, "pcbj.info" as the first entry and
    // deflated data. Tests that look for bytes inside the file, or that care about the order of
    // entries, pass the last two arguments themselves.
    QString job(const QByteArray &info, const std::vector<Entry> &images = imagesFor(2),
        bool infoFirst = true, bool deflate = true);
    // Owns the directory of the current test. Deleting the object removes the directory with its
    // files.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Counts the jobs made, and is not reset between tests; it keeps several jobs within one test
    // from sharing a path.
    int m_count = 0;
};

void TestZipFileReader::init()
{
    // Assigning the new directory destroys the previous one, which removes that test's files. This
    // is why cleanup() has nothing to do; the last directory goes with the test object.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestZipFileReader::cleanup() { }

QString TestZipFileReader::job(
    const QByteArray &info, const std::vector<Entry> &images, bool infoFirst, bool deflate)
{
    // The count is raised before use, so the first two jobs are job1.zorud and job2.zorud.
    const QString path = m_dir->filePath(QStringLiteral("job%1.zorud").arg(++m_count));
    writeJob(path, info, images, infoFirst, deflate);
    return path;
}

// An axis may be a number or a string holding one, and an absent axis reads as 0. The expected
// columns are in the order group, print, which is also the order of the pair that read_values()
// returns.
void TestZipFileReader::readValues_data()
{
    QTest::addColumn<QByteArray>("position");
    QTest::addColumn<double>("group");
    QTest::addColumn<double>("print");
    QTest::newRow("doubles") << QByteArray(R"({"GroupAxis": 7.25, "PrintAxis": 12.5})") << 7.25
                             << 12.5;
    QTest::newRow("integers") << QByteArray(R"({"GroupAxis": 7, "PrintAxis": -3})") << 7.0 << -3.0;
    QTest::newRow("string, absent") << QByteArray(R"({"GroupAxis": "12.5"})") << 12.5 << 0.0;
    // The string " 1.5e1 " reads as 15 and "+2" as 2. PrintAxis stands first in this object
    // although the group value is first in the pair, so the values must be found by name and not
    // by position.
    QTest::newRow("padded string with exponent")
        << QByteArray(R"({"PrintAxis": " 1.5e1 ", "GroupAxis": "+2"})") << 2.0 << 15.0;
    QTest::newRow("empty object") << QByteArray("{}") << 0.0 << 0.0;
}

void TestZipFileReader::readValues()
{
    QFETCH(QByteArray, position);
    QFETCH(double, group);
    QFETCH(double, print);
    ZipFileReader reader(job("{\"PositionInMM\": " + position + ", \"Layers\": []}"));
    const auto values = reader.read_values();
    QCOMPARE(values.first, group);
    QCOMPARE(values.second, print);
}

// A layer adds one thickness to the height: that of separation 0 if its File names an image,
// otherwise that of separation 1. The two are not added together or compared.
void TestZipFileReader::height_data()
{
    QTest::addColumn<QByteArray>("layers");
    QTest::addColumn<QString>("height");
    QTest::newRow("no layers") << QByteArray("[]") << "0";
    // Both layers have an image in separation 0, so 25 + 30 = 55 is expected; the 99 and the 1
    // beside them must not count.
    QTest::newRow("25 + 30") << QByteArray(
        R"([{"Separations": [{"File": "a", "LayerThicknessUM": 25}, {"File": "b", "LayerThicknessUM": 99}]},
        {"Separations": [{"File": "c", "LayerThicknessUM": 30}, {"File": "", "LayerThicknessUM": 1}]}])")
                             << "55";
    // An empty File and a null File both mean "no image", so separation 1 decides: 7 + 8 = 15.
    // Separation 0 of the second layer has no thickness at all, which is no error because it is
    // not the one used.
    QTest::newRow("separation 0 without image") << QByteArray(
        R"([{"Separations": [{"File": "", "LayerThicknessUM": 25}, {"File": "b", "LayerThicknessUM": 7}]},
        {"Separations": [{"File": null}, {"File": "b", "LayerThicknessUM": 8}]}])")
                                                << "15";
    // One double among the thicknesses makes the whole sum a double, so 10.0 + 12 is "22.0" and
    // not "22". Separation 1 is empty in the first layer and absent in the second, and neither
    // matters while separation 0 has an image.
    QTest::newRow("a double makes a double")
        << QByteArray(R"([{"Separations": [{"File": "a", "LayerThicknessUM": 10.0}, {}]},
        {"Separations": [{"File": "a", "LayerThicknessUM": 12}]}])")
        << "22.0";
}

void TestZipFileReader::height()
{
    QFETCH(QByteArray, layers);
    QFETCH(QString, height);
    ZipFileReader reader(job("{\"PositionInMM\": {}, \"Layers\": " + layers + "}"));
    // The height is compared as the text it would be written as, because a comparison of values
    // would not tell 22 from 22.0.
    QCOMPARE(QString::fromStdString(JsonWriter::numberText(reader.get_height())), height);
}

// A layer starts where the layers before it end: the first at the given start, each later one at
// the start before it plus the thickness of that layer.
void TestZipFileReader::zStarts_data()
{
    QTest::addColumn<QList<int>>("thicknesses");
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("integers") << QList<int> { 25, 30 } << QByteArray("1000")
                              << QStringList { "1000", "1025" };
    // Layer 0 starts at 100, layer 1 at 100 + 10 = 110 and layer 2 at 110 + 12 = 122. The last
    // thickness, 5, moves nothing, since no layer follows.
    QTest::newRow("10 and 12 from 100")
        << QList<int> { 10, 12, 5 } << QByteArray("100") << QStringList { "100", "110", "122" };
    // The number kind of the start carries on into the sums: with 1000.5 and whole thicknesses,
    // both starts are doubles.
    QTest::newRow("double start") << QList<int> { 25, 30 } << QByteArray("1000.5")
                                  << QStringList { "1000.5", "1025.5" };
    QTest::newRow("no layers") << QList<int> {} << QByteArray("100") << QStringList {};
}

// Checks one update from three sides: the numbers a new reader finds, the whole document against
// the one still in memory, and the numbers as Python prints them.
void TestZipFileReader::zStarts()
{
    QFETCH(QList<int>, thicknesses);
    QFETCH(QByteArray, start);
    QFETCH(QStringList, expected);
    const QString path = job(simpleInfo(thicknesses), imagesFor(thicknesses.size()));
    ZipFileReader reader(path);
    reader.update_z_start_pos(Json::parse(start.toStdString()));
    // What is on disk, read back by the reader and by Python.
    ZipFileReader again(path);
    QStringList written;
    for (const auto &layer : again.get_info_dict()["Layers"])
        written << QString::fromStdString(JsonWriter::numberText(layer["LayerStartPosZInUM"]));
    QCOMPARE(written, expected);
    // Comparing the full text shows that the save wrote just what the first reader holds,
    // including the order of members and the parts that the update did not touch.
    QCOMPARE(QByteArray::fromStdString(JsonWriter::serialise(again.get_info_dict())),
        QByteArray::fromStdString(JsonWriter::serialise(reader.get_info_dict())));
    bool ok = false;
    // Python's repr() prints 1000 for an integer and 1000.0 for a float, so this also checks that
    // the file itself holds the right number kind, without relying on this project's own parser.
    // With no layers both sides are empty.
    const QByteArray zs = python(
        QStringLiteral("import json,sys,zipfile\n"
                       "d=json.loads(zipfile.ZipFile(sys.argv[1]).read('pcbj.info'))\n"
                       "print(' '.join(repr(l['LayerStartPosZInUM']) for l in d['Layers']))"),
        { path }, &ok);
    QVERIFY(ok);
    QCOMPARE(QString::fromLatin1(zs.trimmed()), expected.join(QLatin1Char(' ')));
}

// An axis already present is changed where it stands, while an absent one is added at the end.
// Here PrintAxis stays between "Unit" and "Extra", and GroupAxis comes after "Extra". The order of
// arguments is group, then print.
void TestZipFileReader::startPositionSaved()
{
    const QString path = job(
        R"({"A": 1, "PositionInMM": {"Unit": "mm", "PrintAxis": 3, "Extra": [1]}, "Layers": []})");
    ZipFileReader reader(path);
    reader.update_start_pos(12.5, 7.25);
    // This searches the bytes of the archive file, which works only because a save stores
    // "pcbj.info" uncompressed. The eight spaces before "Extra" are two levels of indentation, as
    // PositionInMM lies inside the outer object; serialised alone, below, its members are indented
    // by four.
    QCOMPARE(fileBytes(path).contains("\"PrintAxis\": 7.25,\n        \"Extra\": [\n"), true);
    ZipFileReader again(path);
    QCOMPARE(
        QByteArray::fromStdString(JsonWriter::serialise(again.get_info_dict()["PositionInMM"])),
        QByteArray("{\n    \"Unit\": \"mm\",\n    \"PrintAxis\": 7.25,\n    \"Extra\": [\n        "
                   "1\n    ],\n"
                   "    \"GroupAxis\": 12.5\n}"));
    QCOMPARE(again.read_values(), std::make_pair(12.5, 7.25));
}

// Starts from a deflated archive with "pcbj.info" first, a folder entry and a file the job does
// not mention, then checks the form a save gives to each entry. Python lists the archive before
// and after, so the form is not judged by the reader that produced it.
void TestZipFileReader::savedArchiveForm()
{
    std::vector<Entry> entries = imagesFor(2);
    entries.insert(entries.begin() + 1, Entry { "folder/", QByteArray(), true });
    entries.push_back({ "notes/readme.txt", QByteArray("hello\n") });
    const QString path = job(R"({"PositionInMM": {}, "Layers": []})", entries, true, true);
    const Json before = listArchive(path);
    QVERIFY(!before.is_null());
    // ZIP times count in steps of two seconds, so a save at 12:00:05 may be stamped 12:00:04,
    // before the test began. Going back two seconds allows for that; the upper bound below has the
    // same margin.
    const QDateTime started = QDateTime::currentDateTime().addSecs(-2);
    ZipFileReader reader(path);
    reader.update_start_pos(1.0, 2.0);
    const Json after = listArchive(path);
    QVERIFY(after["bad"].is_null());
    QCOMPARE(after["comment"].get<std::string>(), std::string());
    const auto &was = before["entries"];
    const auto &now = after["entries"];
    // This has to come before the loop, which uses one index for both lists: QCOMPARE leaves the
    // test on a mismatch, so the loop does not run past the end of the expected names.
    QCOMPARE(now.size(), was.size());
    // The other entries in their order, with their names and bytes, then
    // "pcbj.info" last; all stored, stamped with the save's local time.
    std::vector<std::string> expectedNames;
    for (const auto &e : was)
        if (e["name"] != "pcbj.info")
            expectedNames.push_back(e["name"]);
    expectedNames.push_back("pcbj.info");
    for (std::size_t i = 0; i < now.size(); ++i) {
        const auto &e = now[i];
        QCOMPARE(e["name"].get<std::string>(), expectedNames[i]);
        QCOMPARE(e["method"].get<int>(), 0);
        QCOMPARE(e["extra"].get<std::string>(), std::string());
        QCOMPARE(e["comment"].get<std::string>(), std::string());
        const auto t = e["time"];
        // A ZIP time has no time zone. Building the QDateTime without one takes it as local time,
        // so a save that stamped UTC would fail here wherever the two differ by more than the
        // margin.
        const QDateTime stamp(QDate(t[0], t[1], t[2]), QTime(t[3], t[4], t[5]));
        QVERIFY2(stamp >= started && stamp <= QDateTime::currentDateTime().addSecs(2),
            qPrintable(stamp.toString()));
        if (e["name"] != "pcbj.info") {
            // The old entry is looked up by name because its index has changed: "pcbj.info" was
            // first and is now last, which moves the entries behind it up by one.
            const auto old = std::find_if(
                was.begin(), was.end(), [&](const Json &o) { return o["name"] == e["name"]; });
            // The hash covers the unpacked content, so it can be compared although the entry was
            // deflated before the save and is stored after it.
            QCOMPARE(e["sha"], (*old)["sha"]);
            QCOMPARE(e["dir"], (*old)["dir"]);
        }
    }
    QVERIFY(!QFile::exists(path + ".temp"));
}

// Saving the same values twice must give the same listing, so a save adds nothing that grows or
// drifts from one to the next. The job begins with "pcbj.info" behind the images, unlike in
// savedArchiveForm().
void TestZipFileReader::twoSavesAlike()
{
    const QString path = job(simpleInfo({ 3, 4 }), imagesFor(2), false, true);
    ZipFileReader reader(path);
    reader.update_start_pos(1.5, 2.5);
    Json first = listArchive(path);
    // The same reader saves again over the archive it has just written. It must accept that file
    // as its own, where sameArchiveTwoReaders() expects a save to be refused after another reader
    // has changed the archive.
    reader.update_start_pos(1.5, 2.5);
    Json second = listArchive(path);
    for (auto *list : { &first, &second })
        for (auto &e : (*list)["entries"])
            e.erase("time");
    QCOMPARE(first.dump(), second.dump());
}

// Each save leaves the replaced archive's descriptors to be closed on
// threads of their own; none may stay open (it would keep the old file's
// blocks in use).
void TestZipFileReader::savesLeaveNoDescriptorOpen()
{
    // Counts the entries of /proc/self/fd, one for each open descriptor of this process. They are
    // links, many of them to pipes or sockets and not to files that exist by name; QDir::System is
    // what makes the list include those. Listing the directory itself takes a descriptor, but it
    // does so in every count and cancels out.
    const auto openDescriptors = [] {
        return QDir(QStringLiteral("/proc/self/fd"))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
            .size();
    };
    const QString path = job(simpleInfo({ 3, 4 }), imagesFor(2), false, true);
    // Taken before the reader exists, so that the counts below show what the reader and its saves
    // add.
    const int before = openDescriptors();
    {
        ZipFileReader reader(path);
        for (int i = 0; i < 3; ++i)
            reader.update_start_pos(1.5 + i, 2.5);
        // The closing happens on other threads and may still be under way when update_start_pos()
        // returns. QTRY_COMPARE therefore repeats the count until it fits or the time runs out,
        // where a single comparison could fail by chance.
        QTRY_COMPARE(openDescriptors(), before + 1); // the reader's own
    }
    // Here the count is compared once, without waiting: the reader's own descriptor has to be
    // closed by the time its destructor returns.
    QCOMPARE(openDescriptors(), before);
}

void TestZipFileReader::entriesLargerThanBuffers()
{
    // Entries of several megabytes, larger than the save's buffers, among
    // small ones down to none and one byte (copied the plain way) and two
    // (the smallest copied in two ranges): every byte and every header must
    // come out right.
    QByteArray big(9 << 20, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run. Random content matters because a block
    // copied to the wrong offset changes the hash, which it might not do in an entry that repeats
    // itself.
    std::mt19937 random(5);
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(random() & 0xFF);
    std::vector<Entry> entries = imagesFor(1);
    // The sizes are mixed on purpose: 9 MiB first, then the images and the entries of one, no and
    // two bytes, then 5 MiB last. A wrong size or offset for one entry would show in those behind
    // it.
    entries.insert(entries.begin(), Entry { "big-a.bin", big });
    entries.push_back({ "small.txt", QByteArray("x") });
    entries.push_back({ "empty.txt", QByteArray() });
    entries.push_back({ "two.txt", QByteArray("ab") });
    entries.push_back({ "big-b.bin", big.left(5 << 20) });
    // The entries are stored from the start, so the save reads the large ones at their full size.
    const QString path = job(simpleInfo({ 1 }), entries, true, false);
    const Json before = listArchive(path);
    ZipFileReader reader(path);
    reader.update_start_pos(4, 5);
    const Json after = listArchive(path);
    QVERIFY(after["bad"].is_null());
    QCOMPARE(after["entries"].size(), before["entries"].size());
    for (const auto &e : before["entries"])
        if (e["name"] != "pcbj.info") {
            const auto found = std::find_if(after["entries"].begin(), after["entries"].end(),
                [&](const Json &o) { return o["name"] == e["name"]; });
            QVERIFY(found != after["entries"].end());
            QCOMPARE((*found)["sha"], e["sha"]);
        }
    QCOMPARE(ZipFileReader(path).read_values(), std::make_pair(4.0, 5.0));
}

// A file already present under the temporary name must neither stop a save nor mix its bytes into
// the new archive, and must be gone afterwards.
void TestZipFileReader::leftoverTempReplaced()
{
    const QString path = job(simpleInfo({ 1 }), imagesFor(1));
    QFile leftover(path + ".temp");
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.write("junk from an earlier crash");
    // Closing writes out what QFile still buffers, so the junk is really on disk when the save
    // meets it.
    leftover.close();
    ZipFileReader reader(path);
    reader.update_start_pos(3, 4);
    QVERIFY(!QFile::exists(path + ".temp"));
    QCOMPARE(ZipFileReader(path).read_values(), std::make_pair(3.0, 4.0));
}

// If the save simply opened the temporary name for writing, it would follow the link and overwrite
// the file the link points to.
void TestZipFileReader::tempSymlinkNotFollowed()
{
    const QString path = job(simpleInfo({ 1 }), imagesFor(1));
    const QString victim = m_dir->filePath(QStringLiteral("victim.txt"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("precious");
    file.close();
    QVERIFY(QFile::link(victim, path + ".temp"));
    ZipFileReader reader(path);
    reader.update_start_pos(3, 4);
    QCOMPARE(fileBytes(victim), QByteArray("precious"));
    // QFileInfo::exists() follows a link and is false for one whose target is missing, so
    // isSymLink() is asked as well to be sure that the name itself is gone.
    QVERIFY(!QFileInfo(path + ".temp").exists() && !QFileInfo(path + ".temp").isSymLink());
}

// Renaming the new file onto the path as given would replace the link by a plain file and leave
// the real archive unchanged. So the save has to replace the link's target: the link must still be
// one, and the new values must be in the real file.
void TestZipFileReader::symlinkedArchiveStaysLink()
{
    const QString real = job(simpleInfo({ 1 }), imagesFor(1));
    const QString link = m_dir->filePath(QStringLiteral("link.zorud"));
    QVERIFY(QFile::link(real, link));
    ZipFileReader reader(link);
    reader.update_start_pos(5, 6);
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(ZipFileReader(real).read_values(), std::make_pair(5.0, 6.0));
}

// The mode belongs to the file and not to its name, so a new file put in the archive's place has
// to be given the old mode explicitly.
void TestZipFileReader::permissionsKept()
{
    const QString path = job(simpleInfo({ 1 }), imagesFor(1));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
    ZipFileReader reader(path);
    reader.update_start_pos(1, 1);
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    // st_mode also holds the file type; the mask 07777 leaves the permission bits with
    // set-user-ID, set-group-ID and sticky.
    QCOMPARE(st.st_mode & 07777, mode_t(0640));
}

// In CP437 the byte 0x81 is the letter that "pcbj.info" writes as U+00FC. The literal is split
// after \x81 because a hexadecimal escape takes in every hex digit that follows, and the "b" and
// "e" of "ber" are such digits.
void TestZipFileReader::nonAsciiNamesKept()
{
    // One name marked UTF-8, one in the old unmarked form (CP437 bytes).
    std::vector<Entry> entries {
        { "Gr\xc3\xbcn.png", png(solid(4, 4, qRgb(0, 0, 0))), false, true },
        { "\x81"
          "ber.png",
            png(solid(4, 4, qRgb(255, 0, 0))), false, false },
    };
    const QString info
        = QStringLiteral("{\"PositionInMM\": {}, \"Layers\": [{\"Separations\": ["
                         "{\"File\": \"Gr\u00fcn.png\", \"LayerThicknessUM\": 1},"
                         "{\"File\": \"\u00fcber.png\", \"LayerThicknessUM\": 1}]}]}");
    const QString path = job(info.toUtf8(), entries);
    const Json before = listArchive(path);
    ZipFileReader reader(path);
    // The first image is all black and the second all red, so a yellow pixel can only come from
    // separation 1. This shows that the unmarked name was decoded and matched with the File in the
    // document.
    QCOMPARE(reader.compose_layer(0).pixel(0, 0), LayerComposer::yellow);
    reader.update_start_pos(1, 1);
    const Json after = listArchive(path);
    // The index is shifted by one because "pcbj.info" is entry 0 before the save and the last
    // entry after it. "raw" holds the name's bytes and "utf8" the flag, so a name converted from
    // one form to the other would fail even though it reads the same.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(after["entries"][i]["raw"], before["entries"][i + 1]["raw"]);
        QCOMPARE(after["entries"][i]["name"], before["entries"][i + 1]["name"]);
        QCOMPARE(after["entries"][i]["utf8"], before["entries"][i + 1]["utf8"]);
    }
    QCOMPARE(ZipFileReader(path).compose_layer(0).pixel(0, 0), LayerComposer::yellow);
}

// A row with an empty info, or with "-", has its content column written to the file as it is. The
// other rows have their info packed into a proper archive, so that only the document is at fault.
void TestZipFileReader::constructionFails_data()
{
    QTest::addColumn<QByteArray>("content"); // archive bytes, or "" for a generated job
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<QString>("message");
    QTest::newRow("not a ZIP") << QByteArray("just some text, not an archive") << QByteArray()
                               << "not a job archive (not a ZIP file)";
    QTest::newRow("empty file") << QByteArray("") << QByteArray("-") << "not a job archive";
    QTest::newRow("invalid JSON") << QByteArray() << QByteArray("{\"a\": ")
                                  << "pcbj.info is not valid JSON";
    // NaN is not part of JSON, although some JSON libraries write and accept it.
    QTest::newRow("NaN") << QByteArray() << QByteArray("{\"a\": NaN}")
                         << "pcbj.info is not valid JSON";
    // The number is about 1.2e29, while an unsigned 64-bit integer ends near 1.8e19. It must be
    // refused and not turned into a double, which would silently lose digits at the next save.
    QTest::newRow("huge integer") << QByteArray()
                                  << QByteArray("{\"a\": 123456789012345678901234567890}")
                                  << "does not fit in 64 bits";
    // The 5000 brackets are never closed, so the text is invalid as well. The message about depth
    // shows that the limit is applied while parsing goes down, before the end of the text is
    // reached.
    QTest::newRow("deep nesting") << QByteArray() << QByteArray(5000, '[') << "deeper than 1000";
    QTest::newRow("not an object")
        << QByteArray() << QByteArray("[1, 2]") << "does not hold a JSON object";
}

void TestZipFileReader::constructionFails()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, info);
    QFETCH(QString, message);
    QString path = m_dir->filePath(QStringLiteral("bad.zorud"));
    if (info.isEmpty() || info == "-") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    } else {
        path = job(info);
    }
    const QByteArray bytes = fileBytes(path);
    const QString error = errorOf([&] { ZipFileReader reader(path); });
    QVERIFY2(error.contains(message), qPrintable(error));
    // The message begins with the path of the archive, so a user with several jobs can tell which
    // one failed.
    QVERIFY(error.startsWith(path));
    QCOMPARE(fileBytes(path), bytes);
}

// The messages name the exact place of the fault, with indexes counted from 0. Each row breaks one
// thing, and the operation column picks the call that has to notice it.
void TestZipFileReader::operationFails_data()
{
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<int>("operation"); // 0 read_values, 1 get_height, 2 update_z, 3 update_start
    QTest::addColumn<QString>("message");
    QTest::newRow("no PositionInMM: read")
        << QByteArray(R"({"Layers": []})") << 0 << "has no PositionInMM";
    QTest::newRow("no PositionInMM: update")
        << QByteArray(R"({"Layers": []})") << 3 << "has no PositionInMM";
    // Text that is no number is quoted in the message, so that the faulty value can be found in
    // the document.
    QTest::newRow("GroupAxis not a number")
        << QByteArray(R"({"PositionInMM": {"GroupAxis": "abc"}})") << 0
        << "PositionInMM.GroupAxis holds \"abc\"";
    QTest::newRow("GroupAxis a boolean") << QByteArray(R"({"PositionInMM": {"GroupAxis": true}})")
                                         << 0 << "PositionInMM.GroupAxis is neither";
    // The text "inf" gets another message than "abc", because only finite numbers are accepted
    // from a string.
    QTest::newRow("GroupAxis inf string") << QByteArray(R"({"PositionInMM": {"PrintAxis": "inf"}})")
                                          << 0 << "PositionInMM.PrintAxis is not a finite number";
    QTest::newRow("no Layers") << QByteArray(R"({"PositionInMM": {}})") << 1 << "has no Layers";
    QTest::newRow("no Separations")
        << QByteArray(R"({"Layers": [{"X": 1}]})") << 2 << "Layers[0].Separations is missing";
    QTest::newRow("no File") << QByteArray(
        R"({"Layers": [{"Separations": [{"LayerThicknessUM": 1}]}]})")
                             << 1 << "Layers[0].Separations[0].File is missing";
    // The empty File of separation 0 sends the search for a thickness on to separation 1, which
    // this layer does not have.
    QTest::newRow("no separation 1")
        << QByteArray(R"({"Layers": [{"Separations": [{"File": ""}]}]})") << 2
        << "Layers[0].Separations[1] is missing";
    QTest::newRow("no thickness") << QByteArray(R"({"Layers": [{"Separations": [{"File": "a"}]}]})")
                                  << 1 << "Layers[0].Separations[0].LayerThicknessUM is missing";
    // Layer 0 is in order and layer 1 is not, so the fault appears only after a start could
    // already have been set. Unlike an axis, a thickness given as the string "5" is not accepted.
    QTest::newRow("thickness a string")
        << QByteArray(R"({"Layers": [{"Separations": [{"File": "a", "LayerThicknessUM": 1}]},
            {"Separations": [{"File": "", "LayerThicknessUM": 1}, {"File": "b", "LayerThicknessUM": "5"}]}]})")
        << 2 << "Layers[1].Separations[1].LayerThicknessUM is not a number";
    // The thickness is the largest unsigned 64-bit value and the update starts at 100. The sum
    // would wrap round to 99, which looks like a valid height, so it must be caught as an
    // overflow. The next row does the same at the signed limit: 9223372036854775800 + 100 lies
    // above 9223372036854775807 but would still fit unsigned.
    QTest::newRow("integer overflow") << QByteArray(
        R"({"Layers": [{"Separations": [{"File": "a", "LayerThicknessUM": 18446744073709551615}]},
            {"Separations": [{"File": "a", "LayerThicknessUM": 1}]}]})")
                                      << 2 << "the height after Layers[0] is out of range";
    // On past the signed range an integer would read back wrapped round.
    QTest::newRow("Z start past the signed 64-bit range") << QByteArray(
        R"({"Layers": [{"Separations": [{"File": "a", "LayerThicknessUM": 9223372036854775800}]},
            {"Separations": [{"File": "a", "LayerThicknessUM": 1}]}]})")
                                                          << 2
                                                          << "the height after Layers[0] is out of "
                                                             "range";
    // Each value is a valid double, but their sum, 2e308, is above the largest one, about 1.8e308,
    // and would become infinite.
    QTest::newRow("double overflow")
        << QByteArray(R"({"Layers": [{"Separations": [{"File": "a", "LayerThicknessUM": 1e308}]},
            {"Separations": [{"File": "a", "LayerThicknessUM": 1e308}]}]})")
        << 1 << "out of range";
}

// After any failure three things must be as before: the bytes on disk, the document in memory, and
// the directory without a temporary file. The operations that only read are held to the same rule.
void TestZipFileReader::operationFails()
{
    QFETCH(QByteArray, info);
    QFETCH(int, operation);
    QFETCH(QString, message);
    const QString path = job(info);
    const QByteArray bytes = fileBytes(path);
    ZipFileReader reader(path);
    // The document is kept as text, since comparing a copy of the values could miss a change in a
    // number's kind or in the order of members.
    const std::string document = JsonWriter::serialise(reader.get_info_dict());
    const QString error = errorOf([&] {
        switch (operation) {
        case 0:
            reader.read_values();
            break;
        case 1:
            reader.get_height();
            break;
        case 2:
            // The out-of-range rows for this operation count on the start of 100: their
            // thicknesses are chosen so that adding it crosses the limit.
            reader.update_z_start_pos(Json(100));
            break;
        default:
            reader.update_start_pos(1, 2);
            break;
        }
    });
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(fileBytes(path), bytes);
    QCOMPARE(JsonWriter::serialise(reader.get_info_dict()), document);
    QVERIFY(!QFile::exists(path + ".temp"));
}

void TestZipFileReader::failedZUpdateChangesNothing()
{
    // The third layer cannot be updated: the first two keep their Z starts in
    // memory too, and the next save writes none of the attempted ones.
    const QString path = job(R"({"PositionInMM": {}, "Layers": [
        {"Separations": [{"File": "a", "LayerThicknessUM": 1}], "LayerStartPosZInUM": 7},
        {"Separations": [{"File": "a", "LayerThicknessUM": 1}]},
        {"Separations": [{"File": "a"}]}]})");
    ZipFileReader reader(path);
    // The starts would have been 500, 501 and 502. Not even the last one depends on the missing
    // thickness of the third layer, yet the whole update must be refused.
    QVERIFY(!errorOf([&] { reader.update_z_start_pos(Json(500)); }).isEmpty());
    // A save writes the whole document, so this valid one would carry to disk any start that the
    // failed update had left in memory.
    reader.update_start_pos(1, 1);
    const Json saved = ZipFileReader(path).get_info_dict();
    QCOMPARE(saved["Layers"][0]["LayerStartPosZInUM"].get<int>(), 7);
    QVERIFY(!saved["Layers"][1].contains("LayerStartPosZInUM"));
}

// JSON has no way to write NaN or an infinity, so such values must be stopped before the save
// begins. The Z start must also be a JSON number: the string "12" is refused here, although
// read_values() accepts strings for the axes.
void TestZipFileReader::nonFiniteRefused()
{
    const QString path = job(simpleInfo({ 1 }), imagesFor(1));
    const QByteArray bytes = fileBytes(path);
    ZipFileReader reader(path);
    QVERIFY(
        errorOf([&] { reader.update_start_pos(std::nan(""), 1); }).contains("not a finite number"));
    QVERIFY(errorOf([&] { reader.update_start_pos(1, HUGE_VAL); }).contains("not a finite number"));
    QVERIFY(errorOf([&] {
        reader.update_z_start_pos(Json(HUGE_VAL));
    }).contains("not a finite number"));
    QVERIFY(
        errorOf([&] { reader.update_z_start_pos(Json("12")); }).contains("not a finite number"));
    QCOMPARE(fileBytes(path), bytes);
}

void TestZipFileReader::damagedEntryFailsSave()
{
    // A stored image whose bytes were flipped after the archive was written:
    // the CRC check fails while the save reads it.
    const QString path = job(simpleInfo({ 1 }), imagesFor(1), true, false);
    // The images are stored, not deflated, so the chunk name "IDAT" of a PNG can be found directly
    // in the bytes of the archive.
    QByteArray bytes = fileBytes(path);
    const int at = bytes.indexOf("IDAT");
    QVERIFY(at > 0);
    // The chunk's data begins four bytes after the start of its name, so this changes the fifth
    // byte of the data. XOR with a value other than 0 always changes the byte, and the file keeps
    // its length, so the archive's own headers still fit.
    bytes[at + 8] = static_cast<char>(bytes[at + 8] ^ 0x55);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    // Opening succeeds in spite of the damage, since "pcbj.info" is intact; the fault shows only
    // when the image entry is read.
    ZipFileReader reader(path);
    const QString error = errorOf([&] { reader.update_start_pos(1, 2); });
    QVERIFY2(error.contains("CRC"), qPrintable(error));
    QCOMPARE(fileBytes(path), bytes);
    QVERIFY(!QFile::exists(path + ".temp"));
    // Reading the damaged entry for an image fails as clearly.
    QVERIFY(errorOf([&] { reader.compose_layer(0); }).contains("is damaged"));
}

void TestZipFileReader::noRoomRefusedEarly()
{
    const QString path = job(simpleInfo({ 1 }), imagesFor(1));
    const QByteArray bytes = fileBytes(path);
    FaultyFileSystem fs;
    // Reports 100 free bytes whatever the path, less than the new archive needs. The real disk is
    // not filled.
    fs.onFreeSpace = [](const std::string &) -> std::int64_t { return 100; };
    ZipFileReader reader(path, fs);
    const QString error = errorOf([&] { reader.update_start_pos(1, 2); });
    QVERIFY2(error.contains("the disk needs"), qPrintable(error));
    QCOMPARE(fileBytes(path), bytes);
    QVERIFY(!QFile::exists(path + ".temp"));
    // The attempted values 1 and 2 must not stay in the reader either: it still answers with the
    // 7.25 and 12.5 that are in the file.
    QCOMPARE(reader.read_values(), std::make_pair(7.25, 12.5));
}

// The new archive is complete when the last step, the rename, fails with an I/O error. The save
// must then give up, remove its temporary file and leave the old archive in place.
void TestZipFileReader::renameFailureKeepsArchive()
{
    const QString path = job(simpleInfo({ 1 }), imagesFor(1));
    const QByteArray bytes = fileBytes(path);
    FaultyFileSystem fs;
    fs.onRename = [](const char *, const char *) {
        errno = EIO;
        return -1;
    };
    ZipFileReader reader(path, fs);
    const QString error = errorOf([&] { reader.update_start_pos(1, 2); });
    QVERIFY2(error.contains("could not replace it"), qPrintable(error));
    QCOMPARE(fileBytes(path), bytes);
    QVERIFY(!QFile::exists(path + ".temp"));
}

// The same setup as renameFailureKeepsArchive() except for the error code: EIO ends the save,
// whereas EEXIST makes it put the new content in place by copying.
void TestZipFileReader::renameRefusedCopiesOver()
{
    const QString path = job(simpleInfo({ 1 }), imagesFor(1));
    FaultyFileSystem fs;
    fs.onRename = [](const char *, const char *) {
        errno = EEXIST;
        return -1;
    };
    ZipFileReader reader(path, fs);
    reader.update_start_pos(1, 2);
    QVERIFY(!QFile::exists(path + ".temp"));
    // The hook refuses every rename it is asked for, so new values under this path show that they
    // came by the other way. Python then checks the CRCs, because a copy could be incomplete where
    // a rename could not.
    QCOMPARE(ZipFileReader(path).read_values(), std::make_pair(1.0, 2.0));
    QVERIFY(listArchive(path)["bad"].is_null());
}

void TestZipFileReader::killedSaveLeavesOldOrNew()
{
    // A job big enough that a save takes a while; the saving process is
    // killed at different moments.
    const QString path = m_dir->filePath(QStringLiteral("big.zorud"));
    JobGenerator::Options options;
    // Forty layers of large uncompressed images make much data to write, while only two distinct
    // images keep the making of the job short.
    options.layers = 40;
    options.width = 1200;
    options.height = 1000;
    options.distinctImages = 2;
    options.deflate = false;
    JobGenerator::writeJob(path, options);
    const QByteArray original = fileBytes(path);
    // The delays range from 2 to 80 ms, so that the kill falls at different stages of the save. If
    // the archive is unchanged, the next round starts from the same bytes, possibly with the
    // temporary file of the killed save still there.
    for (int delayUs : { 2000, 10000, 30000, 80000 }) {
        const pid_t child = ::fork();
        // The child is a copy of the test process, so it must not return into the test. It
        // swallows exceptions and leaves by _exit(), which runs no destructors or exit handlers
        // and so does not delete the temporary directory that the parent still uses.
        if (child == 0) {
            try {
                ZipFileReader reader(path);
                reader.update_start_pos(99, 98);
            } catch (...) {
            }
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delayUs));
        ::kill(child, SIGKILL);
        // Waiting for the child makes sure that it has ended before the archive is read; kill()
        // only sends the signal. It also keeps dead children from piling up.
        int status = 0;
        ::waitpid(child, &status, 0);
        const QByteArray now = fileBytes(path);
        // Any difference from the old bytes has to mean the complete new archive. A file cut short
        // or mixed from both would fail to open, give other values or fail Python's check.
        if (now != original) {
            ZipFileReader reader(path);
            QCOMPARE(reader.read_values(), std::make_pair(99.0, 98.0));
            QVERIFY(listArchive(path)["bad"].is_null());
            return; // the save completed before the kill; later kills test nothing new
        }
    }
}

// Other programs write the same entries with different headers. Each row has one of them pack the
// same three files, which the reader must then read, compose and save.
void TestZipFileReader::foreignArchives_data()
{
    QTest::addColumn<QString>("tool");
    QTest::newRow("Info-ZIP zip") << "zip";
    QTest::newRow("Python zipfile, streamed with data descriptors") << "python-stream";
    QTest::newRow("Python zipfile, ZIP64") << "python-zip64";
    QTest::newRow("7-Zip") << "7z";
    QTest::newRow("bsdtar") << "bsdtar";
}

void TestZipFileReader::foreignArchives()
{
    QFETCH(QString, tool);
    const QString work = m_dir->filePath(QStringLiteral("src"));
    QDir().mkpath(work);
    const QString info
        = QStringLiteral("{\"PositionInMM\": {\"GroupAxis\": 1.5}, \"Layers\": [{\"Separations\": ["
                         "{\"File\": \"Gr\u00fcn.png\", \"LayerThicknessUM\": 4}, {\"File\": "
                         "\"b.png\", \"LayerThicknessUM\": 4}]}]}");
    const QImage a = solid(6, 4, qRgb(0, 0, 0));
    QImage b = solid(6, 4, qRgb(0, 0, 0));
    b.setPixel(2, 1, qRgb(255, 255, 255));
    const auto put = [&](const QString &name, const QByteArray &data) {
        QFile file(QDir(work).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
    };
    put(QStringLiteral("pcbj.info"), info.toUtf8());
    put(QStringLiteral("Gr\u00fcn.png"), png(a));
    put(QStringLiteral("b.png"), png(b));
    const QString path = m_dir->filePath(QStringLiteral("foreign.zorud"));
    QProcess process;
    // The tools run inside the source directory and get bare file names, so the entries carry no
    // directory part and match the File members of the document.
    process.setWorkingDirectory(work);
    const QStringList files { QStringLiteral("pcbj.info"), QStringLiteral("Gr\u00fcn.png"),
        QStringLiteral("b.png") };
    if (tool == QLatin1String("zip")) {
        process.start(QStringLiteral("zip"), QStringList { QStringLiteral("-q"), path } + files);
    } else if (tool == QLatin1String("7z")) {
        process.start(QStringLiteral("7z"),
            QStringList { QStringLiteral("a"), QStringLiteral("-tzip"), path } + files);
    } else if (tool == QLatin1String("bsdtar")) {
        process.start(QStringLiteral("bsdtar"),
            QStringList {
                QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"), path }
                + files);
    } else {
        // For the streamed form the output is wrapped in a class without tell() or seek(), so
        // zipfile cannot go back to fill in a header and writes CRC and sizes behind the data. The
        // ZIP64 form writes to the plain file and forces the 64-bit fields, although the entries
        // are small. The one arg() call replaces every %1 in the script.
        const bool zip64 = tool == QLatin1String("python-zip64");
        const QString script = QStringLiteral(
            "import sys, zipfile\n"
            "class Stream:\n"
            "    def __init__(self, f): self.f = f\n"
            "    def write(self, b): return self.f.write(b)\n"
            "    def flush(self): self.f.flush()\n"
            "out = open(sys.argv[1], 'wb')\n"
            "z = zipfile.ZipFile(out if %1 else Stream(out), 'w', zipfile.ZIP_DEFLATED)\n"
            "for n in sys.argv[2:]:\n"
            "    with z.open(n, 'w', force_zip64=%1) as w: w.write(open(n, 'rb').read())\n"
            "z.close()\n")
                                   .arg(zip64 ? QStringLiteral("True") : QStringLiteral("False"));
        process.start(
            QStringLiteral("python3"), QStringList { QStringLiteral("-c"), script, path } + files);
    }
    // This is also false if the program could not be started, so a tool that is not installed
    // fails its row and does not skip it.
    QVERIFY(process.waitForFinished(60000));
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());

    const Json before = listArchive(path);
    ZipFileReader reader(path);
    QCOMPARE(reader.read_values().first, 1.5);
    const QImage composite = reader.compose_layer(0);
    QCOMPARE(composite.size(), QSize(6, 4));
    // The only mark is in b.png, which is separation 1, and that separation is drawn in yellow.
    QCOMPARE(composite.pixel(2, 1), LayerComposer::yellow);
    reader.update_start_and_z_pos(2.5, 3.5, Json(10));
    const Json after = listArchive(path);
    QVERIFY(after["bad"].is_null());
    for (const auto &e : before["entries"]) {
        // Entries are matched by the bytes of their names and not by the decoded text, so the save
        // must keep the name as the tool wrote it, in whatever encoding.
        const auto found = std::find_if(after["entries"].begin(), after["entries"].end(),
            [&](const Json &o) { return o["raw"] == e["raw"]; });
        QVERIFY2(found != after["entries"].end(), e["name"].get<std::string>().c_str());
        if (e["name"] != "pcbj.info")
            QCOMPARE((*found)["sha"], e["sha"]);
    }
    QCOMPARE(ZipFileReader(path).read_values(), std::make_pair(2.5, 3.5));
}

void TestZipFileReader::composition_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("first");
    QTest::addColumn<QSize>("size");
    // The digit is the layer whose marks must appear in the picture. A "g" after it means that
    // only the green mark of separation 0 is expected, a "y" only the yellow one of separation 1.
    QTest::addColumn<QString>("expectedMark");
    // Layer i's separation 0 marks pixel (i, 0) white; separation 1 marks
    // (0, i + 1) with (9, 9, 9). "o" is a layer with both, "0" only
    // separation 0, "1" only separation 1.
    QTest::newRow("first of three") << "ooo" << true << QSize(8, 6) << "0";
    // The "last" image is that of the last layer but one, and never lies before layer 0: three
    // layers give layer 1, two give layer 0, and one gives layer 0 as well.
    QTest::newRow("last of three is layer 1") << "ooo" << false << QSize(8, 6) << "1";
    QTest::newRow("two layers: layer 0 both ways") << "oo" << false << QSize(8, 6) << "0";
    QTest::newRow("one layer") << "o" << false << QSize(8, 6) << "0";
    QTest::newRow("separation 0 only") << "0" << true << QSize(8, 6) << "0g";
    QTest::newRow("separation 1 only") << "1" << true << QSize(8, 6) << "0y";
}

void TestZipFileReader::composition()
{
    QFETCH(QString, layout);
    QFETCH(bool, first);
    QFETCH(QSize, size);
    QFETCH(QString, expectedMark);
    QString info = QStringLiteral("{\"PositionInMM\": {}, \"Layers\": [");
    for (int i = 0; i < layout.size(); ++i) {
        const QString s0
            = layout[i] == QLatin1Char('1') ? QString() : QStringLiteral("sep0_%1.png").arg(i);
        const QString s1
            = layout[i] == QLatin1Char('0') ? QString() : QStringLiteral("sep1_%1.png").arg(i);
        info += QStringLiteral("%1{\"Separations\": [{\"File\": \"%2\", \"LayerThicknessUM\": 1}, "
                               "{\"File\": \"%3\", \"LayerThicknessUM\": 1}]}")
                    .arg(i ? QStringLiteral(",") : QString(), s0, s1);
    }
    info += QStringLiteral("]}");
    // The archive always holds both images of each layer. A separation is left out only by its
    // empty File, so the document and not the presence of an entry decides what is drawn.
    ZipFileReader reader(job(info.toUtf8(), imagesFor(layout.size())));
    const QPixmap pixmap = first ? reader.read_first_image() : reader.read_last_image();
    // Copies of a QPixmap share their cache key until one is changed, so equal keys show that
    // get_last_image() returns the very picture just composed and not a second one.
    QCOMPARE(pixmap.cacheKey(), reader.get_last_image().cacheKey());
    // The format behind a QPixmap depends on the platform. Converting to RGB32 makes the pixels
    // opaque colour values that can be compared with the composer's constants.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(image.size(), size);
    const int layer = expectedMark.left(1).toInt();
    const bool onlyGreen = expectedMark.endsWith(QLatin1Char('g'));
    const bool onlyYellow = expectedMark.endsWith(QLatin1Char('y'));
    // Counting over the whole picture proves that there is just one mark of each expected colour.
    // Checking the two places alone would miss marks from another layer.
    int green = 0, yellow = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            green += p == LayerComposer::green;
            yellow += p == LayerComposer::yellow;
            QVERIFY(p == LayerComposer::green || p == LayerComposer::yellow
                || p == LayerComposer::black);
        }
    if (!onlyYellow)
        QCOMPARE(image.pixel(layer, 0), LayerComposer::green);
    if (!onlyGreen)
        QCOMPARE(image.pixel(0, layer + 1), LayerComposer::yellow);
    QCOMPARE(green, onlyYellow ? 0 : 1);
    QCOMPARE(yellow, onlyGreen ? 0 : 1);
}

// Each row describes the document's layers; the archive always holds the images of layer 0 and an
// entry "junk.bin" that is no image.
void TestZipFileReader::compositionFails_data()
{
    QTest::addColumn<QByteArray>("layers");
    QTest::addColumn<QString>("message");
    QTest::newRow("no layers") << QByteArray("[]") << "has no layers";
    QTest::newRow("one separation") << QByteArray(R"([{"Separations": [{"File": "sep0_0.png"}]}])")
                                    << "does not have two separations";
    QTest::newRow("no File member")
        << QByteArray(R"([{"Separations": [{"File": "sep0_0.png"}, {}]}])")
        << "Layers[0].Separations[1].File is missing";
    QTest::newRow("both empty") << QByteArray(R"([{"Separations": [{"File": ""}, {"File": ""}]}])")
                                << "has no separation image";
    QTest::newRow("missing entry")
        << QByteArray(R"([{"Separations": [{"File": "nope.png"}, {"File": ""}]}])")
        << "has no entry \"nope.png\"";
    // Separation 0 could be drawn here, but a named image that cannot be decoded fails the whole
    // picture and is not treated as absent. The next row has no good image beside it and must give
    // the same message.
    QTest::newRow("undecodable separation 1")
        << QByteArray(R"([{"Separations": [{"File": "sep0_0.png"}, {"File": "junk.bin"}]}])")
        << "the image \"junk.bin\" of Layers[0].Separations[1] cannot be decoded";
    QTest::newRow("undecodable only image")
        << QByteArray(R"([{"Separations": [{"File": ""}, {"File": "junk.bin"}]}])")
        << "the image \"junk.bin\" of Layers[0].Separations[1] cannot be decoded";
}

void TestZipFileReader::compositionFails()
{
    QFETCH(QByteArray, layers);
    QFETCH(QString, message);
    std::vector<Entry> images = imagesFor(1);
    images.push_back({ "junk.bin", QByteArray("not an image at all") });
    ZipFileReader reader(job("{\"PositionInMM\": {}, \"Layers\": " + layers + "}", images));
    QPixmap before = reader.get_last_image();
    const QString error = errorOf([&] { reader.read_first_image(); });
    QVERIFY2(error.contains(message), qPrintable(error));
    // A failed composition leaves no picture behind: the last image was null before the call and
    // has to be null after it.
    QVERIFY(reader.get_last_image().isNull() && before.isNull());
}

void TestZipFileReader::compositionWhateverEntryMethods_data()
{
    // Stored and deflated entries tell their images' headers first; the
    // others are read whole first. Either way the same composite.
    QTest::addColumn<int>("method0");
    // The numbers are the compression methods as the ZIP format defines them; the row names say
    // which is which.
    QTest::addColumn<int>("method1");
    QTest::newRow("stored, stored") << 0 << 0;
    QTest::newRow("deflated, deflated") << 8 << 8;
    QTest::newRow("deflated, stored") << 8 << 0;
    QTest::newRow("bzip2, deflated") << 12 << 8;
    QTest::newRow("stored, zstd") << 0 << 93;
    QTest::newRow("LZMA, xz") << 14 << 95;
}

void TestZipFileReader::compositionWhateverEntryMethods()
{
    QFETCH(int, method0);
    QFETCH(int, method1);
    // A palette beside RGBA, wide enough for several threads, marked at
    // random.
    std::mt19937 random(7);
    // In an indexed image setPixel() takes a palette index and not a colour, so the colour table
    // must be set before the loop. Entry 2, (0, 0, 3), is almost black but not quite, which tests
    // where a mark begins.
    QImage a(1300, 90, QImage::Format_Indexed8);
    a.setColorTable({ qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(0, 0, 3) });
    // This image is 1200 x 80 beside 1300 x 90, so the two separations also differ in size, and
    // its pixels differ in alpha as well as in red.
    QImage b(1200, 80, QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            a.setPixel(x, y, random() % 7 == 0 ? 1 + random() % 2 : 0);
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x)
            b.setPixel(x, y, random() % 5 == 0 ? qRgba(random() % 4, 0, 0, random() % 256) : 0);
    const QByteArray png0 = png(a), png1 = png(b);
    const QByteArray info = R"({"PositionInMM": {}, "Layers": [{"Separations": [)"
                            R"({"File": "a.png", "LayerThicknessUM": 1}, )"
                            R"({"File": "b.png", "LayerThicknessUM": 1}]}]})";
    const QString path = m_dir->filePath(QStringLiteral("methods.zorud"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The archive is put together by hand because job() offers only a choice between stored and
    // deflated, while each entry here needs a method of its own.
    file.write(handZip({ handEntry("pcbj.info", info, 8),
        handEntry("a.png", png0, static_cast<std::uint16_t>(method0)),
        handEntry("b.png", png1, static_cast<std::uint16_t>(method1)) }));
    file.close();
    // The expected picture is composed from the same PNG bytes without going through an archive,
    // so a difference can only come from how the entries are read and decoded.
    const QImage expected = LayerComposer::compose(
        SeparationMask::fromImage(QImage::fromData(png0)),
        SeparationMask::fromImage(QImage::fromData(png1)));
    QCOMPARE(ZipFileReader(path).compose_layer(0), expected);
}

void TestZipFileReader::sameArchiveTwoReaders()
{
    const QString path = job(simpleInfo({ 10, 20 }), imagesFor(2));
    ZipFileReader base(path);
    ZipFileReader top(path);
    top.update_start_pos(1, 2);
    // The thicknesses 10 and 20 give 30, which becomes the start of the top job's first layer. The
    // base can still be asked for its height after the archive was replaced; only its save is
    // refused.
    const Json height = base.get_height();
    top.update_z_start_pos(height);
    // The base's reader holds what the archive was before the top's saves:
    // its save would undo them, so it is refused and writes nothing.
    const QByteArray bytes = fileBytes(path);
    QCOMPARE(errorOf([&] { base.update_start_pos(5, 6); }),
        path + QStringLiteral(": changed on disk since it was opened; nothing was written"));
    QCOMPARE(fileBytes(path), bytes);
    // Both saves of the top reader are still in the file, the start of 30 as well as the positions
    // 1 and 2.
    const Json saved = ZipFileReader(path).get_info_dict();
    QCOMPARE(saved["Layers"][0]["LayerStartPosZInUM"].get<int>(), 30);
    QCOMPARE(ZipFileReader(path).read_values(), std::make_pair(1.0, 2.0));
}

void TestZipFileReader::oddFilesRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");
    QTest::newRow("FIFO") << "fifo"
                          << "is a FIFO, not a file: it is not a job archive";
    QTest::newRow("character device")
        << "device"
        << "is a character device, not a file: it is not a job archive";
}

// Refused at once by what they are: a FIFO does not hold the open until a
// writer comes, a device is not read without end.
void TestZipFileReader::oddFilesRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    const QString path = m_dir->filePath(QStringLiteral("x.zorud"));
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    // The link to the device is followed before the check, so it is refused as a character device,
    // and reading /dev/zero would indeed never reach an end.
    const QString error = errorOf([&] { ZipFileReader reader(path); });
    QVERIFY2(error.contains(said), qPrintable(error));
    QVERIFY(error.contains(path));
}

// QPixmap needs a GUI application object, which QTEST_MAIN creates before it runs the tests;
// QTEST_GUILESS_MAIN would not do.
QTEST_MAIN(TestZipFileReader)
#include "tst_zipfilereader.moc"
