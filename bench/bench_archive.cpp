// The job archive: saving a 200-layer tray-sized job of about 150 MB
// (deflated and stored) and a 1 GiB one against copying the same file with
// fsync, the saves' peak
// memory, composing a tray-sized layer against decoding its two images,
// the memory ceiling of a save of entries that declare gigabytes,
// opening a 10000-layer job against libzip's open and a parse of its
// document, and reading a document of 160000 members in one object.
//
// Usage: bench_archive [--no-gib] [--only=save|load|open]
// (--no-gib leaves out the 1 GiB job)
#include "archivesaver.h"
#include "benchutil.h"
#include "jobgenerator.h"
#include "jsonreader.h"
#include "layercomposer.h"
#include "zipfilereader.h"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sched.h>
#include <tuple>
#include <unistd.h>

namespace {

void copyFile(const QString &from, const QString &to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY);
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buffer(1 << 20);
    ssize_t got;
    while ((got = ::read(in, buffer.data(), buffer.size())) > 0)
        if (::write(out, buffer.data(), static_cast<size_t>(got)) != got)
            break;
    ::fsync(out);
    ::close(in);
    ::close(out);
}

void syncFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QByteArray entry(const QString &archive, const char *name)
{
    int code = 0;
    zip_t *za = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY, &code);
    zip_stat_t st;
    zip_stat(za, name, 0, &st);
    QByteArray data(static_cast<int>(st.size), 0);
    zip_file_t *f = zip_fopen(za, name, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    zip_discard(za);
    return data;
}

// A PNG's image data: its IDAT chunks' bodies, one zlib stream.
QByteArray idatStream(const QByteArray &png)
{
    QByteArray stream;
    int at = 8;
    while (at + 12 <= png.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(png.constData() + at);
        const int length = static_cast<int>((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
        if (std::memcmp(p + 4, "IDAT", 4) == 0)
            stream.append(png.constData() + at + 8, length);
        at += 12 + length;
    }
    return stream;
}

// zlib's inflate of a stream, a megabyte of output at a time, as a reader
// that keeps no whole image would.
void zlibInflate(const QByteArray &stream)
{
    static std::vector<unsigned char> out(std::size_t(1) << 20);
    z_stream z {};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    z.avail_in = static_cast<uInt>(stream.size());
    int ret = Z_OK;
    while (ret == Z_OK) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        ret = inflate(&z, Z_NO_FLUSH);
    }
    inflateEnd(&z);
}

// libdeflate's whole-buffer inflate of a zlib stream into memory made once
// (out: at least its inflated size), as fast as inflating gets.
std::size_t libdeflateInflate(const QByteArray &stream, std::vector<unsigned char> &out)
{
    static libdeflate_decompressor *const d = libdeflate_alloc_decompressor();
    std::size_t got = 0;
    if (libdeflate_zlib_decompress(d, stream.constData(), static_cast<std::size_t>(stream.size()),
            out.data(), out.size(), &got)
        != LIBDEFLATE_SUCCESS)
        std::fprintf(stderr, "libdeflate could not inflate the stream: the floor is wrong\n");
    return got;
}

// Runs work with the process's threads, and those it starts, on the first
// cores cores (0: all it had).
void onCores(int cores, const std::function<void()> &work)
{
    cpu_set_t all, some;
    ::sched_getaffinity(0, sizeof all, &all);
    if (cores > 0) {
        CPU_ZERO(&some);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &some);
                ++taken;
            }
        ::sched_setaffinity(0, sizeof some, &some);
    }
    work();
    ::sched_setaffinity(0, sizeof all, &all);
}

void put16(QByteArray &out, unsigned v)
{
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>((v >> 8) & 0xFF));
}

