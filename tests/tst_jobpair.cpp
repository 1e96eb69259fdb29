// The pair workflow without a window: opening a job, the checks before a
// write, the two saves and what is said about them.
#include "archiveerror.h"
#include "archivesaver.h"
#include "entrydecoder.h"
#include "faultyfilesystem.h"
#include "jobpair.h"
#include "testsupport.h"
#include "zipfilereader.h"

#include <QtTest>

#include <zstd.h>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// A job written entry by entry: an info document of layers of 11 µm at the
// position, two white separations a layer, and the entry big beside them.
void writeHandJob(
    const QString &path, int layers, const QString &position, const TestSupport::HandEntry &big)
{
    // The size is arbitrary and the same image serves each separation. It depends on no window, so
    // the job can be built in a test without a display.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    QList<int> thicknesses;
    for (int layer = 0; layer < layers; ++layer)
        thicknesses << 11;
    std::vector<TestSupport::HandEntry> entries { TestSupport::handEntry(
        "pcbj.info", TestSupport::simpleInfo(thicknesses, position), 8) };
    // With two layers the names come out as sep0_0.png, sep1_0.png, sep0_1.png and sep1_1.png: the
    // separation first, the layer second, both counted from 0.
    for (int layer = 0; layer < layers; ++layer)
        for (int k = 0; k < 2; ++k)
            entries.push_back(TestSupport::handEntry(
                "sep" + std::to_string(k) + "_" + std::to_string(layer) + ".png",
                TestSupport::png(image), 0));
    entries.push_back(big);
    QFile out(path);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        out.write(TestSupport::handZip(entries));
}

} // namespace

// Each test builds its jobs in a temporary directory of its own and drives JobPair with real
// files. The readers are given m_fs when they are opened and go on consulting it, so a hook set on
// it later still reaches them. Tests use this to let the opening and the checks pass and make only
// a later save fail. A slot ending in _data supplies the rows for the slot of the same name.
class TestJobPair : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // the files of the one before.
    void init();
    void cleanup();
    void openBaseAndTop();
    void openRefusesDamage();
    void sameFile();
    void updateWritesBoth();
    void checksFailBeforeAnyWrite();
    void baseSaveFails();
    void archivesCheckedBeforeAnyWrite_data();
    void archivesCheckedBeforeAnyWrite();
    void copyOverCutShortSaid();
    void failureSaysWhatIsOnDisk();
    void doubts_data();
    void doubts();

private:
    // The defaults describe a base: three layers and a start position other than zero. Tests pass
    // 0, 0 for a top that has not been placed yet.
    QString job(const QString &name, double group = 7.25, double print = 12.5, int layers = 3,
        int width = 120, int height = 90);
    // Held by pointer so that cleanup() can destroy it and init() can make a new one. Destroying
    // it removes the directory with all the jobs in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // What the readers' saves go through.
    FaultyFileSystem m_fs;
};

void TestJobPair::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestJobPair::cleanup()
{
    // A fresh object drops the hooks a test has set, including lambdas that captured its local
    // variables by reference and must not be called once it has returned.
    m_fs = FaultyFileSystem();
    m_dir.reset();
}

QString TestJobPair::job(
    const QString &name, double group, double print, int layers, int width, int height)
{
    return TestSupport::generatedJob(m_dir->path(), name, group, print, layers, width, height);
}

void TestJobPair::openBaseAndTop()
{
    // The base shows layer n - 2 and reads its start values; the top shows
    // its first layer.
    const JobPair::Opened base = JobPair::open(
        job(QStringLiteral("base.zorud"), 7.25, 12.5, 3, 120, 90), JobPair::Role::Base);
    // The reader is used through the pointer below, so a null one has to end the test here.
    QVERIFY(base.reader);
    // Compared as a pair, the two doubles must be equal exactly. QCOMPARE on single doubles would
    // allow a small difference.
    QCOMPARE(base.startValues, std::make_pair(7.25, 12.5));
    QCOMPARE(base.composite.size(), QSize(120, 90));
    // Layers are counted from 0 here: with n = 3, layer n - 2 is index 1, the middle one.
    QCOMPARE(base.composite, base.reader->compose_layer(1));
    const JobPair::Opened top
        = JobPair::open(job(QStringLiteral("top.zorud"), 0, 0, 2, 50, 40), JobPair::Role::Top);
    QCOMPARE(top.composite.size(), QSize(50, 40));
    QCOMPARE(top.composite, top.reader->compose_layer(0));
}

