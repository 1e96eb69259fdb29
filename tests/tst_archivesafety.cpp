// Nothing lost, nothing hidden: archives changed, damaged or foreign, hostile
// documents, two saves at once and saves killed half-way. Each fault leaves
// the archive byte for byte as it was (or restored) and says what is wrong.
#include "archiveerror.h"
#include "archivelock.h"
#include "archivesaver.h"
#include "bufferpool.h"
#include "durablereplace.h"
#include "entrydecoder.h"
#include "faultyfilesystem.h"
#include "jsonwriter.h"
#include "testsupport.h"
#include "zipdirectory.h"
#include "zipfilereader.h"
#include "zipwriter.h"

#include <QtTest>

#include <zip.h>

#include <fcntl.h>

#include <csignal>
#include <cstring>
#include <grp.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using Json = nlohmann::ordered_json;
using namespace TestSupport;

namespace {

// Empty means the action threw no ArchiveError, so a test that expects a fault has to look for
// text in the result. An exception of another type is not caught here and passes on to the caller.
QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const ArchiveError &error) {
        return error.message();
    }
    return QString();
}

// Truncates and rewrites the file under its name, so an existing file keeps its owner, mode and
// inode. A failed open marks the test as failed but returns only from this helper; the calling
// test runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A black image with one marked pixel at (1, 1), so w and h must be at least 2. The tests look at
// that same pixel after composing a layer.
QByteArray pngOf(int w, int h, QRgb mark)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qRgb(0, 0, 0));
    image.setPixel(1, 1, mark);
    return png(image);
}

// Info-ZIP's Unicode path field (0x7075): text names the entry whose bytes
// are raw.
QByteArray unicodePathField(const std::string &raw, const std::string &text)
{
    QByteArray field;
    const auto put = [&field](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            field += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(0x7075, 2);
    put(static_cast<std::uint32_t>(5 + text.size()), 2);
    put(1, 1);
    put(EntryDecoder::crc32(raw.data(), raw.size()), 4);
    field += QByteArray::fromStdString(text);
    return field;
}

// A two-layer job: pcbj.info then four PNGs, each compressed with method.
std::vector<HandEntry> jobEntries(std::uint16_t method = 8, const QByteArray &info = QByteArray())
{
    // An empty info stands for the default document, so a job with a truly empty pcbj.info has to
    // be made by replacing entry 0 afterwards.
    const QByteArray document = info.isEmpty() ? simpleInfo({ 10, 20 }) : info;
    std::vector<HandEntry> entries { handEntry("pcbj.info", document, method) };
    // The tests address entries by position: 0 is pcbj.info, 1 sep0_0.png, 2 sep1_0.png, 3
    // sep0_1.png and 4 sep1_1.png. Entries 1 and 2 belong to layer 0, 3 and 4 to layer 1. Changing
    // this order moves every fault that is placed by index.
    for (int i = 0; i < 2; ++i) {
        entries.push_back(handEntry(QStringLiteral("sep0_%1.png").arg(i).toStdString(),
            pngOf(8, 6, qRgb(255, 255, 255)), method));
        entries.push_back(handEntry(QStringLiteral("sep1_%1.png").arg(i).toStdString(),
            pngOf(8, 6, qRgb(9, 9, 9)), method));
    }
    return entries;
}

// ZIP stores its numbers low byte first: 0x1234 becomes the bytes 34 12. Both bytes must already
// exist in the array, as this overwrites and does not append.
void poke16(QByteArray &bytes, std::size_t at, std::uint16_t value)
{
    bytes[static_cast<int>(at)] = static_cast<char>(value & 0xFF);
    bytes[static_cast<int>(at + 1)] = static_cast<char>(value >> 8);
}

// The low half goes first and the high half two bytes on, so 0x06064b50 is written as 50 4B 06 06,
// which is "PK" and two sixes.
void poke32(QByteArray &bytes, std::size_t at, std::uint32_t value)
{
    poke16(bytes, at, value & 0xFFFF);
    poke16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

} // namespace

class TestArchiveSafety : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void faults_data();
    void faults();
    void stringsThatUnderflow_data();
    void stringsThatUnderflow();
    void zStartsThatFitAreWritten();
    void duplicateMembersAndOrderInLargeObjects();
    void withoutThreads();
    void ownerAndGroupKept();
    void linksAndAttributesKept();
    void copyOverSettledByAnotherUser();
    void recoveryNoticeKeptWithAFailure();
    void oddButSound_data();
    void oddButSound();
    void foreignMethods_data();
    void foreignMethods();
    void savedAsLibzipWroteIt();
    void zip64Records();
    void parallelCopyKeepsEveryEntry_data();
    void parallelCopyKeepsEveryEntry();
    void bufferPoolReusesWithinItsBound();
    void largeEntriesStreamed_data();
    void largeEntriesStreamed();
    void folderSyncFailureReported();
    void concurrentSaves();
    void killedFallbackSave_data();
    void killedFallbackSave();
    void interruptedSaveNotRestoredOverNewer_data();
    void interruptedSaveNotRestoredOverNewer();
    void recoveryInsideSaveKeepsOtherSave();
    void locksUnavailable();

private:
    // Valid only after init has made the folder; the file named need not exist.
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Owns the folder of the current row. The next init replaces it, and the old folder is deleted
    // with its QTemporaryDir.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// A fresh folder for each row means that a .temp or .replacing file left by one test cannot be
// taken for an interrupted save by the next.
void TestArchiveSafety::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestArchiveSafety::cleanup() { }

// The step that must report the fault: Open is the reader's constructor, Save is update_start_pos,
// and Compose is compose_layer(0). For Save and Compose the constructor itself has to succeed.
enum class Action { Open, Save, Compose };
// Needed for the enum to travel through a test data column, which stores its values as
// QVariant-like metatypes.
Q_DECLARE_METATYPE(Action)

void TestArchiveSafety::faults_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("notSaid");

    // Changed between opening and saving.
    QTest::newRow("truncated to 0 bytes after opening")
        << "truncated later" << Action::Save
        << "changed on disk since it was opened; nothing was written"
        << "";
    QTest::newRow("replaced by another job after opening")
        << "replaced later" << Action::Save
        << "changed on disk since it was opened; nothing was written"
        << "";
    // Damage no load reads, found while copying.
    QTest::newRow("deflated later layer with a wrong CRC")
        << "wrong crc" << Action::Save
        << "was not changed; writing the new archive failed: entry \"sep1_1.png\": CRC error "
           "(the entry is damaged)"
        << "";
    // A small stored entry is read ahead by a worker, a large one copied by
    // the kernel: both have their CRC checked.
    QTest::newRow("stored later layer with a wrong CRC")
        << "wrong crc stored" << Action::Save
        << "was not changed; writing the new archive failed: entry \"sep1_1.png\": CRC error "
           "(the entry is damaged)"
        << "";
    QTest::newRow("large stored entry with a wrong CRC")
        << "wrong crc stored large" << Action::Save
        << "was not changed; writing the new archive failed: entry \"big.bin\": CRC error "
           "(the entry is damaged)"
        << "";
    QTest::newRow("damaged local header signature, saved")
        << "local signature" << Action::Save
        << "is damaged: entry \"sep1_1.png\" has a damaged header (its signature is wrong)"
        << "";
    QTest::newRow("damaged local header signature, read")
        << "local signature 0" << Action::Compose
        << "is damaged: entry \"sep0_0.png\" has a damaged header (its signature is wrong)"
        << "";
    QTest::newRow("local header naming another entry, saved")
        << "local name" << Action::Save
        << "is damaged: entry \"sep1_1.png\" has a header whose name differs from the archive's "
           "list"
        << "";
    QTest::newRow("local header naming another entry, read")
        << "local name 0" << Action::Compose
        << "is damaged: entry \"sep0_0.png\" has a header whose name differs from the archive's "
           "list"
        << "";
    // Documents.
    QTest::newRow("a NUL byte and more after the document")
        << "nul tail" << Action::Open
        << "pcbj.info is not valid JSON: line 1, column 45: a NUL byte, which JSON text cannot "
           "hold"
        << "";
    QTest::newRow("a member twice in one object")
        << "duplicate" << Action::Open
        << "pcbj.info is not valid JSON: the member \"GroupAxis\" appears twice in PositionInMM"
        << "";
    QTest::newRow("a member twice in a layer")
        << "duplicate layer" << Action::Open
        << "the member \"File\" appears twice in Layers[1].Separations[0]"
        << "";
    // The messages that used to be library texts: one row each.
    QTest::newRow("was \"syntax error ... last read: '3,<U+000A> J'\"")
        << "parser text" << Action::Open
        << "pcbj.info is not valid JSON: line 2, column 2: expected a member name in double "
           "quotes but found something that is not a value"
        << "last read";
    QTest::newRow("was \"Zip archive inconsistent\"")
        << "central signature" << Action::Open
        << "is damaged: entry 3 of its list is not where the list says"
        << "inconsistent";
    QTest::newRow("was \"not a ZIP file\" for a truncated archive")
        << "truncated" << Action::Open << "is damaged or incomplete"
        << "not a ZIP";
    QTest::newRow("was \"Compression method not supported\": Deflate64")
        << "deflate64" << Action::Compose
        << "entry \"sep0_0.png\" is compressed with Deflate64 (method 9), which the tool "
           "cannot read"
        << "";
    QTest::newRow("was \"Compression method not supported\": PPMd, saved")
        << "ppmd" << Action::Save
        << "entry \"sep1_1.png\" is compressed with PPMd (method 98), which the tool cannot "
           "read; nothing was written"
        << "";
    QTest::newRow("was \"No password provided\"")
        << "encrypted" << Action::Compose
        << "entry \"sep0_0.png\" is encrypted, which the tool does not support"
        << "password";
    QTest::newRow("was \"Zlib error: data error\"")
        << "zlib" << Action::Compose
        << "entry \"sep0_0.png\" is damaged: its compressed data cannot be decompressed"
        << "Zlib";
    QTest::newRow("was \"has no Layers\" for Layers that is not a list")
        << "layers object" << Action::Compose << "pcbj.info: Layers is not an array"
        << "has no Layers";
    QTest::newRow("was \"too large to read (4095 MB)\" for a 1 KB entry")
        << "claims 4 GB" << Action::Compose
        << "is damaged: the header of entry \"sep0_0.png\" claims 4294967295 bytes of content, "
           "which its"
        << "too large";
    // Archives a save could not keep as they are, refused when opened.
    QTest::newRow("end record counting fewer entries than the list holds")
        << "undercounted" << Action::Open
        << "is damaged: its end record counts 4 entries, but its list holds more"
        << "";
    QTest::newRow("a name with a NUL byte")
        << "nul name" << Action::Open << "holds an entry whose name contains a NUL byte (\"notes\")"
        << "";
    QTest::newRow("two names that decode to one")
        << "same decoded name" << Action::Open << "holds two entries named \"\u00fcber.png\""
        << "";
    QTest::newRow("two entries sharing their data")
        << "overlapping" << Action::Open
        << "is damaged: entries \"sep0_0.png\" and \"sep1_0.png\" overlap (they share data"
        << "";
    QTest::newRow("UTF-16 info document")
        << "utf16 info" << Action::Open
        << "pcbj.info is UTF-16 text; the tool reads it only as UTF-8"
        << "NUL";
    QTest::newRow("a ZIP behind a prefix")
        << "prefix" << Action::Open
        << "is a ZIP archive behind 64 bytes of something else (a self-extracting program?)"
        << "damaged";
    QTest::newRow("bzip2 stream cut before its end")
        << "truncated bzip2" << Action::Compose << "entry \"sep0_0.png\" is damaged"
        << "";
    QTest::newRow("xz stream cut before its end")
        << "truncated xz" << Action::Compose << "entry \"sep0_0.png\" is damaged"
        << "";
    // A stored entry's content is its data: sizes that differ are damage,
    // found when reading and when copying alike.
    QTest::newRow("stored entry claiming more than its data")
        << "stored sizes" << Action::Compose
        << "is damaged: entry \"sep0_0.png\" is stored uncompressed, but its header claims"
        << "";
    QTest::newRow("stored entry claiming less than its data, saved")
        << "stored sizes later" << Action::Save
        << "is damaged: entry \"sep1_1.png\" is stored uncompressed, but its header claims"
        << "";
    QTest::newRow("was \"does not exist\" for an existing, malformed file")
        << "malformed" << Action::Open
        << "is damaged or incomplete: its list of entries lies "
           "beyond the end of the file"
        << "does not exist";
}