void put32(QByteArray &out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A small archive whose entries declare far more than it holds: a job
// document, and zeros compressed with zstd (2 GiB) and deflate (512 MiB),
// written by hand so that nothing here holds them whole.
// An archive of count stored entries of one byte each beside its info
// document: what read-ahead buffers sized for megabytes would take
// gigabytes of address space for.
void writeTinyEntriesArchive(const QString &path, int count)
{
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    static const char info[]
        = "{\"PositionInMM\": {\"GroupAxis\": 1, \"PrintAxis\": 2}, \"Layers\": []}";
    zip_file_add(zip, "pcbj.info", zip_source_buffer(zip, info, sizeof info - 1, 0), 0);
    static const char byte = 'x';
    for (int i = 0; i < count; ++i) {
        const std::string name = "tiny/" + std::to_string(i);
        const zip_int64_t added
            = zip_file_add(zip, name.c_str(), zip_source_buffer(zip, &byte, 1, 0), 0);
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(added), ZIP_CM_STORE, 0);
    }
    zip_close(zip);
}

void writeDeclaringArchive(const QString &path)
{
    struct Entry
    {
        std::string name;
        unsigned method;
        QByteArray raw;
        std::uint32_t crc;
        std::uint32_t size;
    };
    std::vector<Entry> entries;
    const QByteArray info(
        "{\"PositionInMM\": {\"GroupAxis\": 1, \"PrintAxis\": 2}, \"Layers\": []}");
    entries.push_back({ "pcbj.info", 0, info,
        static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef *>(info.constData()), static_cast<uInt>(info.size()))),
        static_cast<std::uint32_t>(info.size()) });
    const std::vector<char> zeros(std::size_t(1) << 20, 0);
    const auto zerosCrc = [&](std::uint64_t size) {
        uLong crc = crc32(0, nullptr, 0);
        for (std::uint64_t done = 0; done < size; done += zeros.size())
            crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.data()),
                static_cast<uInt>(zeros.size()));
        return static_cast<std::uint32_t>(crc);
    };
    {
        const std::uint64_t size = std::uint64_t(2) << 30;
        ZSTD_CCtx *cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
        ZSTD_CCtx_setPledgedSrcSize(cctx, size);
        QByteArray raw;
        std::vector<char> out(ZSTD_CStreamOutSize());
        for (std::uint64_t done = 0; done <= size; done += zeros.size()) {
            const bool last = done == size;
            ZSTD_inBuffer in { zeros.data(), last ? 0 : zeros.size(), 0 };
            std::size_t left;
            do {
                ZSTD_outBuffer o { out.data(), out.size(), 0 };
                left = ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
                raw.append(out.data(), static_cast<int>(o.pos));
            } while (last ? left != 0 : in.pos < in.size);
        }
        ZSTD_freeCCtx(cctx);
        entries.push_back(
            { "big-zstd.bin", 93, raw, zerosCrc(size), static_cast<std::uint32_t>(size) });
    }
    {
        const std::uint64_t size = std::uint64_t(512) << 20;
        z_stream z {};
        deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        QByteArray raw;
        std::vector<char> out(1 << 16);
        for (std::uint64_t done = 0; done <= size; done += zeros.size()) {
            const bool last = done == size;
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
            z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
            int ret;
            do {
                z.next_out = reinterpret_cast<Bytef *>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                ret = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                raw.append(out.data(), static_cast<int>(out.size() - z.avail_out));
            } while (last ? ret != Z_STREAM_END : z.avail_in > 0);
        }
        deflateEnd(&z);
        entries.push_back(
            { "big-deflate.bin", 8, raw, zerosCrc(size), static_cast<std::uint32_t>(size) });
    }
    QByteArray zip;
    std::vector<std::uint32_t> offsets;
    const auto common = [&](const Entry &e) {
        put16(zip, 0);
        put16(zip, e.method);
        put16(zip, 0);
        put16(zip, 0x5521);
        put32(zip, e.crc);
        put32(zip, static_cast<std::uint32_t>(e.raw.size()));
        put32(zip, e.size);
        put16(zip, static_cast<unsigned>(e.name.size()));
        put16(zip, 0);
    };
    for (const Entry &e : entries) {
        offsets.push_back(static_cast<std::uint32_t>(zip.size()));
        put32(zip, 0x04034b50);
        put16(zip, 63);
        common(e);
        zip.append(e.name.data(), static_cast<int>(e.name.size()));
        zip.append(e.raw);
    }
    const auto directory = static_cast<std::uint32_t>(zip.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        put32(zip, 0x02014b50);
        put16(zip, (3 << 8) | 63);
        put16(zip, 63);
        common(entries[i]);
        put16(zip, 0);
        put16(zip, 0);
        put16(zip, 0);
        put32(zip, 0100644u << 16);
        put32(zip, offsets[i]);
        zip.append(entries[i].name.data(), static_cast<int>(entries[i].name.size()));
    }
    const auto size = static_cast<std::uint32_t>(zip.size()) - directory;
    put32(zip, 0x06054b50);
    put32(zip, 0);
    put16(zip, static_cast<unsigned>(entries.size()));
    put16(zip, static_cast<unsigned>(entries.size()));
    put32(zip, size);
    put32(zip, directory);
    put16(zip, 0);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(zip);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the program does at start-up.
    ArchiveSaver::nameLocalTimeZone();
    QGuiApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--peak-of-load") == 0) {
        // The child: the growth of the peak resident memory while a base
        // job is loaded (constructor to composite), in KiB, and the
        // composite's bytes.
        const long before = currentKiB();
        resetPeak();
        QImage composite;
        {
            ZipFileReader reader(QString::fromLocal8Bit(argv[2]));
            composite = reader.compose_layer(reader.last_layer_index());
        }
        std::printf(
            "%ld %lld\n", peakKiB() - before, static_cast<long long>(composite.sizeInBytes()));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--peak-of-save") == 0) {
        // The child: open, then save once; prints the growth of the peak
        // resident memory over the opened reader's, in KiB.
        ZipFileReader reader(QString::fromLocal8Bit(argv[2]));
        const long before = currentKiB();
        resetPeak();
        reader.save();
        std::printf("%ld\n", peakKiB() - before);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--address-space-of-save") == 0) {
        // The child: open, then save once; prints how far the address space
        // grew above the opened reader's, in KiB (its peak, which counts
        // what was reserved and never touched too).
        ZipFileReader reader(QString::fromLocal8Bit(argv[2]));
        const long before = statusKiB("VmSize");
        const long resident = currentKiB();
        resetPeak();
        reader.save();
        std::printf("%ld %ld\n", statusKiB("VmPeak") - before, peakKiB() - resident);
        return 0;
    }
    const BenchFolder dir;
    const QString deflated = dir.filePath(QStringLiteral("deflated.zorud"));
    const QString stored = dir.filePath(QStringLiteral("stored.zorud"));
    const QString scratch = dir.filePath(QStringLiteral("scratch.bin"));

    bool gib = true;
    QString only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-gib") == 0)
            gib = false;
        else if (std::strncmp(argv[i], "--only=", 7) == 0)
            only = QString::fromLatin1(argv[i] + 7);
    }
    const auto wants
        = [&](const char *part) { return only.isEmpty() || only == QLatin1String(part); };

    if (wants("tiny")) {
        // Saves of archives of one-byte entries: the address space stays
        // bounded whatever the number of entries. The floor is the same save
        // of 64 such entries, measured in the same run: what any save
        // reserves (its threads' stacks, libzip's and the copier's own).
        const auto grownBy = [&](int count) {
            const QString tiny = dir.filePath(QStringLiteral("tiny.zorud"));
            writeTinyEntriesArchive(tiny, count);
            QProcess child;
            // One malloc arena in the child: each thread's own arena reserves
            // 64 MiB of address space it may never use, so that how many
            // workers happen to allocate would swamp what the save holds.
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("1"));
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(),
                { QStringLiteral("--address-space-of-save"), tiny });
            child.waitForFinished(-1);
            const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
            const qint64 kib = QFileInfo(tiny).size() >> 10;
            QFile::remove(tiny);
            return std::make_tuple(out.value(0).toLong(), out.value(1).toLong(), kib);
        };
        const long floor = std::get<0>(grownBy(64));
        for (const int count : { 2000, 20000, 60000 }) {
            const auto [grown, resident, kib] = grownBy(count);
            std::printf("%-44s %9.1f MiB | floor (64 entries) %7.1f MiB | above it %6.1f MiB "
                        "(target < 64 MiB) %s\n",
                qPrintable(QStringLiteral("save, %1 one-byte entries (%2 KB)").arg(count).arg(kib)),
                grown / 1024.0, floor / 1024.0, (grown - floor) / 1024.0,
                grown - floor < 64 * 1024 ? "ok" : "MISSED");
            std::printf("%-44s %9.1f MiB\n", "  its resident peak", resident / 1024.0);
        }
    }

    if (wants("save")) {
        JobGenerator::Options options;
        options.layers = 200;
        options.width = 5674;
        options.height = 5556;
        options.distinctImages = 2;
        std::printf("writing a 200-layer job of 5674 x 5556 separations ...\n");
        JobGenerator::writeJob(deflated, options);
        options.deflate = false;
        JobGenerator::writeJob(stored, options);

        const QString huge = dir.filePath(QStringLiteral("huge.zorud"));
        if (gib) {
            std::printf("writing a 1450-layer deflated job of 5674 x 5556 separations ...\n");
            options.layers = 1450;
            options.deflate = true;
            JobGenerator::writeJob(huge, options);
        }
        std::printf("archive sizes: deflated %lld MB, stored %lld MB%s\n",
            static_cast<long long>(QFileInfo(deflated).size() >> 20),
            static_cast<long long>(QFileInfo(stored).size() >> 20),
            gib ? qPrintable(
                QStringLiteral(", 1450 layers deflated %1 MB").arg(QFileInfo(huge).size() >> 20))
                : "");

        struct Case
        {
            QString path;
            const char *name;
            double target;
        };
        std::vector<Case> cases { { deflated, "save, deflated entries", 1.15 },
            { stored, "save, stored entries", 1.1 } };
        if (gib)
            cases.push_back({ huge, "save, 1 GiB deflated job", 1.05 });
        for (const Case &c : cases) {
            // Every save starts from the archive as generated (a save stores
            // every entry, so saving the saved file again would measure another
            // job).
            const QString work = dir.filePath(QStringLiteral("work.zorud"));
            std::unique_ptr<ZipFileReader> reader;
            // The floor copies into a new file, as a save writes one: both
            // then find memory for a gigabyte of new pages while the archive
            // stays. (Copying over the last copy freed its pages just before
            // it needed as many; here that made the floor several times
            // faster than any new file can be written.)
            const auto prepare = [&] {
                QFile::remove(scratch);
                reader.reset();
                QFile::remove(work);
                QFile::copy(c.path, work);
                // On disk before the timed run starts: a gigabyte still being
                // written back would slow whichever run came next.
                syncFile(work);
                reader = std::make_unique<ZipFileReader>(work);
            };
            const int runs = c.path == huge ? 5 : 7;
            const auto [floor, save] = alternatingMedianMs(
                runs, [&] { copyFile(c.path, scratch); }, prepare, [&] { reader->save(); });
            // Peak memory of one more save, in a process of its own that has done
            // nothing else (here, the heap is full of pages the generator and the
            // floors touched, which a save would reuse unseen).
            prepare();
            reader.reset();
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                { QStringLiteral("--peak-of-save"), work });
            child.waitForFinished(-1);
            const long peak = child.readAllStandardOutput().trimmed().toLong();
            report(c.name, save, "copy to a new file + fsync", floor, c.target);
            // A deflated save decompresses ahead within its budget; a stored
            // one only passes bytes through.
            const bool storedJob = c.path == stored;
            const int most = storedJob ? 8 : 24;
            std::printf("%-44s %9.1f MiB above baseline (target <= %d MiB) %s\n",
                "  peak memory of the save", peak / 1024.0, most,
                peak <= most * 1024 ? "ok" : "MISSED");
            QFile::remove(work);
        }
        QFile::remove(huge);

        // The memory ceiling: a save of entries that declare 2.5 GiB in an
        // archive of a few MB passes them through a bounded window.
        {
            const QString declaring = dir.filePath(QStringLiteral("declaring.zorud"));
            writeDeclaringArchive(declaring);
            const qint64 archiveKiB = QFileInfo(declaring).size() >> 10;
            QProcess child;
            QElapsedTimer timer;
            timer.start();
            child.start(QCoreApplication::applicationFilePath(),
                { QStringLiteral("--peak-of-save"), declaring });
            child.waitForFinished(-1);
            const long peak = child.readAllStandardOutput().trimmed().toLong();
            std::printf("%-44s %9.1f MiB above baseline (target < 64 MiB; %.1f s)\n",
                qPrintable(QStringLiteral("save, 2.5 GiB declared in %1 KB: peak").arg(archiveKiB)),
                peak / 1024.0, timer.nsecsElapsed() / 1e9);
            QFile::remove(declaring);
        }
    }

    if (wants("load")) {
        // Loading a base job, constructor to composite, against decoding its two
        // PNGs one after the other with QImage::fromData, and against zlib's
        // inflate of their two image streams alone; then on two cores and on
        // one (the process's affinity, as taskset sets it), against Qt's decode
        // on as many.
        // The bound against libdeflate is the palette + RGBA job's: its
        // larger stream inflates to the composite's size, so the two are
        // the same work. A grey stream inflates to a quarter of the
        // composite's bytes, and an RGB job has two streams of three
        // quarters each: there the figure is only set beside it.
        struct Kind
        {
            const char *name;
            JobGenerator::ImageFormat format;
            const char *noInflateTarget;
        };
        for (const Kind &kind :
            { Kind { "palette + RGBA", JobGenerator::ImageFormat::Mixed, nullptr },
                Kind { "grey", JobGenerator::ImageFormat::Grey,
                    "the stream is a quarter of the composite" },
                Kind { "RGB", JobGenerator::ImageFormat::Colour,
                    "two streams, each 3/4 of the composite" } }) {
            const QString job = dir.filePath(QStringLiteral("load.zorud"));
            JobGenerator::Options layers;
            layers.layers = 3;
            layers.width = 5674;
            layers.height = 5556;
            layers.format = kind.format;
            JobGenerator::writeJob(job, layers);
            // The shown layer is the second-to-last: layer 1 of 3.
            const QByteArray png0 = entry(job, "layer_0001_sep0.png");
            const QByteArray png1 = entry(job, "layer_0001_sep1.png");
            const QByteArray idat0 = idatStream(png0), idat1 = idatStream(png1);
            const auto qtDecode = [&] {
                const QImage a = QImage::fromData(png0);
                const QImage b = QImage::fromData(png1);
            };
            const auto loadJob = [&] {
                ZipFileReader reader(job);
                reader.compose_layer(reader.last_layer_index());
            };
            const QString name
                = QStringLiteral("load a base job, %1").arg(QLatin1String(kind.name));
            // After warm-up turns: the first turns of a phase, just after
            // the job was written, meet memory the machine has just taken
            // back (for seconds), on either side.
            const auto [decode, load] = alternatingMedianMs(
                7, qtDecode, [] {}, loadJob, 3);
            report(qPrintable(name), load, "QImage::fromData of both PNGs", decode, 0.12);
            const auto [inflate, loadAgain] = alternatingMedianMs(
                7, [&] { zlibInflate(idat0), zlibInflate(idat1); }, [] {}, loadJob, 1);
            report("  the same", loadAgain, "zlib inflate of both IDAT streams", inflate, 0.8);
            // What the machine can do at best: libdeflate inflating the larger
            // stream whole, into memory it already has (4 bytes a pixel and a
            // filter byte a row hold any of these images).
            {
                // The larger is the one that inflates to more bytes (the
                // RGBA one beside a palette), whatever their compressed sizes.
                std::vector<unsigned char> out(std::size_t(5674) * 5556 * 4 + 5556);
                const bool first = libdeflateInflate(idat0, out) >= libdeflateInflate(idat1, out);
                const QByteArray &larger = first ? idat0 : idat1;
                libdeflateInflate(larger, out); // the memory faulted in, once
                const auto [deflateFloor, loadThird] = alternatingMedianMs(
                    9, [&] { libdeflateInflate(larger, out); }, [] {}, loadJob, 2);
                if (kind.noInflateTarget)
                    reportReference("  the same", loadThird,
                        "libdeflate inflate, the larger stream", deflateFloor,
                        kind.noInflateTarget);
                else
                    report("  the same", loadThird, "libdeflate inflate, the larger stream",
                        deflateFloor, 3.0);
            }
            for (const auto &[cores, target] : { std::pair<int, double> { 2, 0.2 }, { 1, 0.35 } }) {
                onCores(cores, [&, cores = cores, target = target] {
                    const auto [decodeN, loadN] = alternatingMedianMs(
                        7, qtDecode, [] {}, loadJob, 1);
                    report(qPrintable(QStringLiteral("  the same on %1 core%2")
                                          .arg(cores)
                                          .arg(cores > 1 ? "s" : "")),
                        loadN, "QImage::fromData, same cores", decodeN, target);
                });
            }
            QProcess child;
            child.start(
                QCoreApplication::applicationFilePath(), { QStringLiteral("--peak-of-load"), job });
            child.waitForFinished(-1);
            const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
            const double peak = out.value(0).toDouble() * 1024;
            const double composite = out.value(1).toDouble();
            std::printf("%-44s %9.2f x the composite's %.0f MiB (target <= 1.20)\n",
                "  peak memory of the load", peak / composite, composite / 1048576.0);
            QFile::remove(job);
        }

        // The composition alone against QPainter point by point.
        const QString grey = dir.filePath(QStringLiteral("grey.zorud"));
        JobGenerator::Options greyJob;
        greyJob.layers = 3;
        greyJob.width = 5674;
        greyJob.height = 5556;
        JobGenerator::writeJob(grey, greyJob);
        ZipFileReader reader(grey);
        const QByteArray png0 = entry(grey, "layer_0001_sep0.png");
        const QByteArray png1 = entry(grey, "layer_0001_sep1.png");
        const QImage a = QImage::fromData(png0).copy(0, 0, 1000, 1000);
        const QImage b = QImage::fromData(png1).copy(0, 0, 1000, 1000);
        const double perPixel = medianMs(1, [&] { LayerComposer::composeByPainting(a, b); })
            * (5674.0 * 5556.0) / 1e6;
        const double compose = medianMs(5, [&] { reader.read_last_image(); });
        std::printf(
            "%-44s %9.1f ms (reference: QPainter point by point, extrapolated from a 1000 x "
            "1000 crop: %.1f ms)\n",
            "read_last_image, tray-sized grey layer", compose, perPixel);
    }

    if (wants("open")) {
        // Opening a 10000-layer job, against libzip's open of it and one parse
        // of its document by the library.
        const QString many = dir.filePath(QStringLiteral("many.zorud"));
        JobGenerator::Options small;
        small.layers = 10000;
        small.width = 32;
        small.height = 32;
        small.distinctImages = 2;
        JobGenerator::writeJob(many, small);
        const QByteArray document = entry(many, "pcbj.info");
        const auto [openFloor, open] = alternatingMedianMs(
            9,
            [&] {
                int code = 0;
                zip_t *za = zip_open(QFile::encodeName(many).constData(), ZIP_RDONLY, &code);
                const auto parsed = nlohmann::ordered_json::parse(
                    document.constData(), document.constData() + document.size());
                zip_discard(za);
            },
            [] {},
            [&] {
                ZipFileReader r(many);
                r.get_height();
            });
        report("open 10000-layer job + get_height", open, "libzip open + parse", openFloor, 1.0);

        // One object of 160000 members (2.5 MB).
        std::string members = "{";
        for (int i = 0; i < 160000; ++i)
            members
                += (i ? ", \"member" : "\"member") + std::to_string(i) + "\": " + std::to_string(i);
        members += "}";
        const double wide = medianMs(3, [&] { JsonReader::parse(members.data(), members.size()); });
        std::printf("%-44s %9.1f ms for %.1f MB (target well under 1000 ms)\n",
            "read a document of 160000 members", wide, members.size() / 1e6);
    }
    return 0;
}