void TestJobPair::openRefusesDamage()
{
    const QString missing = m_dir->filePath(QStringLiteral("missing.zorud"));
    try {
        // QFAIL returns from the test and does not throw, so the catch below sees only what open()
        // throws.
        JobPair::open(missing, JobPair::Role::Base);
        QFAIL("a missing job opened");
    } catch (const ArchiveError &error) {
        QCOMPARE(JobPair::errorText(error), missing + QStringLiteral(": does not exist"));
    }
    const QString noLayers = m_dir->filePath(QStringLiteral("nolayers.zorud"));
    // The Layers list is there but empty, so there is no layer to show. checksFailBeforeAnyWrite()
    // covers the info document that has no Layers key.
    TestSupport::writeJob(noLayers, R"({"PositionInMM": {}, "Layers": []})");
    QVERIFY_EXCEPTION_THROWN(JobPair::open(noLayers, JobPair::Role::Top), ArchiveError);
}

void TestJobPair::sameFile()
{
    const QString base = job(QStringLiteral("base.zorud"));
    const QString link = m_dir->filePath(QStringLiteral("link.zorud"));
    QVERIFY(QFile::link(base, link));
    QVERIFY(JobPair::sameFile(base, link));
    // The same file under another spelling: comparing the two paths as strings would call them
    // different.
    QVERIFY(JobPair::sameFile(base, m_dir->path() + QStringLiteral("/./base.zorud")));
    // The second job is generated with the same arguments as the first, so what counts is which
    // file it is, not how alike the two jobs are.
    QVERIFY(!JobPair::sameFile(base, job(QStringLiteral("top.zorud"))));
    QVERIFY(JobPair::sameFileText(base).contains(base));
}

void TestJobPair::updateWritesBoth()
{
    // Base 1000 tall, top 400 tall at (100, 559): changes (100.0, 41.0).
    const QString basePath = job(QStringLiteral("base.zorud"), 7.25, 12.5, 3, 300, 1000);
    const QString topPath = job(QStringLiteral("top.zorud"), 0, 0, 2, 300, 400);
    ZipFileReader base(basePath, m_fs), top(topPath, m_fs);
    // The vertical change is counted from the bottom edges: 1000 - 400 - 559 = 41 pixels. The
    // horizontal one is the position itself, 100.
    const JobPair::Plan plan = JobPair::prepare(
        base, top, { 7.25, 12.5 }, Registration::pixelChange(QPointF(100, 559), 400, 1000));
    // The top starts where the base ends: 3 layers of 11 µm make 33.
    QCOMPARE(plan.zStart.get<int>(), 33);
    // Start values that cannot pass the check below: if the progress callback is never called,
    // lastTotal stays 0 and the test fails.
    qint64 lastDone = -1, lastTotal = 0;
    QStringList labels;
    const JobPair::Outcome outcome = JobPair::write(
        base, top, plan,
        [&](qint64 done, qint64 total) {
            lastDone = done;
            lastTotal = total;
        },
        [&](const QString &label) { labels << label; });
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.error));
    QVERIFY(lastTotal > 0 && lastDone == lastTotal);
    // The label callback is called once, for the base. The save of the top comes first and
    // announces nothing through it.
    QCOMPARE(labels, QStringList { QStringLiteral("Saving base.zorud ...") });
    // This text gives the doubles in full, hence 10.774999999999999 for 7.25 + 100 * 0.03525, and
    // it ends in a blank. The texts below round the same values to 10.775 and 13.976.
    QCOMPARE(JobPair::reportText(plan),
        QStringLiteral("Updating start position to (10.774999999999999, 13.975999999999999) "
                       "based on a pixel change of (100.0, 41.0) and set the Z start position "
                       "to 33 "));
    // Asked for after the write, the text still has to give the values from before it on the left
    // of each arrow. Every layer of the top moves up by the same 33: 0 becomes 33 and 11 becomes
    // 44.
    QCOMPARE(JobPair::changesText(plan, base, top),
        QStringLiteral("Top job top.zorud: GroupAxis 0 -> 10.775 mm, PrintAxis 0 -> 13.976 mm\n"
                       "    Z starts: layer 1: 0 -> 33 \u00b5m, layer 2: 11 -> 44 \u00b5m\n"
                       "Base job base.zorud: GroupAxis 7.25 -> 10.775 mm, PrintAxis 12.5 -> "
                       "13.976 mm"));
    // The paths go in with the top first, the other way round from the base, top order of the
    // calls above. Both are strings, so the compiler would not notice a swap.
    QCOMPARE(JobPair::writtenSummary(plan, topPath, basePath),
        QStringLiteral("Written: GroupAxis 10.775 mm, PrintAxis 13.976 mm into top.zorud and "
                       "base.zorud"));
    // What is on the disk, read again.
    const auto written = std::make_pair(plan.position.groupAxis, plan.position.printAxis);
    // The expected values are computed, not typed in as decimals, because the pairs are compared
    // exactly.
    QCOMPARE(written, std::make_pair(7.25 + 100 * 0.03525, 12.5 + 41 * 0.036));
    // New readers are opened for this, so that nothing the two open ones remember can stand in for
    // the contents of the files.
    QCOMPARE(ZipFileReader(topPath).read_values(), written);
    QCOMPARE(ZipFileReader(basePath).read_values(), written);
    // Index 1 is the second layer: the start at 33 plus the 11 µm of the layer below it.
    QCOMPARE(
        ZipFileReader(topPath).get_info_dict()["Layers"][1]["LayerStartPosZInUM"].get<int>(), 44);
    QVERIFY(JobPair::takeNotices(base, top).isEmpty());
}