void TestArchiveSafety::faults()
{
    QFETCH(QString, fixture);
    QFETCH(Action, action);
    QFETCH(QString, message);
    QFETCH(QString, notSaid);
    const QString file = path(QStringLiteral("job.zorud"));
    std::vector<HandEntry> entries = jobEntries();
    QByteArray bytes;
    const auto build = [&] { bytes = handZip(entries); };
    std::function<void()> afterOpening;

    if (fixture == "truncated later") {
        build();
        afterOpening = [&] { writeFile(file, QByteArray()); };
    } else if (fixture == "replaced later") {
        build();
        afterOpening = [&] {
            entries[1] = handEntry("sep0_0.png", pngOf(8, 6, qRgb(1, 2, 3)), 8);
            writeFile(file, handZip(entries));
        };
    } else if (fixture == "wrong crc") {
        entries.back().crc ^= 0x1234;
        build();
    } else if (fixture == "wrong crc stored") {
        entries = jobEntries(0);
        entries.back().crc ^= 0x1234;
        build();
    } else if (fixture == "wrong crc stored large") {
        entries.push_back(handEntry("big.bin", QByteArray(3 << 20, 'k'), 0));
        entries.back().crc ^= 1;
        build();
    } else if (fixture == "local signature" || fixture == "local signature 0") {
        build();
        const ZipLayout layout = zipLayout(bytes);
        bytes[static_cast<int>(layout.local[fixture.endsWith('0') ? 1 : 4] + 2)] = 'X';
    } else if (fixture == "local name" || fixture == "local name 0") {
        build();
        const ZipLayout layout = zipLayout(bytes);
        // The name's last letter in the local header only ("sep0_0.pnh").
        const int at = static_cast<int>(layout.local[fixture.endsWith('0') ? 1 : 4]);
        const int nameLength = static_cast<unsigned char>(bytes[at + 26])
            | (static_cast<unsigned char>(bytes[at + 27]) << 8);
        bytes[at + 30 + nameLength - 1] = 'h';
    } else if (fixture == "nul tail") {
        entries[0] = handEntry("pcbj.info",
            QByteArray(R"({"PositionInMM": {"GroupAxis": 1.5}, "X": 1})") + '\0'
                + QByteArray(R"(, "Layers": [garbage)"),
            8);
        build();
    } else if (fixture == "duplicate") {
        entries[0] = handEntry("pcbj.info",
            R"({"PositionInMM": {"GroupAxis": 1, "PrintAxis": 2, "GroupAxis": 3}, "Layers": []})",
            8);
        build();
    } else if (fixture == "duplicate layer") {
        entries[0] = handEntry("pcbj.info",
            R"({"Layers": [{}, {"Separations": [{"File": "a", "LayerThicknessUM": 1, "File": "b"}]}]})",
            8);
        build();
    } else if (fixture == "parser text") {
        entries[0] = handEntry("pcbj.info", "{\"a\": 3,\n J}", 8);
        build();
    } else if (fixture == "central signature") {
        build();
        bytes[static_cast<int>(zipLayout(bytes).central[2] + 1)] = 'Q';
    } else if (fixture == "truncated") {
        build();
        bytes.chop(bytes.size() / 3);
    } else if (fixture == "deflate64") {
        entries[1].method = 9;
        build();
    } else if (fixture == "ppmd") {
        entries.back().method = 98;
        build();
    } else if (fixture == "encrypted") {
        entries[1].flags |= 1;
        build();
    } else if (fixture == "zlib") {
        entries[1].raw = QByteArray(entries[1].raw.size(), '\xff');
        build();
    } else if (fixture == "layers object") {
        entries[0] = handEntry("pcbj.info", R"({"PositionInMM": {}, "Layers": {"a": 1}})", 8);
        build();
    } else if (fixture == "undercounted") {
        build();
        const std::size_t end = static_cast<std::size_t>(bytes.size()) - 22;
        poke16(bytes, end + 8, 4);
        poke16(bytes, end + 10, 4);
    } else if (fixture == "nul name") {
        entries.push_back(handEntry(std::string("notes\0.txt", 10), "x"));
        build();
    } else if (fixture == "same decoded name") {
        HandEntry flagged = handEntry("\xC3\xBC"
                                      "ber.png",
            "a");
        flagged.flags = 0x800;
        entries.push_back(flagged);
        entries.push_back(handEntry("\x81"
                                    "ber.png",
            "b"));
        build();
    } else if (fixture == "overlapping") {
        build();
        const ZipLayout layout = zipLayout(bytes);
        poke32(bytes, layout.central[2] + 42, static_cast<std::uint32_t>(layout.local[1]));
    } else if (fixture == "utf16 info") {
        const QString text = QString::fromUtf8(simpleInfo({ 10, 20 }));
        QByteArray utf16("\xFF\xFE", 2);
        utf16.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        entries[0] = handEntry("pcbj.info", utf16, 8);
        build();
    } else if (fixture == "prefix") {
        build();
        bytes.prepend(QByteArray(64, 'M'));
    } else if (fixture == "truncated bzip2") {
        entries[1] = handEntry("sep0_0.png", pngOf(8, 6, qRgb(255, 255, 255)), 12);
        entries[1].raw.chop(6);
        build();
    } else if (fixture == "truncated xz") {
        entries[1] = handEntry("sep0_0.png", pngOf(8, 6, qRgb(255, 255, 255)), 95);
        entries[1].raw.chop(12); // the stream's footer
        build();
    } else if (fixture == "stored sizes" || fixture == "stored sizes later") {
        const bool later = fixture.endsWith(QLatin1String("later"));
        HandEntry &entry = later ? entries.back() : entries[1];
        entry = handEntry(entry.name, pngOf(8, 6, qRgb(1, 2, 3)), 0);
        entry.size = later ? entry.raw.size() - 3 : entry.raw.size() + 5;
        build();
    } else if (fixture == "claims 4 GB") {
        entries[1].size = 0xFFFFFFFFu;
        build();
    } else if (fixture == "malformed") {
        build();
        poke32(bytes, static_cast<std::size_t>(bytes.size()) - 22 + 16, 0x7FFFFFF0u);
    }
    writeFile(file, bytes);

    QString error;
    QByteArray before = bytes;
    if (action == Action::Open) {
        error = errorOf([&] { ZipFileReader reader(file); });
    } else {
        ZipFileReader reader(file);
        if (afterOpening) {
            afterOpening();
            before = fileBytes(file);
        }
        error = errorOf([&] {
            if (action == Action::Save)
                reader.update_start_pos(1, 2);
            else
                reader.compose_layer(0);
        });
    }
    QVERIFY2(error.startsWith(file + QStringLiteral(": ")), qPrintable(error));
    QVERIFY2(error.contains(message), qPrintable(error));
    if (!notSaid.isEmpty())
        QVERIFY2(!error.contains(notSaid), qPrintable(error));
    QCOMPARE(fileBytes(file), before);
    QVERIFY(!QFile::exists(file + QStringLiteral(".temp")));
}

