// The pair workflow without a window: opening a job, the checks before a
// write, the two saves and what is said about them.
#include "archiveerror.h"
#include "archivesaver.h"
#include "jobpair.h"
#include "testsupport.h"
#include "zipfilereader.h"

#include <QtTest>

#include <memory>

class TestJobPair : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void openBaseAndTop();
    void openRefusesDamage();
    void sameFile();
    void updateWritesBoth();
    void checksFailBeforeAnyWrite();
    void baseSaveFails();

private:
    QString job(const QString &name, double group = 7.25, double print = 12.5, int layers = 3,
        int width = 120, int height = 90);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestJobPair::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestJobPair::cleanup()
{
    ArchiveSaver::freeSpaceHook = nullptr;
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
    QVERIFY(base.reader);
    QCOMPARE(base.startValues, std::make_pair(7.25, 12.5));
    QCOMPARE(base.composite.size(), QSize(120, 90));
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
        JobPair::open(missing, JobPair::Role::Base);
        QFAIL("a missing job opened");
    } catch (const ArchiveError &error) {
        QCOMPARE(JobPair::errorText(error), missing + QStringLiteral(": does not exist"));
    }
    const QString noLayers = m_dir->filePath(QStringLiteral("nolayers.zorud"));
    TestSupport::writeJob(noLayers, R"({"PositionInMM": {}, "Layers": []})");
    QVERIFY_EXCEPTION_THROWN(JobPair::open(noLayers, JobPair::Role::Top), ArchiveError);
}

void TestJobPair::sameFile()
{
    const QString base = job(QStringLiteral("base.zorud"));
    const QString link = m_dir->filePath(QStringLiteral("link.zorud"));
    QVERIFY(QFile::link(base, link));
    QVERIFY(JobPair::sameFile(base, link));
    QVERIFY(JobPair::sameFile(base, m_dir->path() + QStringLiteral("/./base.zorud")));
    QVERIFY(!JobPair::sameFile(base, job(QStringLiteral("top.zorud"))));
    QVERIFY(JobPair::sameFileText(base).contains(base));
}

void TestJobPair::updateWritesBoth()
{
    // Base 1000 tall, top 400 tall at (100, 559): changes (100.0, 41.0).
    const QString basePath = job(QStringLiteral("base.zorud"), 7.25, 12.5, 3, 300, 1000);
    const QString topPath = job(QStringLiteral("top.zorud"), 0, 0, 2, 300, 400);
    ZipFileReader base(basePath), top(topPath);
    const JobPair::Plan plan = JobPair::prepare(
        base, top, { 7.25, 12.5 }, Registration::pixelChange(QPointF(100, 559), 400, 1000));
    QCOMPARE(plan.zStart.get<int>(), 33);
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
    QCOMPARE(labels, QStringList { QStringLiteral("Saving base.zorud ...") });
    QCOMPARE(JobPair::reportText(plan),
        QStringLiteral("Updating start position to (10.774999999999999, 13.975999999999999) "
                       "based on a pixel change of (100.0, 41.0) and set the Z start position "
                       "to 33 "));
    QCOMPARE(JobPair::changesText(plan, base, top),
        QStringLiteral("Top job top.zorud: GroupAxis 0 -> 10.774999999999999 mm, PrintAxis 0 -> "
                       "13.975999999999999 mm\n"
                       "    Z start of layer 1 0 -> 33 \u00b5m, of layer 2 11 -> 44 \u00b5m\n"
                       "Base job base.zorud: GroupAxis 7.25 -> 10.774999999999999 mm, PrintAxis "
                       "12.5 -> 13.975999999999999 mm"));
    QCOMPARE(JobPair::writtenSummary(plan, topPath, basePath),
        QStringLiteral("Written: GroupAxis 10.774999999999999 mm, PrintAxis 13.975999999999999 "
                       "mm into top.zorud and base.zorud"));
    // What is on the disk, read again.
    const auto written = std::make_pair(plan.position.groupAxis, plan.position.printAxis);
    QCOMPARE(written, std::make_pair(7.25 + 100 * 0.03525, 12.5 + 41 * 0.036));
    QCOMPARE(ZipFileReader(topPath).read_values(), written);
    QCOMPARE(ZipFileReader(basePath).read_values(), written);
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
    const QByteArray baseBytes = TestSupport::fileBytes(basePath);
    const QByteArray topBytes = TestSupport::fileBytes(topPath);
    ZipFileReader base(basePath), top(topPath);
    try {
        JobPair::prepare(base, top, { 7.25, 12.5 }, {});
        QFAIL("the checks passed");
    } catch (const ArchiveError &error) {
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
    ZipFileReader base(basePath), top(topPath);
    const JobPair::Plan plan = JobPair::prepare(base, top, { 7.25, 12.5 }, { 10, 0 });
    // The second save (the base's) finds no room on the disk.
    int saves = 0;
    ArchiveSaver::freeSpaceHook = [&saves](const std::string &) -> std::int64_t {
        return ++saves >= 2 ? 10 : std::int64_t(1) << 40;
    };
    const JobPair::Outcome outcome = JobPair::write(base, top, plan);
    QVERIFY(!outcome.succeeded());
    QVERIFY(outcome.written == JobPair::Written::Top);
    QVERIFY(outcome.error.startsWith(basePath));
    const QString text = JobPair::failureText(outcome, topPath, basePath);
    QVERIFY(text.contains(QStringLiteral("The top job %1 was updated completely").arg(topPath)));
    QVERIFY(text.contains(QStringLiteral("The base job %1 was NOT updated").arg(basePath)));
    QCOMPARE(JobPair::failureSummary(outcome),
        QStringLiteral("Update SP failed: the top job was updated, the base job not"));
    QCOMPARE(TestSupport::fileBytes(basePath), baseBytes);
    // A second write, with room again, completes the pair.
    ArchiveSaver::freeSpaceHook = nullptr;
    QVERIFY(JobPair::write(base, top, plan).succeeded());
    QCOMPARE(ZipFileReader(basePath).read_values(), ZipFileReader(topPath).read_values());
}

QTEST_GUILESS_MAIN(TestJobPair)
#include "tst_jobpair.moc"