void TestJobPair::checksFailBeforeAnyWrite()
{
    // A top without layers fails the checks: nothing is written.
    const QString basePath = job(QStringLiteral("base.zorud"));
    const QString topPath = m_dir->filePath(QStringLiteral("bad.zorud"));
    TestSupport::writeJob(topPath, R"({"PositionInMM": {"GroupAxis": 0, "PrintAxis": 0}})");
    // Whole files are compared, not just the start values, so that any rewrite that alters a byte
    // would show.
    const QByteArray baseBytes = TestSupport::fileBytes(basePath);
    const QByteArray topBytes = TestSupport::fileBytes(topPath);
    ZipFileReader base(basePath, m_fs), top(topPath, m_fs);
    try {
        JobPair::prepare(base, top, { 7.25, 12.5 }, {});
        QFAIL("the checks passed");
    } catch (const ArchiveError &error) {
        // The message opens with the path, since with two jobs in play the reader has to know
        // which one is meant.
        QCOMPARE(error.message(), topPath + QStringLiteral(": pcbj.info has no Layers"));
    }
    QCOMPARE(TestSupport::fileBytes(basePath), baseBytes);
    QCOMPARE(TestSupport::fileBytes(topPath), topBytes);
}

void TestJobPair::baseSaveFails()
{
    const QString basePath = job(QStringLiteral("base.zorud"));
    const QString topPath = job(QStringLiteral("top.zorud"), 0, 0, 2);
    const QByteArray baseBytes = TestSupport::fileBytes(basePath);
    ZipFileReader base(basePath, m_fs), top(topPath, m_fs);
    const JobPair::Plan plan = JobPair::prepare(base, top, { 7.25, 12.5 }, { 10, 0 });
    // The second save (the base's) finds no room on the disk.
    int saves = 0;
    // The first question about free space is answered with 2^40 bytes, each later one with 10. The
    // hook is set after prepare() because the checks ask for the free space too and would use up
    // the first answer.
    m_fs.onFreeSpace = [&saves](const std::string &) -> std::int64_t {
        return ++saves >= 2 ? 10 : std::int64_t(1) << 40;
    };
    const JobPair::Outcome outcome = JobPair::write(base, top, plan);
    QVERIFY(!outcome.succeeded());
    // The outcome records how far the write got. The failure texts are built from it, so they can
    // tell a half-finished pair from an untouched one.
    QVERIFY(outcome.written == JobPair::Written::Top);
    QVERIFY(outcome.error.startsWith(basePath));
    const QString text = JobPair::failureText(outcome, base, top);
    QVERIFY(text.contains(QStringLiteral("The top job %1 was updated completely").arg(topPath)));
    QVERIFY(text.contains(QStringLiteral("The base job %1 was NOT updated").arg(basePath)));
    QCOMPARE(JobPair::failureSummary(outcome),
        QStringLiteral("Update SP failed: the top job was updated, the base job not"));
    QCOMPARE(TestSupport::fileBytes(basePath), baseBytes);
    // A second write, with room again, completes the pair.
    m_fs.onFreeSpace = nullptr;
    // The same plan can be written again over a top that already has it: it holds the new position
    // itself, not an amount to add, so the top is not shifted twice.
    QVERIFY(JobPair::write(base, top, plan).succeeded());
    QCOMPARE(ZipFileReader(basePath).read_values(), ZipFileReader(topPath).read_values());
}