void TestArchiveSafety::stringsThatUnderflow_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<double>("value");
    QTest::newRow("1e-400") << QByteArray("1e-400") << 0.0;
    // The sign of a negative number survives rounding to zero, so the result is -0.0 and not 0.0.
    QTest::newRow("-1e-400") << QByteArray("-1e-400") << -0.0;
    // The smallest positive double is about 4.94e-324. 2e-324 is less than half of that and rounds
    // to 0, while 5e-324 in the next row rounds to that smallest value.
    QTest::newRow("2e-324") << QByteArray("2e-324") << 0.0;
    QTest::newRow("a subnormal") << QByteArray("5e-324") << 5e-324;
}

// A string reads as the same text as a number token does.
void TestArchiveSafety::stringsThatUnderflow()
{
    QFETCH(QByteArray, text);
    QFETCH(double, value);
    const QString file = path(QStringLiteral("job.zorud"));
    // The same text is used twice, in quotes for GroupAxis and bare for PrintAxis, so the first
    // value tests the reading of strings and the second that of number tokens.
    const QByteArray info
        = "{\"PositionInMM\": {\"GroupAxis\": \"" + text + "\", \"PrintAxis\": " + text + "}}";
    writeFile(file, handZip({ handEntry("pcbj.info", info) }));
    const auto values = ZipFileReader(file).read_values();
    QCOMPARE(values.first, value);
    // Needed beside the comparison above, because 0.0 and -0.0 compare as equal.
    QCOMPARE(std::signbit(values.first), std::signbit(value));
    QCOMPARE(values.second, values.first);
}

void TestArchiveSafety::zStartsThatFitAreWritten()
{
    // Every Z start fits 64 bits; the height after the last layer does not.
    const QString file = path(QStringLiteral("job.zorud"));
    // The second thickness is 2^64 - 4. With a start of 100 the layers begin at 100 and 100 + 5 =
    // 105, which both fit. The two thicknesses together make 2^64 + 1, which does not fit 64 bits.
    writeFile(file,
        handZip(jobEntries(8,
            R"({"PositionInMM": {}, "Layers": [
                {"Separations": [{"File": "sep0_0.png", "LayerThicknessUM": 5}, {"File": ""}]},
                {"Separations": [{"File": "sep0_1.png", "LayerThicknessUM": 18446744073709551612}, {"File": ""}]}]})")));
    ZipFileReader reader(file);
    // The huge last thickness must not stop this call, since no layer starts above it.
    reader.update_z_start_pos(Json(100));
    const Json layers = ZipFileReader(file).get_info_dict()["Layers"];
    QCOMPARE(layers[0]["LayerStartPosZInUM"].get<std::int64_t>(), 100);
    QCOMPARE(layers[1]["LayerStartPosZInUM"].get<std::int64_t>(), 105);
    // The total height is returned, so it must fit.
    QVERIFY(errorOf([&] { reader.get_height(); }).contains("out of range"));
}

void TestArchiveSafety::duplicateMembersAndOrderInLargeObjects()
{
    // An object of many members keeps their order (and reads in linear
    // time; the benchmark measures it), and a duplicate deep in it is found.
    QByteArray info = "{\"PositionInMM\": {\"GroupAxis\": 2}, \"Big\": {";
    // Names count down while values count up: the first member is "m19999" with 0 and the last is
    // "m0" with 19999. A reader that sorted the names would put "m0" first. The text is left open
    // so that it can be ended in two ways below.
    for (int i = 0; i < 20000; ++i)
        info += (i ? ", \"m" : "\"m") + QByteArray::number(19999 - i)
            + "\": " + QByteArray::number(i);
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip({ handEntry("pcbj.info", info + "}}", 8) }));
    const Json big = ZipFileReader(file).get_info_dict()["Big"];
    QCOMPARE(big.size(), std::size_t(20000));
    QCOMPARE(big.begin().key(), std::string("m19999"));
    QCOMPARE(big.back().get<int>(), 19999);
    // "m7" is already there, written when i was 19992, so this second one must be found among
    // 20000 others.
    writeFile(file, handZip({ handEntry("pcbj.info", info + ", \"m7\": 1}}", 8) }));
    QVERIFY(errorOf([&] {
        ZipFileReader reader(file);
    }).contains("the member \"m7\" appears twice in Big"));
}

// Where the process may start no thread (a process limit), a job still
// opens, composes and saves, on the one thread there is.
void TestArchiveSafety::withoutThreads()
{
    // The kernel does not hold root to the process limit, so the child has to become another user,
    // which only root can do.
    if (::geteuid() != 0)
        QSKIP("needs root, to run the child as an unprivileged user held to one process");
    // A folder and job another user may read and write.
    const QString folder = path(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(folder));
    // QTemporaryDir makes its folder for the owner alone. The child's user needs to pass through
    // it, and needs write access to the inner folder because a save creates files beside the
    // archive. chmod is used since, unlike a creation mode, it is not cut by the umask.
    QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    const QString file = folder + QStringLiteral("/job.zorud");
    // Tall images, so that every stage would split its rows among threads.
    QImage tall(40, 1200, QImage::Format_RGB32);
    tall.fill(qRgb(0, 0, 0));
    tall.setPixel(1, 1, qRgb(255, 255, 255));
    std::vector<HandEntry> entries { handEntry("pcbj.info", simpleInfo({ 10, 20 }), 8) };
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 2; ++k)
            entries.push_back(handEntry(
                QStringLiteral("sep%1_%2.png").arg(k).arg(i).toStdString(), png(tall), 8));
    // And a stored entry of several pieces, read ahead by workers elsewhere.
    QByteArray stored(3 << 20, Qt::Uninitialized);
    // i * 7 repeats every 256 bytes; i >> 13 adds one more for every 8192 bytes. A piece written
    // in its neighbour's place therefore shows up in the comparison at the end.
    for (int i = 0; i < stored.size(); ++i)
        stored[i] = static_cast<char>(i * 7 + (i >> 13));
    entries.push_back(handEntry("stored.bin", stored, 0));
    writeFile(file, handZip(entries));
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0666) == 0);
    // The child reports only through its exit code: 0 done, 2 an exception, 3 a wrong pixel, 4 the
    // limit does not hold, 5 the setup failed. It leaves by _exit so that no destructor runs, as
    // m_dir's would delete the folder the parent still uses.
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit one { 1, 1 };
        // The order matters: once setuid has given up root, the group can no longer be changed.
        // The limit counts threads as well as processes of the user, so 1 leaves room for the
        // child's only thread.
        if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(5);
        try {
            // Proves that the limit works before anything is concluded from it. If this thread
            // starts, the test would show nothing, and the parent skips it.
            std::thread probe([] {});
            probe.join();
            ::_exit(4); // the limit does not hold here
        } catch (const std::system_error &) {
        }
        try {
            ZipFileReader reader(file);
            if (reader.compose_layer(0).pixel(1, 1) != qRgb(255, 255, 0))
                ::_exit(3);
            reader.update_start_pos(1.5, 2.5);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    // Waiting comes before every check of the archive, since until then the child may still be
    // writing it.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("signal %1").arg(WTERMSIG(status))));
    if (WEXITSTATUS(status) == 4 || WEXITSTATUS(status) == 5)
        QSKIP("the process limit cannot be set up here");
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(1.5, 2.5));
    bool ok = false;
    // Python's zipfile also checks the entry's CRC as it reads, so this covers the recorded
    // checksum as well as the bytes.
    const QByteArray read
        = python(QStringLiteral("import sys, zipfile\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "sys.stdout.buffer.write(z.read('stored.bin'))\n"),
            { file }, &ok);
    QVERIFY(ok);
    QVERIFY(read == stored);
}

// A save keeps the archive's owner and group; one by a member of its group,
// who cannot give the file away, keeps the group and its permissions.
void TestArchiveSafety::ownerAndGroupKept()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to make files of other users");
    const QString folder = path(QStringLiteral("group"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) == 0);
    QVERIFY(::chown(QFile::encodeName(folder).constData(), 0, 5000) == 0);
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0770) == 0);
    const QString file = folder + QStringLiteral("/job.zorud");
    writeFile(file, handZip(jobEntries()));
    const QByteArray name = QFile::encodeName(file);
    QVERIFY(::chown(name.constData(), 1000, 5000) == 0);
    QVERIFY(::chmod(name.constData(), 0660) == 0);
    struct stat st;
    // Saved by root: owner, group and mode stay.
    ZipFileReader(file).update_start_pos(1, 2);
    QVERIFY(::stat(name.constData(), &st) == 0);
    QCOMPARE(st.st_uid, uid_t(1000));
    QCOMPARE(st.st_gid, gid_t(5000));
    QCOMPARE(st.st_mode & 07777, mode_t(0660));
    // Saved by user 1234, a member of group 5000.
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = { 5000 };
        if (::setgroups(1, groups) != 0 || ::setgid(1234) != 0 || ::setuid(1234) != 0)
            ::_exit(5);
        try {
            ZipFileReader reader(file);
            reader.update_start_pos(3, 4);
            // Nothing about owners to say: they stay.
            if (!reader.take_notice().isEmpty())
                ::_exit(3);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    if (WEXITSTATUS(status) == 5)
        QSKIP("cannot become another user here");
    QCOMPARE(WEXITSTATUS(status), 0);
    // The new archive was copied over the old in place: the same file, its
    // owner, group and mode as they were.
    const ino_t inode = st.st_ino;
    QVERIFY(::stat(name.constData(), &st) == 0);
    QCOMPARE(st.st_ino, inode);
    QCOMPARE(st.st_uid, uid_t(1000));
    QCOMPARE(st.st_gid, gid_t(5000));
    QCOMPARE(st.st_mode & 07777, mode_t(0660));
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(3.0, 4.0));
    QVERIFY(!QFile::exists(file + QStringLiteral(".temp")));
    QVERIFY(!QFile::exists(file + QStringLiteral(".replacing")));
}

// A save keeps what a new file in the archive's place would lose: its other
// names (the new values read through every one) and its extended attributes
// (an ACL is one).
void TestArchiveSafety::linksAndAttributesKept()
{
    const QString file = path(QStringLiteral("job.zorud"));
    const QString other = path(QStringLiteral("other-name.zorud"));
    writeFile(file, handZip(jobEntries()));
    const QByteArray name = QFile::encodeName(file);
    const bool attributes = ::setxattr(name.constData(), "user.korvath-test", "kept", 4, 0) == 0;
    ZipFileReader(file).update_start_pos(1, 2);
    if (attributes) {
        char value[16] = {};
        QCOMPARE(
            ::getxattr(name.constData(), "user.korvath-test", value, sizeof value), ssize_t(4));
        QCOMPARE(QByteArray(value), QByteArray("kept"));
    }
    QVERIFY(::link(name.constData(), QFile::encodeName(other).constData()) == 0);
    ZipFileReader(file).update_start_pos(3, 4);
    QCOMPARE(ZipFileReader(other).read_values(), std::make_pair(3.0, 4.0));
    struct stat a, b;
    QVERIFY(
        ::stat(name.constData(), &a) == 0 && ::stat(QFile::encodeName(other).constData(), &b) == 0);
    QCOMPARE(a.st_ino, b.st_ino);
    QCOMPARE(a.st_nlink, nlink_t(2));
    if (!attributes)
        QSKIP("this file system keeps no user attributes; the links were kept");
}

void TestArchiveSafety::oddButSound_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::newRow("a comment holding an end record") << "comment";
    QTest::newRow("a comment holding another ZIP") << "zip in comment";
    QTest::newRow("ZIP64 disk numbers (0xFFFF)") << "zip64 disks";
    QTest::newRow("an unmarked name that is valid UTF-8") << "unmarked utf8";
    QTest::newRow("a name given by the Unicode path field") << "unicode path";
}

// Archives other writers make that are sound: they open, compose, and save
// with every entry kept, names and marks as they were.
void TestArchiveSafety::oddButSound()
{
    QFETCH(QString, fixture);
    const QString file = path(QStringLiteral("job.zorud"));
    std::vector<HandEntry> entries = jobEntries();
    if (fixture == "unmarked utf8")
        entries.push_back(handEntry("caf\xC3\xA9.txt", "x"));
    if (fixture == "unicode path") {
        // The last image's bytes name it otherwise; the field names it as the
        // document does.
        HandEntry &image = entries.back();
        const std::string raw = "SEP1_1~1.PNG";
        image.extra = unicodePathField(raw, image.name);
        image.name = raw;
    }
    QByteArray bytes = handZip(entries);
    const std::size_t end = static_cast<std::size_t>(bytes.size()) - 22;
    if (fixture == "comment") {
        // A comment whose bytes hold a whole end record of their own.
        QByteArray comment("note: ");
        comment += bytes.mid(static_cast<int>(end), 22);
        comment += " end";
        poke16(bytes, end + 20, static_cast<std::uint16_t>(comment.size()));
        bytes += comment;
    } else if (fixture == "zip in comment") {
        // The comment is a whole other archive, ending where the file does,
        // its records counted from its own start.
        const QByteArray other = handZip({ handEntry("readme.txt", "another archive") });
        poke16(bytes, end + 20, static_cast<std::uint16_t>(other.size()));
        bytes += other;
    } else if (fixture == "zip64 disks") {
        // The ZIP64 end record and its locator before the end record, whose
        // disk numbers defer to it.
        const QByteArray last = bytes.mid(static_cast<int>(end));
        bytes.truncate(static_cast<int>(end));
        const auto u16 = [&](int at) {
            return std::uint32_t(static_cast<unsigned char>(last[at]))
                | (std::uint32_t(static_cast<unsigned char>(last[at + 1])) << 8);
        };
        const std::uint64_t count = u16(10), size = u16(12) | (u16(14) << 16),
                            offset = u16(16) | (u16(18) << 16);
        QByteArray record(56, '\0');
        poke32(record, 0, 0x06064b50);
        record[4] = 44; // size of the rest
        poke16(record, 12, 45);
        poke16(record, 14, 45);
        poke32(record, 24, static_cast<std::uint32_t>(count));
        poke32(record, 32, static_cast<std::uint32_t>(count));
        poke32(record, 40, static_cast<std::uint32_t>(size));
        poke32(record, 48, static_cast<std::uint32_t>(offset));
        QByteArray locator(20, '\0');
        poke32(locator, 0, 0x07064b50);
        poke32(locator, 8, static_cast<std::uint32_t>(end));
        poke32(locator, 16, 1);
        QByteArray record32 = last;
        poke16(record32, 4, 0xFFFF);
        poke16(record32, 6, 0xFFFF);
        bytes += record + locator + record32;
    }
    writeFile(file, bytes);
    ZipFileReader reader(file);
    QCOMPARE(reader.compose_layer(0).pixel(1, 1), qRgb(255, 255, 0));
    reader.update_start_pos(1.5, 2.5);
    bool ok = false;
    const QByteArray listed
        = python(QStringLiteral("import sys, zipfile\n"
                                "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                "    print(repr(i.orig_filename), i.flag_bits & 0x800)\n"),
            { file }, &ok);
    QVERIFY(ok);
    QString expected;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        QString name = QString::fromStdString(entries[i].name);
        if (i + 1 == entries.size() && fixture == "unmarked utf8")
            name = QStringLiteral("caf\u251c\u2310.txt"); // as CP437, the ZIP rule
        else if (i + 1 == entries.size() && fixture == "unicode path")
            name = QStringLiteral("sep1_1.png"); // the field's name
        expected += QStringLiteral("'%1' 0\n").arg(name);
    }
    expected += QStringLiteral("'pcbj.info' 0\n");
    QCOMPARE(QString::fromUtf8(listed), expected);
    // Found again by the names the document gives.
    ZipFileReader again(file);
    QCOMPARE(again.read_values(), std::make_pair(1.5, 2.5));
    QCOMPARE(again.compose_layer(1).pixel(1, 1), qRgb(255, 255, 0));
}

void TestArchiveSafety::foreignMethods_data()
{
    QTest::addColumn<int>("method");
    QTest::newRow("stored") << 0;
    QTest::newRow("deflate") << 8;
    QTest::newRow("bzip2 (12)") << 12;
    QTest::newRow("LZMA (14)") << 14;
    QTest::newRow("zstd (93)") << 93;
    QTest::newRow("xz (95)") << 95;
}