void TestJobPair::archivesCheckedBeforeAnyWrite_data()
{
    // The fault picks the branch that damages the job, onTop the job it is done to, and said is a
    // part of the message expected from prepare().
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("onTop"); // else on the base
    QTest::addColumn<QString>("said");
    QTest::newRow("top deleted") << "deleted" << true << "no longer exists; nothing was written";
    QTest::newRow("base deleted") << "deleted" << false << "no longer exists; nothing was written";
    QTest::newRow("base replaced by another job")
        << "replaced" << false << "changed on disk since it was opened; nothing was written";
    QTest::newRow("top locked by another save")
        << "locked" << true << "another save of this archive is in progress";
    QTest::newRow("top write-protected")
        << "protected" << true
        << "is write-protected; nothing was written. Remove the protection (chmod u+w) to "
           "update it";
    QTest::newRow("base write-protected") << "protected" << false << "is write-protected";
    // The 10 bytes left are too few for the top as well, so although the row is marked as the
    // base's, the message is expected to name the top.
    QTest::newRow("base's disk full") << "full" << false << "cannot be saved: the disk needs";
    // Room for either save, not for both on the one disk.
    QTest::newRow("room for one of the two")
        << "room for one" << false << "cannot be saved after the top job top.zorud: the disk needs";
    // A save would first settle it, changing the archive.
    QTest::newRow("an interrupted save of the base pending")
        << "pending" << false << "has an interrupted save pending";
    // It opens and composes, but a save could never copy it.
    QTest::newRow("a base entry needing a larger window")
        << "window" << false << "entry \"big.zst\": its compressed data need a window of more";
}