void TestArchiveSafety::foreignMethods()
{
    QFETCH(int, method);
    const QString file = path(QStringLiteral("job.zorud"));
    // All five entries use the method, including pcbj.info, so opening already needs it.
    const std::vector<HandEntry> entries = jobEntries(static_cast<std::uint16_t>(method));
    writeFile(file, handZip(entries));
    ZipFileReader reader(file);
    QCOMPARE(reader.compose_layer(0).pixel(1, 1), qRgb(255, 255, 0));
    reader.update_start_pos(1.5, 2.5);
    // Written stored, every entry's content as it was.
    bool ok = false;
    const QByteArray listed
        = python(QStringLiteral("import sys, zipfile, hashlib\n"
                                "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                "    print(i.filename, i.compress_type, i.CRC)\n"),
            { file }, &ok);
    QVERIFY(ok);
    // Only the beginning of the list is compared: pcbj.info comes last, and its CRC is new because
    // its values changed. The 0 in each line is the stored method, whatever the entry had before.
    QString expected;
    for (std::size_t i = 1; i < entries.size(); ++i)
        expected += QStringLiteral("%1 0 %2\n")
                        .arg(QString::fromStdString(entries[i].name))
                        .arg(entries[i].crc);
    QVERIFY2(QString::fromLatin1(listed).startsWith(expected), listed.constData());
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(1.5, 2.5));
}

// A save's bytes are the ones libzip wrote for the same entries, which the
// saves wrote before, and which readers of the format know: entries stored,
// deflated and stored ones before, a folder, names marked UTF-8, names
// unmarked (CP437 bytes, and bytes that happen to be valid UTF-8), and a name
// given by the Unicode path field. Only the modification time differs: it
// is the save's, given to libzip here.
void TestArchiveSafety::savedAsLibzipWroteIt()
{
    struct Kept
    {
        std::string name; // as saved
        QByteArray content;
        bool utf8 = false; // marked UTF-8 in the save
        bool folder = false;
    };
    std::vector<HandEntry> entries = jobEntries(8);
    std::vector<Kept> kept;
    for (std::size_t i = 1; i < entries.size(); ++i)
        kept.push_back({ entries[i].name,
            pngOf(8, 6, i % 2 ? qRgb(255, 255, 255) : qRgb(9, 9, 9)) }); // as jobEntries makes them
    // Every other image stored.
    for (std::size_t i = 2; i < entries.size(); i += 2)
        entries[i] = handEntry(entries[i].name, kept[i - 1].content, 0);
    const auto add = [&](const std::string &name, const QByteArray &content, std::uint16_t method,
                         std::uint16_t flags, bool utf8, bool folder = false) {
        entries.push_back(handEntry(name, content, method));
        entries.back().flags = flags;
        kept.push_back({ name, content, utf8, folder });
    };
    add("images/", QByteArray(), 0, 0, false, true);
    add("images/Gr\xc3\xbcn.bin", QByteArray(70000, 'g'), 8, 0x800, true);
    add("\x81" "ber.txt", "cp437", 0, 0, false);
    add("caf\xc3\xa9.txt", QByteArray(200000, 'c'), 0, 0, false);
    add("plain.txt", "marked but plain", 8, 0x800, false);
    {
        // The Unicode path field names it "Blau.bin" with an umlaut.
        const std::string text = "Bl\xc3\xa4u.bin";
        const std::string raw = "BLAU.BIN";
        entries.push_back(handEntry(raw, "blue", 8));
        entries.back().extra = unicodePathField(raw, text);
        kept.push_back({ text, "blue", true, false });
    }
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip(entries));
    ZipFileReader(file).update_start_pos(3, 4);

    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray ours = saved.readAll();
    saved.close();
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    const ZipDirectory written = ZipDirectory::read(fd, file);
    ::close(fd);
    QCOMPARE(written.entries().size(), kept.size() + 1);
    const ZipEntry &infoEntry = written.entries().back();
    const QByteArray info = ours.mid(
        static_cast<int>(infoEntry.localOffset + 30 + infoEntry.name.size()),
        static_cast<int>(infoEntry.size));
    // The save's time, read back from its first header.
    const auto le16 = [&](int at) {
        return static_cast<int>(static_cast<unsigned char>(ours[at]))
            | static_cast<int>(static_cast<unsigned char>(ours[at + 1])) << 8;
    };
    const int dosTime = le16(10), dosDate = le16(12);
    const QDateTime when(QDate(1980 + (dosDate >> 9), (dosDate >> 5) & 15, dosDate & 31),
        QTime(dosTime >> 11, (dosTime >> 5) & 63, (dosTime & 31) * 2));
    const time_t stamp = static_cast<time_t>(when.toSecsSinceEpoch());

    // The same entries through libzip, as the saves wrote them before.
    const QString reference = path(QStringLiteral("reference.zorud"));
    int code = 0;
    zip_t *z = zip_open(QFile::encodeName(reference).constData(), ZIP_CREATE | ZIP_EXCL, &code);
    QVERIFY(z);
    std::vector<QByteArray> hold;
    const auto addEntry = [&](const std::string &name, const QByteArray &content, bool utf8,
                              bool folder) {
        const bool ascii = std::all_of(
            name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const zip_flags_t encoding = !ascii && utf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS;
        zip_int64_t index;
        if (folder) {
            index = zip_dir_add(z, name.c_str(), encoding);
        } else {
            hold.push_back(content);
            zip_source_t *source = zip_source_buffer(z, hold.back().constData(),
                static_cast<zip_uint64_t>(hold.back().size()), 0);
            index = zip_file_add(z, name.c_str(), source, encoding);
        }
        QVERIFY(index >= 0);
        const auto i = static_cast<zip_uint64_t>(index);
        QCOMPARE(zip_set_file_compression(z, i, ZIP_CM_STORE, 0), 0);
        QCOMPARE(zip_file_set_mtime(z, i, stamp, 0), 0);
        QCOMPARE(zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX,
                     folder ? (040755u << 16) | 0x10u : 0100644u << 16),
            0);
    };
    hold.reserve(kept.size() + 1);
    for (const Kept &k : kept)
        addEntry(k.name, k.content, k.utf8, k.folder);
    addEntry("pcbj.info", info, false, false);
    QCOMPARE(zip_close(z), 0);
    QFile ref(reference);
    QVERIFY(ref.open(QIODevice::ReadOnly));
    QByteArray theirs = ref.readAll();
    // libzip marks every name whose bytes are valid UTF-8; the saves took
    // the mark off the names the old archive had not marked.
    const int rfd = ::open(QFile::encodeName(reference).constData(), O_RDONLY | O_CLOEXEC);
    const ZipDirectory libzipWrote = ZipDirectory::read(rfd, reference);
    ::close(rfd);
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (!kept[i].utf8)
            for (const std::uint64_t at : { libzipWrote.entries()[i].localOffset + 7,
                     libzipWrote.entries()[i].centralOffset + 9 })
                theirs[static_cast<int>(at)] = static_cast<char>(theirs[static_cast<int>(at)] & ~0x08);
    QCOMPARE(ours.size(), theirs.size());
    QVERIFY(ours == theirs);
}

// Sizes and offsets past the format's 32 bits go into ZIP64 records that
// readers of the format understand: here with the limit lowered, so that
// small entries need them.
void TestArchiveSafety::zip64Records()
{
    const QString file = path(QStringLiteral("zip64.zip"));
    std::vector<std::pair<std::string, QByteArray>> contents { { "small", "12345" },
        { "folder/", QByteArray() }, { "large", QByteArray(5000, 'L') }, { "after", "late" } };
    {
        ZipWriter writer(QFile::encodeName(file).toStdString(), 0644, std::time(nullptr), 1000);
        QCOMPARE(writer.create(), 0);
        for (const auto &[name, content] : contents) {
            ZipWriter::Entry entry;
            entry.name = name;
            entry.directory = name.back() == '/';
            entry.size = static_cast<std::uint64_t>(content.size());
            entry.crc = EntryDecoder::crc32(content.constData(), entry.size);
            QCOMPARE(writer.begin(entry), 0);
            QCOMPARE(writer.write(content.constData(), entry.size), 0);
        }
        QCOMPARE(writer.finish(), 0);
    }
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    const ZipDirectory directory = ZipDirectory::read(fd, file);
    QCOMPARE(directory.entries().size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const ZipEntry &entry = directory.entries()[i];
        QCOMPARE(entry.name, contents[i].first);
        QCOMPARE(entry.size, static_cast<std::uint64_t>(contents[i].second.size()));
        directory.dataOffset(fd, entry, file); // the local header agrees
    }
    QVERIFY(directory.entries()[3].localOffset > 1000);
    ::close(fd);
    bool ok = false;
    const QByteArray listed = python(QStringLiteral("import sys, zipfile\n"
                                                    "z = zipfile.ZipFile(sys.argv[1])\n"
                                                    "assert z.testzip() is None\n"
                                                    "for i in z.infolist():\n"
                                                    "    print(i.filename, len(z.read(i)), i.header_offset)\n"),
        { file }, &ok);
    QVERIFY2(ok, listed.constData());
    QCOMPARE(listed.count('\n'), 4);
    QVERIFY2(listed.startsWith("small 5 0\nfolder/ 0 "), listed.constData());
    QVERIFY2(listed.contains("large 5000 "), listed.constData());
    int code = 0;
    zip_t *z = zip_open(QFile::encodeName(file).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    QVERIFY2(z, qPrintable(QString::number(code)));
    QCOMPARE(zip_get_num_entries(z, 0), static_cast<zip_int64_t>(contents.size()));
    zip_stat_t st;
    QCOMPARE(zip_stat_index(z, 2, 0, &st), 0);
    QCOMPARE(st.size, static_cast<zip_uint64_t>(5000));
    zip_discard(z);
}

// More data than the copier holds in flight at once, deflated or stored, over more
// entries than it has threads: every entry comes back byte for byte, in its
// place, with its CRC.
void TestArchiveSafety::parallelCopyKeepsEveryEntry_data()
{
    QTest::addColumn<int>("method");
    QTest::newRow("deflated") << 8;
    QTest::newRow("stored") << 0;
}

void TestArchiveSafety::parallelCopyKeepsEveryEntry()
{
    QFETCH(int, method);
    std::vector<HandEntry> entries { handEntry("pcbj.info", simpleInfo({ 1 }), 8) };
    std::uint32_t state = 12345;
    for (int i = 0; i < 24; ++i) {
        QByteArray content((1 << 21) + i * 4099, '\0');
        for (int k = 0; k < content.size(); ++k) {
            state = state * 1103515245u + 12345u;
            content[k] = static_cast<char>((state >> 24) & (k % 7 ? 0x0F : 0xFF));
        }
        entries.push_back(handEntry(QStringLiteral("blob%1.bin").arg(i).toStdString(), content,
            static_cast<std::uint16_t>(method)));
    }
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip(entries));
    ZipFileReader(file).update_start_pos(1, 2);
    bool ok = false;
    const QByteArray listed = python(QStringLiteral("import sys, zipfile, zlib\n"
                                                    "z = zipfile.ZipFile(sys.argv[1])\n"
                                                    "for i in z.infolist():\n"
                                                    "    d = z.read(i)\n"
                                                    "    print(i.filename, i.compress_type, i.CRC, "
                                                    "zlib.crc32(d), len(d))\n"),
        { file }, &ok);
    QVERIFY(ok);
    QString expected;
    for (std::size_t i = 1; i < entries.size(); ++i)
        expected += QStringLiteral("%1 0 %2 %2 %3\n")
                        .arg(QString::fromStdString(entries[i].name))
                        .arg(entries[i].crc)
                        .arg(entries[i].size);
    QVERIFY2(QString::fromLatin1(listed).startsWith(expected), listed.constData());
    QVERIFY(QString::fromLatin1(listed).endsWith(QLatin1String("\n")));
}