void TestJobPair::archivesCheckedBeforeAnyWrite()
{
    QFETCH(QString, fault);
    QFETCH(bool, onTop);
    QFETCH(QString, said);
    const QString basePath = job(QStringLiteral("base.zorud"));
    const QString topPath = job(QStringLiteral("top.zorud"), 0, 0, 2);
    // This has to come before the readers are opened: the hand-written job replaces the generated
    // base, and a replacement made later would be refused as a change on disk.
    if (fault == QLatin1String("window")) {
        // 30 MiB of zstd data whose frame asks for a 64 MiB window: more
        // than a save streams an entry through.
        const QByteArray content(30 << 20, 'z');
        ZSTD_CCtx *context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 26);
        QByteArray raw(static_cast<int>(ZSTD_compressBound(content.size())), '\0');
        // The result is either the compressed length or an error code in the same type, so it is
        // tested with ZSTD_isError before the buffer is cut to it.
        const std::size_t length
            = ZSTD_compress2(context, raw.data(), raw.size(), content.constData(), content.size());
        // Freed before the check, because a QVERIFY that fails returns at once and would leave the
        // context behind.
        ZSTD_freeCCtx(context);
        QVERIFY(!ZSTD_isError(length));
        raw.truncate(static_cast<int>(length));
        // The entry is made empty and then filled in by hand, because its data are compressed
        // already. The size and the CRC are those of the uncompressed content, as a ZIP directory
        // records them, and 93 is the ZIP method number of Zstandard.
        TestSupport::HandEntry big = TestSupport::handEntry("big.zst", QByteArray(), 0);
        big.raw = raw;
        big.method = 93;
        big.size = static_cast<std::uint64_t>(content.size());
        big.crc
            = EntryDecoder::crc32(content.constData(), static_cast<std::size_t>(content.size()));
        writeHandJob(
            basePath, 3, QStringLiteral("{\"GroupAxis\": 7.25, \"PrintAxis\": 12.5}"), big);
    }
    // Both jobs are opened while still sound. The faults below happen afterwards, so it is
    // prepare() that has to notice them and not the opening.
    ZipFileReader base(basePath, m_fs), top(topPath, m_fs);
    const QString target = onTop ? topPath : basePath;
    int lockFd = -1;
    if (fault == QLatin1String("room for one")) {
        // The larger of the two needs becomes the free space reported every time. With needs of,
        // say, 100 and 80 bytes it is 100: enough for either save alone, too little for the two
        // together.
        const std::int64_t each = std::max(top.check_save().bytes, base.check_save().bytes);
        m_fs.onFreeSpace = [each](const std::string &) { return each; };
    } else if (fault == QLatin1String("pending")) {
        // Left by a save killed while copying over the base, after it was
        // opened here.
        QVERIFY(QFile::copy(basePath, basePath + QStringLiteral(".temp")));
        QFile marker(basePath + QStringLiteral(".replacing"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
    }
    if (fault == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(target));
    } else if (fault == QLatin1String("replaced")) {
        // QFile::copy does not overwrite an existing file, so the target has to be removed first.
        QVERIFY(QFile::remove(target));
        QVERIFY(QFile::copy(job(QStringLiteral("other.zorud"), 1, 2, 4), target));
    } else if (fault == QLatin1String("locked")) {
        // Another save holds the archive: the lock a save takes.
        lockFd = ::open(QFile::encodeName(target).constData(), O_RDWR);
        // The empty braces set all fields to zero. A length of 0 locks up to the end of the file
        // however long it is, and an open file description lock requires l_pid to be 0.
        struct flock whole
        {
        };
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        // F_OFD_SETLK ties the lock to this open file description, so it conflicts with a lock
        // taken through another one in the same process. A classic F_SETLK lock belongs to the
        // process and would not stand in the way here.
        QVERIFY(lockFd >= 0 && ::fcntl(lockFd, F_OFD_SETLK, &whole) == 0);
    } else if (fault == QLatin1String("protected")) {
        QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::ReadGroup));
    } else if (fault == QLatin1String("full")) {
        m_fs.onFreeSpace = [](const std::string &) -> std::int64_t { return 10; };
    }
    // Taken after the fault was made, so that the deletion or replacement itself does not count as
    // a change. Only what prepare() does is measured.
    const QByteArray baseBytes = TestSupport::fileBytes(basePath);
    const QByteArray topBytes = TestSupport::fileBytes(topPath);
    // Stays empty if prepare() does not throw, and the check of its beginning below then fails.
    QString message;
    try {
        JobPair::prepare(base, top, { 7.25, 12.5 }, { 10, 0 });
    } catch (const ArchiveError &error) {
        message = error.message();
    }
    // The lock is given up before the checks, since a failing one returns from the test and would
    // leave the descriptor open.
    if (lockFd >= 0)
        ::close(lockFd);
    // The full disk is the top's too: whichever is checked first is named.
    const QString named = fault == QLatin1String("full") ? topPath : target;
    QVERIFY2(message.startsWith(named + QStringLiteral(": ")) && message.contains(said),
        qPrintable(message));
    QCOMPARE(TestSupport::fileBytes(basePath), baseBytes);
    QCOMPARE(TestSupport::fileBytes(topPath), topBytes);
    QVERIFY(!QFileInfo::exists(topPath + QStringLiteral(".temp")));
    // In the pending row the copy must still be there: the checks report the interrupted save and
    // leave it unsettled. In the other rows no such file may have appeared.
    QCOMPARE(QFileInfo::exists(basePath + QStringLiteral(".temp")), fault == "pending");
}

// The disk fills half-way through copying over the top in place: the
// message says what the top now is (half-written by this save, to be
// restored), not that someone else changed it; the next open restores it.
void TestJobPair::copyOverCutShortSaid()
{
    const QString basePath = job(QStringLiteral("base.zorud"));
    // A top of a few megabytes: the copy takes several writes.
    const QString topPath = m_dir->filePath(QStringLiteral("top.zorud"));
    // 3 << 20 is 3,145,728 bytes, which makes up nearly all of the archive.
    writeHandJob(topPath, 2, QStringLiteral("{\"GroupAxis\": 0, \"PrintAxis\": 0}"),
        TestSupport::handEntry("big.bin", QByteArray(3 << 20, 'y'), 0));
    ZipFileReader base(basePath, m_fs), top(topPath, m_fs);
    const JobPair::Plan plan = JobPair::prepare(base, top, { 7.25, 12.5 }, { 10, 0 });
    // With the rename refused, the save cannot swap the new file in and falls back to copying over
    // the old one in place. This hook reports as the system call does, by -1 and errno.
    m_fs.onRename = [](const char *, const char *) {
        errno = EPERM;
        return -1;
    };
    int writes = 0;
    // The first write goes through to the real file system, so the top really is partly
    // overwritten. Every later one fails. Unlike the rename hook, this one returns the error
    // number itself.
    m_fs.onWrite = [&writes](int fd, std::uint64_t offset, const void *data, std::size_t size) {
        if (++writes > 1)
            return ENOSPC;
        return FileSystem::standard().writeAt(fd, offset, data, size);
    };
    const JobPair::Outcome outcome = JobPair::write(base, top, plan);
    QVERIFY(!outcome.succeeded());
    const QString text = JobPair::failureText(outcome, base, top);
    QVERIFY2(text.contains(
                 QStringLiteral("The top job %1 was left half-written by this save").arg(topPath)),
        qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("someone else")), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("Neither job was changed")), qPrintable(text));
    // The faults are dropped before the job is opened again.
    m_fs = FaultyFileSystem();
    ZipFileReader again(topPath);
    QVERIFY2(again.take_notice().contains(QLatin1String("has been restored")), qPrintable(text));
    // The restored top has the new position, not the old one: the save is completed, not undone. A
    // change of (10, 0) gives 7.25 + 10 * 0.03525 = 7.6025 and leaves 12.5 as it is.
    QCOMPARE(again.read_values(), std::make_pair(plan.position.groupAxis, plan.position.printAxis));
}

void TestJobPair::failureSaysWhatIsOnDisk()
{
    const QString basePath = job(QStringLiteral("base.zorud"));
    const QString topPath = job(QStringLiteral("top.zorud"), 0, 0, 2);
    ZipFileReader base(basePath, m_fs), top(topPath, m_fs);
    // The checks run while both files exist, so the plan is a valid one. What follows changes the
    // disk behind it.
    const JobPair::Plan plan = JobPair::prepare(base, top, { 7.25, 12.5 }, { 10, 0 });
    // The base goes away between the checks and its save.
    top.update_start_and_z_pos(plan.position.groupAxis, plan.position.printAxis, plan.zStart);
    QVERIFY(QFile::remove(basePath));
    // The outcome is put together by hand, since the top was saved through its reader and not by
    // JobPair::write. It claims what a write that stopped after the top would report.
    JobPair::Outcome outcome;
    outcome.written = JobPair::Written::Top;
    outcome.error = QStringLiteral("the reason");
    QString text = JobPair::failureText(outcome, base, top);
    QVERIFY2(text.contains(QStringLiteral("The top job %1 was updated completely").arg(topPath)),
        qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("The base job %1 no longer exists.").arg(basePath)),
        qPrintable(text));
    QVERIFY(!text.contains(QLatin1String("is as it was")));
    // Another job copied over the base: said so, not "as it was".
    QVERIFY(QFile::copy(job(QStringLiteral("other.zorud"), 1, 2, 4), basePath));
    // The same outcome and readers give another text now, because failureText() looks at the files
    // at the moment it is called.
    text = JobPair::failureText(outcome, base, top);
    QVERIFY2(
        text.contains(QStringLiteral("The base job %1 was changed by someone else").arg(basePath)),
        qPrintable(text));
}

void TestJobPair::doubts_data()
{
    // The first three columns and the verdict go into JobPair::doubts(). An empty list in said
    // means that no doubt may be raised.
    QTest::addColumn<bool>("moved");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<bool>("ownWrite"); // the registration is this program's last write
    QTest::addColumn<QString>("fitVerdict");
    QTest::addColumn<QStringList>("said");
    QTest::newRow("moved, unregistered, not checked")
        << true << false << false << QString() << QStringList();
    QTest::newRow("not moved") << false << false << false << QString()
                               << QStringList { QStringLiteral("was not moved") };
    QTest::newRow("registered already") << true << true << false << QString()
                                        << QStringList { QStringLiteral("registered already") };
    // A pair that is registered already raises no doubt when the registration is the program's own
    // last write. The next row shows that this excuses only that doubt, not the one about a top
    // that was not moved.
    QTest::newRow("a correction of its own write")
        << true << true << true << QString() << QStringList();
    QTest::newRow("its own write, not moved")
        << false << true << true << QString() << QStringList { QStringLiteral("was not moved") };
    // The verdict is passed in without a full stop. The doubt wraps it in a sentence and adds one.
    QTest::newRow("the fit check said no")
        << true << false << false << QStringLiteral("the top is rotated 0.050° against the base")
        << QStringList { QStringLiteral("The fit check for this placement says: the top is "
                                        "rotated 0.050° against the base.") };
    // The order counts, as the test compares position by position: not moved, then registered
    // already, then the verdict.
    QTest::newRow("all three") << false << true << false
                               << QStringLiteral("cannot judge the fit here")
                               << QStringList { QStringLiteral("was not moved"),
                                      QStringLiteral("registered already"),
                                      QStringLiteral("cannot judge the fit here") };
}