// The copier's blocks: each holds what was asked for, up to the next size
// class; a block given back serves the next request of its class; and the
// pool maps no more than its bound beyond the blocks in use.
void TestArchiveSafety::bufferPoolReusesWithinItsBound()
{
    constexpr std::size_t most = std::size_t(8) << 20;
    BufferPool pool(most);
    const std::size_t sizes[] = { 1, BufferPool::smallest - 1, BufferPool::smallest,
        BufferPool::smallest + 1, (std::size_t(1) << 20) - 1, std::size_t(1) << 20,
        (std::size_t(1) << 20) + 1, (std::size_t(5) << 20) / 4 + 1, std::size_t(3) << 20 };
    for (const std::size_t size : sizes) {
        const BufferPool::Block block = pool.take(size);
        QVERIFY(block.capacity == 0 || block.capacity >= size);
        QVERIFY(block.capacity <= size + size / 4 + 4096);
        std::memset(block.data, 0x5A, size); // all of it writable
        pool.give(block);
        const BufferPool::Block again = pool.take(size);
        if (size >= BufferPool::smallest)
            QCOMPARE(static_cast<void *>(again.data), static_cast<void *>(block.data));
        pool.give(again);
    }
    // Sizes that fit no free block: the small free ones go first.
    std::vector<BufferPool::Block> held;
    for (std::size_t size = std::size_t(512) << 10; size <= (std::size_t(6) << 20);
         size += std::size_t(256) << 10) {
        held.push_back(pool.take(size));
        if (held.size() == 3) {
            for (const BufferPool::Block &block : held)
                pool.give(block);
            held.clear();
        }
        std::size_t inUse = 0;
        for (const BufferPool::Block &block : held)
            inUse += block.capacity;
        QVERIFY2(
            pool.mapped() <= std::max(most, inUse), qPrintable(QString::number(pool.mapped())));
    }
    for (const BufferPool::Block &block : held)
        pool.give(block);
}

void TestArchiveSafety::largeEntriesStreamed_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message"); // empty: saved
    const std::pair<const char *, int> methods[]
        = { { "deflate", 8 }, { "bzip2", 12 }, { "LZMA", 14 }, { "zstd", 93 }, { "xz", 95 } };
    // Three rows for each method: a sound stream, one that ends too early, and one that goes on
    // past the size in its header.
    for (const auto &[name, method] : methods) {
        QTest::addRow("%s, sound", name) << method << ""
                                         << "";
        QTest::addRow("%s, cut short", name)
            << method << "cut"
            << "was not changed; writing the new archive failed: entry \"big.bin\"";
        QTest::addRow("%s, a byte more than its header says", name)
            << method << "longer"
            << "was not changed; writing the new archive failed: entry \"big.bin\"";
    }
}

// An entry larger than the copier holds in flight is decompressed piece by
// piece as it is written, by every method: its content is copied exactly,
// and a stream that ends too early or too late is refused with nothing
// written.
void TestArchiveSafety::largeEntriesStreamed()
{
    QFETCH(int, method);
    QFETCH(QString, fault);
    QFETCH(QString, message);
    // Static, as are the compressed entries below, so that 26 MiB are generated once and
    // compressed once per method and not again for each row.
    static QByteArray content;
    if (content.isEmpty()) {
        content.resize(26 << 20);
        for (int k = 0; k < content.size(); ++k)
            content[k] = static_cast<char>(((k >> 12) * 37 + (k & 0xFF) / 16) & 0xFF);
    }
    static std::map<int, HandEntry> compressed;
    if (!compressed.count(method))
        compressed[method] = handEntry("big.bin", content, static_cast<std::uint16_t>(method));
    // A copy, because the faults below change it and the cached entry serves the other rows of the
    // method.
    HandEntry big = compressed[method];
    if (fault == "cut")
        big.raw.chop(big.raw.size() / 3);
    else if (fault == "longer")
        big.size -= 1; // the content holds one byte more than this says
    std::vector<HandEntry> entries = jobEntries();
    // Placed between sep0_0.png and sep1_0.png, so a fault in it is met after the save has already
    // written something and with more entries still to come.
    entries.insert(entries.begin() + 2, big);
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip(entries));
    const QByteArray before = fileBytes(file);
    ZipFileReader reader(file);
    const QString error = errorOf([&] { reader.update_start_pos(3, 4); });
    if (!message.isEmpty()) {
        QVERIFY2(error.contains(message), qPrintable(error));
        QCOMPARE(fileBytes(file), before);
        QVERIFY(!QFile::exists(file + QStringLiteral(".temp")));
        return;
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    bool ok = false;
    const QByteArray listed = python(QStringLiteral("import sys, zipfile, zlib\n"
                                                    "z = zipfile.ZipFile(sys.argv[1])\n"
                                                    "d = z.read('big.bin')\n"
                                                    "print(zlib.crc32(d), len(d))\n"),
        { file }, &ok);
    QVERIFY(ok);
    QCOMPARE(QString::fromLatin1(listed).trimmed(),
        QStringLiteral("%1 %2").arg(big.crc).arg(content.size()));
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(3.0, 4.0));
}

void TestArchiveSafety::folderSyncFailureReported()
{
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip(jobEntries()));
    FaultyFileSystem fs;
    fs.onSyncDirectory = [](const std::string &) { return EIO; };
    ZipFileReader reader(file, fs);
    reader.update_start_pos(4, 5);
    const QString notice = reader.take_notice();
    QVERIFY2(notice.contains(file
                 + QStringLiteral(" was replaced by the new archive, but its "
                                  "folder could not be synced")),
        qPrintable(notice));
    QVERIFY(notice.contains(QLatin1String("may not be on the disk yet")));
    QVERIFY(reader.take_notice().isEmpty());
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(4.0, 5.0));

    // The same after a recovery from an interrupted copy: restored, and
    // perhaps not yet on the disk.
    const QByteArray complete = handZip(jobEntries(
        8, simpleInfo({ 10, 20 }, QStringLiteral("{\"GroupAxis\": 6, \"PrintAxis\": 7}"))));
    const std::string target = QFile::encodeName(QFileInfo(file).absoluteFilePath()).toStdString();
    writeFile(QString::fromStdString(DurableReplace::tempPath(target)), complete);
    writeFile(QString::fromStdString(DurableReplace::markerPath(target)), QByteArray());
    writeFile(file, complete.left(complete.size() / 2));
    ZipFileReader recovered(file, fs);
    const QString said = recovered.take_notice();
    QVERIFY2(said.contains(QLatin1String("has been restored")), qPrintable(said));
    QVERIFY2(said.contains(QLatin1String("folder could not be synced")), qPrintable(said));
    QCOMPARE(recovered.read_values(), std::make_pair(6.0, 7.0));
}

// Two processes save one archive over and over, each loading it afresh as a
// window would: every save is one save's complete result, a save that
// overlaps another waits or is refused, and none reports success for what
// it did not write.
void TestArchiveSafety::concurrentSaves()
{
    const QString file = path(QStringLiteral("job.zorud"));
    std::vector<HandEntry> entries = jobEntries(0);
    // Some size, so that saves take a while and overlap.
    entries.push_back(handEntry("big.bin", QByteArray(6 << 20, 'x'), 0));
    writeFile(file, handZip(entries));
    pid_t children[2];
    // Both children are started before either is waited for, so that their saves can overlap.
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        if (children[c] == 0) {
            QFile log(path(QStringLiteral("child%1.log").arg(c)));
            if (!log.open(QIODevice::WriteOnly))
                ::_exit(2);
            for (int i = 0; i < 15; ++i) {
                // Each save has a value of its own: child 0 writes 0 to 14 and child 1 writes 100
                // to 114. The value found in the archive at the end thus names the save that wrote
                // it.
                const double group = c * 100 + i;
                try {
                    ZipFileReader reader(file);
                    reader.update_start_pos(group, 1);
                    log.write(QByteArray("ok ") + QByteArray::number(group) + "\n");
                } catch (const ArchiveError &error) {
                    log.write("failed " + error.problem().toUtf8() + "\n");
                }
                // _exit does not flush the QFile, so each line is written out at once.
                log.flush();
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    QSet<double> written;
    int refused = 0;
    for (int c = 0; c < 2; ++c) {
        const QList<QByteArray> lines
            = fileBytes(path(QStringLiteral("child%1.log").arg(c))).split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("ok "))
                written.insert(line.mid(3).toDouble());
            else if (line.startsWith("failed ")) {
                ++refused;
                // These two are the only acceptable reasons. Any other failure would mean that one
                // save saw the other's unfinished work.
                QVERIFY2(line.contains("another save of this archive is in progress")
                        || line.contains("changed on disk since it was opened"),
                    line.constData());
            }
        }
    }
    QVERIFY(!written.isEmpty());
    // The archive is sound, whole, and holds one save's values.
    ZipFileReader reader(file);
    // The value must come from a save that logged "ok". The 7.25 the job started with is not among
    // them, so a save that reported success without writing would be noticed.
    QVERIFY(written.contains(reader.read_values().first));
    QCOMPARE(reader.compose_layer(0).pixel(1, 1), qRgb(255, 255, 0));
    reader.update_start_pos(7, 7); // every entry's CRC is checked on copying
    QVERIFY(!QFile::exists(file + QStringLiteral(".temp")));
    qInfo("%d saves written, %d refused", int(written.size()), refused);
}

namespace {

// A child process saves (99, 98) into file, its rename refused so that it
// copies over the archive in place, and is killed once the copy reaches
// step. False when it was not killed there.
bool killSaveAt(const QString &file, const std::string &step)
{
    const pid_t child = ::fork();
    if (child == 0) {
        FaultyFileSystem fs;
        fs.onRename = [](const char *, const char *) {
            errno = EPERM;
            return -1;
        };
        // "copied": after the first megabyte; "copied all": after the
        // last write, before the truncation and the sync.
        fs.onStep = [step](const char *name, std::int64_t bytes) {
            if (step == "copied all" && std::string(name) == "copied"
                && bytes >= static_cast<std::int64_t>(3 << 20))
                ::raise(SIGKILL);
            if (step == name && (step != "copied" || bytes >= (std::int64_t(1) << 20)))
                ::raise(SIGKILL);
        };
        try {
            ZipFileReader reader(file, fs);
            reader.update_start_pos(99, 98);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status);
}

// The 3 MiB entry makes the archive long enough for a kill at 1 MiB to fall in the middle.
// Everything is stored, so the size does not depend on how well the content compresses.
std::vector<HandEntry> bigJob(const QByteArray &info = QByteArray())
{
    std::vector<HandEntry> entries = jobEntries(0, info);
    entries.push_back(handEntry("big.bin", QByteArray(3 << 20, 'y'), 0));
    return entries;
}

} // namespace

void TestArchiveSafety::killedFallbackSave_data()
{
    QTest::addColumn<QString>("step"); // killed when the copy reaches it
    QTest::addColumn<bool>("restored"); // the next open restores the archive
    // The archive's times as a copy by another user than its owner leaves
    // them (such a user may write the file but not set its times back).
    QTest::addColumn<bool>("timeChanged");
    QTest::newRow("marked, nothing copied yet") << "marked" << true << false;
    QTest::newRow("half copied") << "copied" << true << false;
    QTest::newRow("half copied, the time changed") << "copied" << true << true;
    QTest::newRow("copied, the time changed") << "copied all" << true << true;
    QTest::newRow("copied and synced") << "synced" << true << false;
    QTest::newRow("copied and synced, the time changed") << "synced" << true << true;
    QTest::newRow("marker removed, temporary file not yet") << "unmarked" << false << false;
}

// The rename is refused, so the new archive is copied over the old one in
// place; the saving process is killed at a step of that copy.
void TestArchiveSafety::killedFallbackSave()
{
    QFETCH(QString, step);
    QFETCH(bool, restored);
    QFETCH(bool, timeChanged);
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip(bigJob()));
    // Shared with its group: the marker and the copy are too, so that any
    // member who may save the archive may settle it.
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0664) == 0);
    QVERIFY(killSaveAt(file, step.toStdString()));
    QVERIFY(QFile::exists(file + QStringLiteral(".temp")));
    QCOMPARE(QFile::exists(file + QStringLiteral(".replacing")), restored);
    for (const QString &left :
        { file + QStringLiteral(".temp"), file + QStringLiteral(".replacing") }) {
        struct stat st;
        if (::stat(QFile::encodeName(left).constData(), &st) == 0)
            QCOMPARE(st.st_mode & 0777, mode_t(0664));
    }
    if (timeChanged) {
        const struct timespec times[2] = { { 0, UTIME_NOW }, { 12345, 0 } };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
    }

    ZipFileReader reader(file);
    const QString notice = reader.take_notice();
    if (restored)
        QVERIFY2(notice.contains(QLatin1String("has been restored from the complete new archive")),
            qPrintable(notice));
    else
        QVERIFY2(notice.isEmpty(), qPrintable(notice));
    QCOMPARE(reader.read_values(), std::make_pair(99.0, 98.0));
    QVERIFY(!QFile::exists(file + QStringLiteral(".replacing")));
    QCOMPARE(QFile::exists(file + QStringLiteral(".temp")), !restored);
    // Sound to the last byte: the next save copies (and checks) it all, and
    // removes what was left.
    reader.update_start_pos(1, 2);
    QVERIFY(!QFile::exists(file + QStringLiteral(".temp")));
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(1.0, 2.0));
}

void TestArchiveSafety::interruptedSaveNotRestoredOverNewer_data()
{
    QTest::addColumn<QString>("step"); // where the save was killed
    QTest::addColumn<QString>("then"); // what happened before the next open
    QTest::addColumn<QString>("said");
    QTest::newRow("a newer archive renamed into place")
        << "marked"
        << "renamed"
        << "was changed by another program after a save of it";
    QTest::newRow("a newer archive written over it in place")
        << "marked"
        << "rewritten"
        << "was changed by another program after a save of it";
    QTest::newRow("a half-copied archive rewritten in place")
        << "copied"
        << "rewritten"
        << "was changed by another program after a save of it";
    QTest::newRow("a byte changed where the copy had not reached")
        << "copied"
        << "byte changed"
        << "was changed by another program after a save of it";
    QTest::newRow("a byte appended to the half-copied archive")
        << "copied"
        << "byte appended"
        << "was changed by another program after a save of it";
    QTest::newRow("the complete copy cut short since") << "marked"
                                                       << "temp cut"
                                                       << "the new archive it left is not complete";
    QTest::newRow("an earlier version's empty marker beside a sound archive")
        << "marked"
        << "empty marker"
        << "reads as a sound archive, so it was left as it is";
}