void TestJobPair::doubts()
{
    QFETCH(bool, moved);
    QFETCH(bool, registered);
    QFETCH(bool, ownWrite);
    QFETCH(QString, fitVerdict);
    QFETCH(QStringList, said);
    // A registered pair: the top carries the base's start position, and its
    // first Z start is the base's height (3 layers of 11 µm).
    const QString basePath = job(QStringLiteral("base.zorud"), 7.25, 12.5, 3);
    const QString topPath = job(QStringLiteral("top.zorud"), 0, 0, 2);
    ZipFileReader base(basePath, m_fs), top(topPath, m_fs);
    // This writes the top for real before the plan is made, so the plan finds 7.25, 12.5 and 33 as
    // its old values.
    if (registered)
        top.update_start_and_z_pos(7.25, 12.5, 33);
    // With no pixel change the new position equals the base's own, which is why the base's row
    // below reads 7.25 -> 7.25 and 12.5 -> 12.5.
    const JobPair::Plan plan = JobPair::prepare(base, top, { 7.25, 12.5 }, { 0, 0 });
    const QStringList doubts = JobPair::doubts(plan, base, top, moved, fitVerdict, ownWrite);
    // Compared first, so that a surplus doubt fails the test and the loop below cannot run past
    // the end of the shorter list.
    QCOMPARE(doubts.size(), said.size());
    for (int i = 0; i < said.size(); ++i)
        QVERIFY2(doubts[i].contains(said[i]), qPrintable(doubts[i]));
    // Without a doubt there is nothing to ask, so the question is tested only for rows that raise
    // one.
    if (doubts.isEmpty())
        return;
    // The question names every doubt and, in a table, both jobs' old -> new
    // values, one row a job.
    const QString question = JobPair::questionText(doubts, plan, base, top);
    QString plain = question;
    // Row ends become line breaks before the other tags are blanked out, or the rows would run
    // together. Only spaces are collapsed, so the breaks survive. A row <tr><td>top</td><td>0
    // -&gt; 33</td></tr> ends up as " top 0 -> 33 " and a line break, hence the blanks around the
    // texts expected below.
    plain.replace(QStringLiteral("</tr>"), QStringLiteral("\n"))
        .replace(QRegularExpression(QStringLiteral("<[^>]+>")), QStringLiteral(" "))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QRegularExpression(QStringLiteral(" +")), QStringLiteral(" "));
    QVERIFY2(plain.trimmed().endsWith(QLatin1String("Write both jobs anyway?")), qPrintable(plain));
    // Each doubt has to come through word for word once the markup is gone.
    for (const QString &doubt : doubts)
        QVERIFY(plain.contains(doubt));
    QVERIFY2(plain.contains(QStringLiteral(" job GroupAxis PrintAxis Z start of layer 1 \n")),
        qPrintable(plain));
    // A registered top shows the same value on both sides of each arrow, for example 33 -> 33, an
    // unregistered one starts from 0.
    QVERIFY2(plain.contains(
                 QStringLiteral(" top top.zorud %1 -> 7.25 mm %2 -> 12.5 mm %3 -> 33 \u00b5m \n")
                     .arg(registered ? QStringLiteral("7.25") : QStringLiteral("0"),
                         registered ? QStringLiteral("12.5") : QStringLiteral("0"),
                         registered ? QStringLiteral("33") : QStringLiteral("0"))),
        qPrintable(plain));
    // The base gets a new position only. Its own Z start is left alone, and the table says so
    // instead of giving a value.
    QVERIFY2(plain.contains(
                 QStringLiteral(" base base.zorud 7.25 -> 7.25 mm 12.5 -> 12.5 mm not written \n")),
        qPrintable(plain));
}

// The guiless main sets up a QCoreApplication, so the test runs without a display. QImage does not
// need one.
QTEST_GUILESS_MAIN(TestJobPair)
#include "tst_jobpair.moc"