// A marker and its complete copy left by a killed save restore the archive
// only while nothing else touched it: otherwise the archive stays as it is,
// the copy is kept under a name of its own, the operator is told which
// holds what, and the job can be opened and saved at once.
void TestArchiveSafety::interruptedSaveNotRestoredOverNewer()
{
    QFETCH(QString, step);
    QFETCH(QString, then);
    QFETCH(QString, said);
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip(bigJob()));
    QVERIFY(killSaveAt(file, step.toStdString()));
    const QString temp = file + QStringLiteral(".temp");
    const QString marker = file + QStringLiteral(".replacing");
    QVERIFY(QFile::exists(temp) && QFile::exists(marker));
    const QByteArray interrupted = fileBytes(temp);

    const QByteArray newer = handZip(
        bigJob(simpleInfo({ 10, 20 }, QStringLiteral("{\"GroupAxis\": 5, \"PrintAxis\": 6}"))));
    QByteArray expected = fileBytes(file); // the archive as the next open finds it
    if (then == "renamed") {
        writeFile(file + QStringLiteral(".new"), newer);
        QVERIFY(::rename(QFile::encodeName(file + QStringLiteral(".new")).constData(),
                    QFile::encodeName(file).constData())
            == 0);
        expected = newer;
    } else if (then == "rewritten") {
        QFile out(file);
        QVERIFY(out.open(QIODevice::ReadWrite)); // the same file, rewritten
        QVERIFY(out.resize(0));
        out.write(newer);
        out.close();
        expected = newer;
    } else if (then == "byte changed" || then == "byte appended") {
        QFile out(file);
        QVERIFY(out.open(QIODevice::ReadWrite)); // the same file, a byte changed
        if (then == "byte changed") {
            QVERIFY(out.seek(out.size() - 1000));
            const char byte = out.peek(1).at(0);
            out.write(QByteArray(1, static_cast<char>(byte ^ 0x5A)));
        } else {
            QVERIFY(out.seek(out.size()));
            out.write("z");
        }
        out.close();
        expected = fileBytes(file);
    } else if (then == "temp cut") {
        QVERIFY(QFile::resize(temp, interrupted.size() - 100));
    } else if (then == "empty marker") {
        writeFile(marker, QByteArray());
    }

    // A half-copied archive that was changed since stays as it is, and so
    // does not open: the message says what was found.
    std::unique_ptr<ZipFileReader> reader;
    QString notice;
    try {
        reader = std::make_unique<ZipFileReader>(file);
        notice = reader->take_notice();
    } catch (const ArchiveError &error) {
        QVERIFY2(then.startsWith(QLatin1String("byte")), qPrintable(error.message()));
        notice = error.message();
    }
    QVERIFY2(notice.contains(said), qPrintable(notice));
    const QString kept = path(QStringLiteral("job.interrupted-save.zorud"));
    QVERIFY2(notice.contains(kept), qPrintable(notice));
    QCOMPARE(fileBytes(file), expected);
    QCOMPARE(fileBytes(kept),
        then == "temp cut" ? interrupted.left(interrupted.size() - 100) : interrupted);
    QVERIFY(!QFile::exists(marker));
    QVERIFY(!QFile::exists(temp));
    if (then != "temp cut" && then != "empty marker")
        QCOMPARE(ZipFileReader(kept).read_values(), std::make_pair(99.0, 98.0));
    if (!reader)
        return;
    // Saved at once, the kept copy untouched.
    reader->update_start_pos(1, 2);
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(1.0, 2.0));
    QVERIFY(QFile::exists(kept));
}

// Reader B opened the job; another save is killed while copying over it;
// B's save restores that save's archive, locks and reads the restored file,
// finds it is not what B opened, and refuses, saying both.
void TestArchiveSafety::recoveryInsideSaveKeepsOtherSave()
{
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip(bigJob()));
    // Opened before the other save, so this reader remembers the state of the archive from before
    // the kill.
    ZipFileReader reader(file);
    QVERIFY(killSaveAt(file, "marked"));
    // Recovery and refusal happen in one call. The restored archive holds 99 and 98, and writing 5
    // and 5 over it would lose the other save.
    const QString error = errorOf([&] { reader.update_start_pos(5, 5); });
    QVERIFY2(
        error.contains(QLatin1String("changed on disk since it was opened; nothing was written")),
        qPrintable(error));
    QVERIFY2(error.contains(QLatin1String("has been restored from the complete new archive")),
        qPrintable(error));
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(99.0, 98.0));
    QVERIFY(!QFile::exists(file + QStringLiteral(".temp")));
    QVERIFY(!QFile::exists(file + QStringLiteral(".replacing")));
}

// Where the file system offers no locks, a save says so, apart from a busy
// lock, and writes nothing; an open beside a marker says why it did not
// restore.
void TestArchiveSafety::locksUnavailable()
{
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip(bigJob()));
    const QByteArray before = fileBytes(file);
    FaultyFileSystem fs;
    ZipFileReader reader(file, fs);
    fs.onLock = [](int, bool) { return ENOLCK; };
    const QString error = errorOf([&] { reader.update_start_pos(5, 5); });
    QVERIFY2(error.contains(QStringLiteral("was not changed: it cannot be locked here (%1)")
                                .arg(QString::fromLocal8Bit(std::strerror(ENOLCK)))),
        qPrintable(error));
    QVERIFY2(!error.contains(QLatin1String("in progress")), qPrintable(error));
    QCOMPARE(fileBytes(file), before);

    fs.onLock = nullptr;
    QVERIFY(killSaveAt(file, "copied"));
    fs.onLock = [](int, bool) { return EBADF; };
    const QString opened = errorOf([&] {
        ZipFileReader again(file, fs);
        const QString notice = again.take_notice();
        QVERIFY2(notice.contains(QLatin1String("it was not restored, because it cannot be locked "
                                               "here")),
            qPrintable(notice));
    });
    // The half-copied archive may or may not read; either way the reason is said.
    if (!opened.isEmpty())
        QVERIFY2(opened.contains(QLatin1String("cannot be locked here")), qPrintable(opened));
    fs.onLock = nullptr;
    ZipFileReader restored(file, fs);
    QVERIFY(restored.take_notice().contains(QLatin1String("has been restored")));
    QCOMPARE(restored.read_values(), std::make_pair(99.0, 98.0));
}

// In a sticky shared folder a group member's save copies over the archive
// in place (it may write it, not rename onto it); killed in the middle, the
// next open by another member of the group finishes it, though neither
// owns the archive nor may remove the first one's files.
void TestArchiveSafety::copyOverSettledByAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to make files of other users");
    const QString folder = path(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 01777) == 0);
    const QString file = folder + QStringLiteral("/job.zorud");
    writeFile(file, handZip(bigJob()));
    const QByteArray name = QFile::encodeName(file);
    QVERIFY(::chown(name.constData(), 1000, 5000) == 0);
    QVERIFY(::chmod(name.constData(), 0660) == 0);
    const auto asUser = [](uid_t user, const std::function<int()> &work) {
        const pid_t child = ::fork();
        if (child == 0) {
            const gid_t groups[] = { 5000 };
            if (::setgroups(1, groups) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
                ::_exit(5);
            ::_exit(work());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    };
    // User 1234 saves and is killed after the first megabyte of the copy.
    const int killed = asUser(1234, [&] {
        FaultyFileSystem fs;
        fs.onStep = [](const char *step, std::int64_t bytes) {
            if (std::string(step) == "copied" && bytes >= (1 << 20))
                ::raise(SIGKILL);
        };
        try {
            ZipFileReader(file, fs).update_start_pos(99, 98);
        } catch (...) {
            return 2;
        }
        return 0;
    });
    if (killed == 5)
        QSKIP("cannot become another user here");
    QCOMPARE(killed, -SIGKILL);
    QVERIFY(QFile::exists(file + QStringLiteral(".replacing")));
    // User 1235 opens it: restored, said so, and the leftovers it may not
    // remove marked settled.
    QCOMPARE(asUser(1235,
                 [&] {
                     try {
                         ZipFileReader reader(file);
                         const QString notice = reader.take_notice();
                         if (!notice.contains(QLatin1String("has been restored")))
                             return 3;
                         return reader.read_values() == std::make_pair(99.0, 98.0) ? 0 : 4;
                     } catch (...) {
                         return 2;
                     }
                 }),
        0);
    struct stat st;
    QVERIFY(::stat(name.constData(), &st) == 0);
    QCOMPARE(st.st_uid, uid_t(1000));
    QCOMPARE(st.st_gid, gid_t(5000));
    // Opened again, nothing is restored twice; a save by the first user
    // clears what was left.
    QCOMPARE(asUser(1235, [&] { return ZipFileReader(file).take_notice().isEmpty() ? 0 : 3; }), 0);
    QCOMPARE(asUser(1234,
                 [&] {
                     try {
                         ZipFileReader(file).update_start_pos(1, 2);
                     } catch (...) {
                         return 2;
                     }
                     return 0;
                 }),
        0);
    QVERIFY(!QFile::exists(file + QStringLiteral(".replacing")));
    QVERIFY(!QFile::exists(file + QStringLiteral(".temp")));
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(1.0, 2.0));
}

// A save that first settles an interrupted one and then fails says both:
// the archive was restored before this save was refused.
void TestArchiveSafety::recoveryNoticeKeptWithAFailure()
{
    const QString file = path(QStringLiteral("job.zorud"));
    writeFile(file, handZip(bigJob()));
    QVERIFY(killSaveAt(file, "copied"));
    FaultyFileSystem fs;
    fs.onFreeSpace = [](const std::string &) -> std::int64_t { return 10; };
    const QString error = errorOf([&] {
        ArchiveSaver::save(file,
            JsonWriter::serialise(Json::parse(simpleInfo({ 1 }).toStdString())), {}, nullptr, fs);
    });
    QVERIFY2(error.contains(QLatin1String("the disk needs")), qPrintable(error));
    QVERIFY2(error.contains(QLatin1String("has been restored from the complete new archive")),
        qPrintable(error));
    QCOMPARE(ZipFileReader(file).read_values(), std::make_pair(99.0, 98.0));
}

// Runs with a core application and no GUI, so the tests need no display; QImage works without one.
QTEST_GUILESS_MAIN(TestArchiveSafety)
#include "tst_archivesafety.moc"
