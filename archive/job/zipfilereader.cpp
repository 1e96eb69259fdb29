#include "zipfilereader.h"

#include "archiveerror.h"
#include "archivelock.h"
#include "composebehind.h"
#include "donerows.h"
#include "durablereplace.h"
#include "entrycheck.h"
#include "entrydecoder.h"
#include "filerange.h"
#include "jobrules.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "layercomposer.h"
#include "separationdecoder.h"
#include "usablecores.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

const char infoName[] = "pcbj.info";
// The info document is text of some kilobytes per layer; an image entry is
// one encoded raster. Anything beyond these is refused rather than read.
constexpr qint64 infoLimit = qint64(64) << 20;
// Both limits must stay below 2^31, because read_entry() casts the size to int for QByteArray:
// 2^30 is 1073741824 and fits.
constexpr qint64 imageLimit = qint64(1) << 30;

} // namespace

// A value of -1 means there is nothing to close. save() relies on this after handing its old
// descriptor over to be closed elsewhere.
ZipFileReader::Fd::~Fd()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

// A link is followed to the file it names, so the marker and the lock are looked for by the real
// path. A dangling link yields an empty path, but the constructor's stat then fails with ENOENT
// and throws before the path is used.
std::string realTarget(const QString &path)
{
    const QFileInfo info(path);
    return QFile::encodeName(info.isSymLink() ? info.canonicalFilePath() : info.absoluteFilePath())
        .toStdString();
}

} // namespace

ZipFileReader::ZipFileReader(const QString &path, FileSystem &fs)
    : file_path(path)
    , m_fs(&fs)
{
    const std::string target = realTarget(file_path);
    struct stat st;
    const bool known = ::stat(QFile::encodeName(file_path).constData(), &st) == 0;
    if (!known && errno == ENOENT)
        throw ArchiveError(file_path, QStringLiteral("does not exist"));
    if (known && S_ISDIR(st.st_mode))
        throw ArchiveError(file_path, QStringLiteral("is a folder, not a job archive"));
    // Refused by what it is, before anything opens it: a FIFO would hold the
    // open until someone writes to it, a device never ends.
    if (known && !S_ISREG(st.st_mode))
        throw ArchiveError(file_path,
            QStringLiteral("is %1, not a file: it is not a job archive")
                .arg(S_ISFIFO(st.st_mode)      ? QStringLiteral("a FIFO")
                        : S_ISCHR(st.st_mode)  ? QStringLiteral("a character device")
                        : S_ISBLK(st.st_mode)  ? QStringLiteral("a block device")
                        : S_ISSOCK(st.st_mode) ? QStringLiteral("a socket")
                                               : QStringLiteral("not a regular file")));
    // A save that was interrupted while copying over this archive is
    // finished first, unless a save is running right now.
    if (::access(DurableReplace::markerPath(target).c_str(), F_OK) == 0) {
        const ArchiveLock lock = ArchiveLock::tryLock(target, fs);
        if (lock.isLocked()) {
            // What cannot be settled is said, and the archive opened as it
            // is: a save of it stays refused until it is settled.
            try {
                m_notice
                    = DurableReplace::recoverInterrupted(target, file_path, lock.fd(), fs).notice;
            } catch (const ArchiveError &error) {
                m_notice = error.message();
            }
        } else if (lock.state() == ArchiveLock::State::Unavailable) {
            m_notice
                = QStringLiteral("%1 may have been left half-written by a save that was "
                                 "interrupted while replacing it (%2 is beside it); it "
                                 "was not restored, because it cannot be locked here (%3)")
                      .arg(file_path, QString::fromStdString(DurableReplace::markerPath(target)),
                          lock.unavailableReason());
        }
    }
    try {
        read_document();
    } catch (const ArchiveError &error) {
        // Whatever was found of an interrupted save explains the failure.
        if (m_notice.isEmpty())
            throw;
        throw ArchiveError(file_path, error.problem() + QStringLiteral(".\n") + m_notice);
    }
}

// The checks run from the directory to the text to the parsed value, and each one relies on those
// before it. info_dict is assigned only once parsing has succeeded.
void ZipFileReader::read_document()
{
    open_archive();

    // Two entries of one name: which one is meant cannot be known, and a save
    // could not write both.
    if (const ZipEntry *twice = directory.duplicate())
        throw ArchiveError(file_path,
            QStringLiteral("holds two entries named \"%1\"")
                .arg(ZipDirectory::displayName(*twice)));
    if (!directory.find(infoName))
        throw ArchiveError(file_path,
            QStringLiteral("has no entry \"pcbj.info\": it is not a job "
                           "archive"));

    const QByteArray text = read_entry(infoName, infoLimit);
    // UTF-16 (with its byte-order mark, or ASCII with every other byte 0)
    // is not read as JSON here.
    if (text.startsWith("\xFF\xFE") || text.startsWith("\xFE\xFF")
        || (text.size() >= 2 && (text[0] == '\0') != (text[1] == '\0')))
        throw ArchiveError(
            file_path, QStringLiteral("pcbj.info is UTF-16 text; the tool reads it only as UTF-8"));
    // The parser's runtime_error is turned into an ArchiveError, the type the constructor catches
    // to add its notice.
    try {
        info_dict = JsonReader::parse(text.constData(), static_cast<std::size_t>(text.size()));
    } catch (const std::runtime_error &error) {
        throw ArchiveError(file_path,
            QStringLiteral("pcbj.info is not valid JSON: %1").arg(QString::fromUtf8(error.what())));
    }
    // An array or a bare number is valid JSON too, but the update methods index the document by
    // member name, which needs an object.
    if (!info_dict.is_object())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info does not hold a JSON object"));
}

void ZipFileReader::open_archive()
{
    auto fd = std::make_unique<Fd>();
    const char *kind = nullptr;
    fd->fd = FileRange::openRegular(QFile::encodeName(file_path).constData(), &kind);
    if (fd->fd < 0 && kind)
        throw ArchiveError(file_path,
            QStringLiteral("is %1, not a file: it is not a job archive").arg(QLatin1String(kind)));
    if (fd->fd < 0)
        throw ArchiveError(file_path,
            errno == ENOENT ? QStringLiteral("does not exist")
                            : QStringLiteral("cannot be opened: %1")
                                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
    directory = ZipDirectory::read(fd->fd, file_path);
    zip_file = std::move(fd);
}

ZipFileReader::~ZipFileReader() = default;

// Drops only the descriptor. The document and the directory stay, read_entry() refuses from here
// on, and a later save() that can reopen the file makes reading possible again.
void ZipFileReader::close()
{
    zip_file.reset();
}

QByteArray ZipFileReader::read_entry(const std::string &name, qint64 limit) const
{
    return finish_entry(fetch_entry(name, limit));
}

ZipFileReader::FetchedEntry ZipFileReader::fetch_entry(const std::string &name, qint64 limit) const
{
    const QString shown = QString::fromStdString(name);
    if (!zip_file)
        throw ArchiveError(file_path, QStringLiteral("is closed"));
    const ZipEntry *entry = directory.find(name);
    if (!entry)
        throw ArchiveError(file_path, QStringLiteral("has no entry \"%1\"").arg(shown));
    const QString problem = EntryCheck::problem(*entry);
    if (!problem.isEmpty())
        throw ArchiveError(file_path, problem);
    if (entry->size > static_cast<std::uint64_t>(limit))
        throw ArchiveError(file_path,
            QStringLiteral("entry \"%1\" is too large to read (%2 MB; at most %3 MB are read)")
                .arg(shown)
                .arg(entry->size >> 20)
                .arg(limit >> 20));
    const int fd = zip_file->fd;
    const std::uint64_t offset = directory.dataOffset(fd, *entry, file_path);
    const auto readRaw = [&](char *out, std::size_t size) {
        const int code = FileRange::readAt(fd, offset, out, size);
        if (code != 0)
            throw ArchiveError(file_path,
                QStringLiteral("entry \"%1\" cannot be read: %2")
                    .arg(shown,
                        code == FileRange::endOfFile
                            ? QStringLiteral("the file ends early")
                            : QString::fromLocal8Bit(std::strerror(code))));
    };
    FetchedEntry fetched;
    fetched.entry = entry;
    try {
        fetched.data.resize(static_cast<int>(entry->size));
        if (entry->method == 0) {
            readRaw(fetched.data.data(), entry->size);
        } else {
            fetched.raw.reset(new char[entry->compressedSize ? entry->compressedSize : 1]);
            readRaw(fetched.raw.get(), entry->compressedSize);
        }
    } catch (const std::bad_alloc &) {
        throw ArchiveError(
            file_path, QStringLiteral("entry \"%1\" cannot be read: not enough memory").arg(shown));
    }
    return fetched;
}

QByteArray ZipFileReader::image_header(const FetchedEntry &fetched)
{
    constexpr std::size_t headerBytes = 64;
    if (!fetched.entry)
        return QByteArray();
    if (!fetched.raw)
        return fetched.data.left(static_cast<int>(headerBytes));
    // A deflated header of a few dozen bytes comes from the first kilobytes
    // (a block's code tables, then literals).
    const ZipEntry &entry = *fetched.entry;
    QByteArray header(static_cast<int>(std::min<std::uint64_t>(headerBytes, entry.size)), '\0');
    header.resize(static_cast<int>(EntryDecoder::decodePrefix(entry.method, fetched.raw.get(),
        static_cast<std::size_t>(std::min<std::uint64_t>(entry.compressedSize, 16384)),
        header.data(), static_cast<std::size_t>(header.size()))));
    return header;
}

QByteArray ZipFileReader::finish_entry(FetchedEntry &&fetched) const
{
    const ZipEntry &entry = *fetched.entry;
    const QString shown = QString::fromStdString(entry.name);
    QByteArray data = std::move(fetched.data);
    try {
        if (fetched.raw) {
            EntryDecoder::decodeInto(
                entry.method, fetched.raw.get(), entry.compressedSize, data.data(), entry.size);
            fetched.raw.reset();
        }
    } catch (const EntryDecoder::Error &error) {
        throw ArchiveError(
            file_path, QStringLiteral("entry \"%1\" is damaged: %2").arg(shown, error.text()));
    } catch (const std::bad_alloc &) {
        throw ArchiveError(
            file_path, QStringLiteral("entry \"%1\" cannot be read: not enough memory").arg(shown));
    }
    if (!EntryCheck::contentMatches(
            entry, EntryDecoder::crc32(data.constData(), entry.size), entry.size))
        throw ArchiveError(file_path,
            QStringLiteral("entry \"%1\" is damaged: CRC error (its content does not match its "
                           "checksum)")
                .arg(shown));
    return data;
}

// The value is dropped; the call is made for what it throws. The finite checks of
// update_start_pos() have no counterpart here, as there are no new numbers yet.
void ZipFileReader::check_start_pos() const
{
    rules().position();
}

// The 0 is only a start to calculate with. The resulting positions are thrown away, and what
// counts is whether the layers allow them to be worked out.
void ZipFileReader::check_layers() const
{
    rules().zStarts(Json(0));
}

ZipFileReader::Json ZipFileReader::get_height() const
{
    return rules().height();
}

// previous must be a copy made before the change; a reference to info_dict would restore nothing.
// The exception goes on to the caller unchanged.
void ZipFileReader::save_or_restore(const Json &previous)
{
    try {
        save();
    } catch (...) {
        // The document in memory stays what is on disk.
        info_dict = previous;
        throw;
    }
}

// Everything that can refuse the values comes before the first write to info_dict, so a refusal
// needs no undoing.
void ZipFileReader::update_start_pos(double group_pos, double print_pos)
{
    rules().position();
    JobRules::requireFinite(group_pos, file_path, QStringLiteral("PositionInMM.GroupAxis"));
    JobRules::requireFinite(print_pos, file_path, QStringLiteral("PositionInMM.PrintAxis"));
    const Json previous = info_dict;
    Json &pos = info_dict["PositionInMM"];
    // Indexing adds the member when the object lacks it, so an archive that left out an axis gains
    // it here.
    pos["GroupAxis"] = group_pos;
    pos["PrintAxis"] = print_pos;
    save_or_restore(previous);
}

void ZipFileReader::update_z_start_pos(const Json &starting_z_position)
{
    // rules() only refers to info_dict, but the starts are values of their own, so writing them
    // into the same document below does not disturb them.
    const std::vector<Json> starts = rules().zStarts(starting_z_position);
    const Json previous = info_dict;
    Json &layers = info_dict["Layers"];
    for (std::size_t i = 0; i < starts.size(); ++i)
        layers[i]["LayerStartPosZInUM"] = starts[i];
    save_or_restore(previous);
}

// Both parts are checked before either is written, so a fault in the layers also keeps the new
// position out. Calling the two single updates in turn would save twice and could leave just the
// first change on disk.
void ZipFileReader::update_start_and_z_pos(
    double group_pos, double print_pos, const Json &starting_z_position)
{
    rules().position();
    JobRules::requireFinite(group_pos, file_path, QStringLiteral("PositionInMM.GroupAxis"));
    JobRules::requireFinite(print_pos, file_path, QStringLiteral("PositionInMM.PrintAxis"));
    const std::vector<Json> starts = rules().zStarts(starting_z_position);
    const Json previous = info_dict;
    Json &pos = info_dict["PositionInMM"];
    pos["GroupAxis"] = group_pos;
    pos["PrintAxis"] = print_pos;
    Json &layers = info_dict["Layers"];
    for (std::size_t i = 0; i < starts.size(); ++i)
        layers[i]["LayerStartPosZInUM"] = starts[i];
    save_or_restore(previous);
}

void ZipFileReader::save()
{
    ArchiveSaver::Result result = ArchiveSaver::save(
        file_path, JsonWriter::serialise(info_dict), m_progress, &directory, *m_fs);
    // The archive is a new file now: read it from there, and check the next
    // save against what this one wrote.
    directory = std::move(result.directory);
    auto fd = std::make_unique<Fd>();
    fd->fd = ::open(QFile::encodeName(file_path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd->fd < 0) {
        // Saved, but not to be read from here on: said, and the reader closed.
        const QString text = QStringLiteral("%1 was saved, but cannot be opened again (%2): load "
                                            "it again before you go on with it.")
                                 .arg(file_path, QString::fromLocal8Bit(std::strerror(errno)));
        result.warning
            = result.warning.isEmpty() ? text : result.warning + QLatin1Char('\n') + text;
        fd.reset();
    }
    // This may be the replaced archive's last descriptor.
    if (zip_file) {
        FileRange::closeInBackground(zip_file->fd);
        zip_file->fd = -1;
    }
    zip_file = std::move(fd);
    if (!result.warning.isEmpty())
        m_notice
            = m_notice.isEmpty() ? result.warning : m_notice + QLatin1Char('\n') + result.warning;
}

namespace {

// A thread joined when it goes out of scope, whatever leaves it.
struct JoinedThread
{
    std::thread thread;
    ~JoinedThread()
    {
        if (thread.joinable())
            thread.join();
    }
};

} // namespace

QImage ZipFileReader::compose_layer(int layer_index) const
{
    const auto i = static_cast<std::size_t>(layer_index);
    const std::array<std::string, 2> paths = rules().separationFiles(layer_index);

    SeparationMask masks[2];
    QString errors[2];
    QByteArray bytes[2];
    // Runs step for separation k, its failure as the message for k.
    const auto guarded = [&](int k, const auto &step) {
        try {
            step();
        } catch (const ArchiveError &error) {
            errors[k] = error.message();
        } catch (const std::bad_alloc &) {
            errors[k] = ArchiveError(file_path,
                QStringLiteral("the image \"%1\" of %2 is too large to decode")
                    .arg(QString::fromStdString(paths[k]), JobRules::separationPath(i, k)))
                            .message();
        } catch (const std::length_error &error) {
            errors[k] = ArchiveError(file_path,
                QStringLiteral("the image \"%1\" of %2 is refused: %3")
                    .arg(QString::fromStdString(paths[k]), JobRules::separationPath(i, k),
                        QString::fromStdString(error.what())))
                            .message();
        } catch (const std::exception &) {
            errors[k] = ArchiveError(file_path,
                QStringLiteral("the image \"%1\" of %2 cannot be decoded")
                    .arg(QString::fromStdString(paths[k]), JobRules::separationPath(i, k)))
                            .message();
        }
    };
    // An entry fetched (its memory and raw bytes), then finished
    // (decompressed, its CRC checked).
    FetchedEntry fetched[2];
    bool finished[2] = {};
    const auto fetch = [&](int k) {
        if (!paths[k].empty() && !fetched[k].entry && errors[k].isEmpty())
            guarded(k, [&] { fetched[k] = fetch_entry(paths[k], imageLimit); });
    };
    const auto read = [&](int k) {
        fetch(k);
        if (fetched[k].entry && errors[k].isEmpty() && !finished[k]) {
            finished[k] = true;
            guarded(k, [&] { bytes[k] = finish_entry(std::move(fetched[k])); });
        }
    };
    // Both entries fetched first, before the composite's pages are mapped
    // in: asking the system for memory waits while they are. Their images'
    // headers tell the composite's size and what scratch memory the decoders
    // could use: from a stored entry's bytes, or the start of a deflated one
    // inflated that far, so that the memory is mapped while the entries are
    // inflated (a megabyte or two each). Where a header cannot be had so,
    // both entries are finished first.
    fetch(0);
    fetch(1);
    QByteArray headers[2];
    for (int k = 0; k < 2; ++k)
        headers[k] = image_header(fetched[k]);
    if ((!paths[0].empty() && errors[0].isEmpty() && headers[0].isEmpty())
        || (!paths[1].empty() && errors[1].isEmpty() && headers[1].isEmpty())) {
        JoinedThread reader;
        try {
            reader.thread = std::thread(read, 1);
        } catch (const std::system_error &) {
        }
        read(0);
        if (reader.thread.joinable())
            reader.thread.join();
        else
            read(1);
        for (int k = 0; k < 2; ++k)
            headers[k] = bytes[k];
    }

    // The composite takes separation 0's size (1's without it). Its memory
    // is asked for before the decoding and faulted in on a few threads, so
    // that composing only writes pixels. Until then it is the scratch the
    // separations are inflated into whole, as SeparationDecoder plans it.
    // A header read before its entry's CRC is checked (a damaged entry)
    // costs only speed: the entry's error is what is said, and the decoders
    // and composing check the sizes again.
    const int base = paths[0].empty() ? 1 : 0;
    const auto sizeOf = [&](int k, int *width, int *height) {
        return errors[k].isEmpty()
            && SeparationDecoder::declaredSize(headers[k].constData(),
                static_cast<std::size_t>(headers[k].size()), width, height)
            && *width > 0 && *height > 0 && *width <= SeparationMask::maxSide
            && *height <= SeparationMask::maxSide;
    };
    QImage early;
    SeparationDecoder::ScratchPlan scratch;
    int width = 0, height = 0;
    if (sizeOf(base, &width, &height)) {
        std::size_t wants[2] = {};
        for (int k = 0; k < 2; ++k)
            if (errors[k].isEmpty() && !paths[k].empty())
                wants[k] = SeparationDecoder::scratchBytes(
                    headers[k].constData(), static_cast<std::size_t>(headers[k].size()));
        scratch = SeparationDecoder::planScratch(
            wants, std::size_t(width) * std::size_t(height) * 4, UsableCores::count());
        early = LayerComposer::allocate(width, height, scratch.end);
        if (early.isNull())
            scratch = {};
    }
    // bits() here, once: it is not for threads to call at once.
    uchar *const pixels = early.isNull() ? nullptr : early.bits();
    const std::size_t mapped = pixels
        ? std::max<std::size_t>(scratch.end, static_cast<std::size_t>(early.sizeInBytes()))
        : 0;
    // Where both separations declare their sizes and there are cores to
    // spare, they are decoded into masks in place and the composite is
    // written behind them, row by row as both have it, by the threads that
    // map its pages in (on fewer cores, they would slow the decoders more
    // than they save). Each mask is made by its decoder, on its thread.
    DoneRows done[2];
    std::unique_ptr<ComposeBehind> behind;
    int sizes[2][2] = {};
    bool inPlace[2] = {};
    SeparationMask decodedElse[2]; // a separation's mask where not in place
    if (pixels && !paths[0].empty() && !paths[1].empty() && UsableCores::count() >= 8
        && sizeOf(0, &sizes[0][0], &sizes[0][1]) && sizeOf(1, &sizes[1][0], &sizes[1][1])) {
        ComposeBehind::Source sources[2];
        for (int k = 0; k < 2; ++k) {
            done[k] = DoneRows(sizes[k][1]);
            sources[k].mask = &masks[k];
            sources[k].done = &done[k];
            sources[k].scratchAt = scratch.at[k];
            sources[k].scratchStride = scratch.size[k] / static_cast<std::size_t>(sizes[k][1]);
        }
        behind = std::make_unique<ComposeBehind>(
            sources[0], sources[1], pixels, early.bytesPerLine(), sizes[0][0], sizes[0][1], mapped);
    }
    headers[0] = headers[1] = QByteArray(); // each entry goes once decoded
    // again: the other separation is decoded into the same memory next.
    const auto decode = [&](int k, bool again) {
        if (!errors[k].isEmpty() || paths[k].empty())
            return;
        guarded(k, [&] {
            const std::size_t size = static_cast<std::size_t>(bytes[k].size());
            unsigned char *const at = scratch.size[k] ? pixels + scratch.at[k] : nullptr;
            if (behind) {
                decodedElse[k] = SeparationDecoder::decode(
                    bytes[k].constData(), size, at, scratch.size[k], &masks[k], &done[k], again);
                inPlace[k] = decodedElse[k].isNull();
            } else {
                masks[k] = SeparationDecoder::decode(
                    bytes[k].constData(), size, at, scratch.size[k], nullptr, nullptr, again);
            }
        });
        bytes[k] = QByteArray();
    };
    // Each separation read and decoded on a thread of its own (where they
    // take turns in the same memory, or no thread can be started, decoded
    // one after the other), and the composite's memory mapped on a few more
    // while the decoders write to it. Once both are decoded, composing maps
    // whatever pages are left itself, on every core.
    std::atomic<bool> decoded { false };
    JoinedThread faulter;
    if (pixels && !behind) {
        try {
            faulter.thread = std::thread(
                [&decoded, pixels, mapped] { LayerComposer::faultIn(pixels, mapped, &decoded); });
        } catch (const std::system_error &) {
        }
    }
    // The one inflated whole, if one alone is, here.
    const int other = scratch.size[0] && !scratch.size[1] ? 1
        : scratch.size[1] && !scratch.size[0]             ? 0
                                                          : 1 - base;
    {
        // In turn, the other's entry is read meanwhile.
        JoinedThread worker;
        try {
            worker.thread = std::thread([&] {
                read(other);
                if (!scratch.inTurn)
                    decode(other, false);
            });
        } catch (const std::system_error &) {
        }
        if (behind)
            behind->start();
        read(1 - other);
        decode(1 - other, scratch.inTurn);
        if (worker.thread.joinable()) {
            worker.thread.join();
            if (scratch.inTurn)
                decode(other, false);
        } else {
            read(other);
            decode(other, false);
        }
        decoded.store(true, std::memory_order_relaxed);
    }
    // The rows composed behind the decoders stand where both decoded in
    // place; else every row is composed again from the masks as decoded.
    int composed = 0;
    if (behind) {
        composed = behind->finish();
        behind.reset();
        for (int k = 0; k < 2; ++k)
            if (!inPlace[k]) {
                masks[k] = std::move(decodedElse[k]);
                composed = 0;
            }
    }
    for (int k = 0; k < 2; ++k)
        if (!errors[k].isEmpty())
            throw ArchiveError(file_path, errors[k].mid(file_path.size() + 2));
    if (paths[0].empty())
        masks[0] = SeparationMask(masks[1].width(), masks[1].height());
    else if (paths[1].empty())
        masks[1] = SeparationMask(masks[0].width(), masks[0].height());
    QImage composite;
    if (!early.isNull() && early.size() == QSize(masks[0].width(), masks[0].height())) {
        LayerComposer::composeInto(masks[0], masks[1], &early, composed);
        // Its memory is the faulter's to map no more.
        if (faulter.thread.joinable())
            faulter.thread.join();
        composite = std::move(early);
    } else {
        if (faulter.thread.joinable())
            faulter.thread.join();
        early = QImage();
        composite = LayerComposer::compose(masks[0], masks[1]);
    }
    if (composite.isNull())
        throw ArchiveError(
            file_path, QStringLiteral("%1 is too large to compose").arg(JobRules::layerPath(i)));
    return composite;
}

// The pixmap is kept for get_last_image() and also returned; QPixmap shares its data implicitly,
// so the copy is cheap.
QPixmap ZipFileReader::store_composite(QImage composite)
{
    last_image = std::make_unique<QPixmap>(QPixmap::fromImage(std::move(composite)));
    return *last_image;
}

// Uses only the two images it is given, not the archive, and leaves the result in last_image.
void ZipFileReader::combine_images(const QImage &image1, const QImage &image2)
{
    last_image
        = std::make_unique<QPixmap>(QPixmap::fromImage(LayerComposer::compose(image1, image2)));
}

// If composing throws, store_composite() is not reached and last_image keeps the earlier picture.
QPixmap ZipFileReader::read_first_image()
{
    return store_composite(compose_layer(first_layer_index()));
}

QPixmap ZipFileReader::read_last_image()
{
    return store_composite(compose_layer(last_layer_index()));
}

std::pair<double, double> ZipFileReader::read_values() const
{
    return rules().startValues();
}

// With five layers this is 3; with two layers or one it is 0.
int ZipFileReader::last_layer_index() const
{
    return rules().lastLayerIndex();
}

ArchiveSaver::Needs ZipFileReader::check_save() const
{
    // The new document differs from the old one in a few numbers.
    const ZipEntry *info = directory.find(infoName);
    const std::size_t infoSize = (info ? static_cast<std::size_t>(info->size) : 0) + 4096;
    return ArchiveSaver::check(file_path, infoSize, &directory, *m_fs);
}

ZipFileReader::DiskState ZipFileReader::disk_state() const
{
    {
        const std::string target = realTarget(file_path);
        struct stat left;
        if (::lstat(DurableReplace::markerPath(target).c_str(), &left) == 0
            && ::lstat(DurableReplace::tempPath(target).c_str(), &left) == 0)
            return DiskState::Interrupted;
    }
    const char *kind = nullptr;
    const int fd = FileRange::openRegular(QFile::encodeName(file_path).constData(), &kind);
    if (fd < 0)
        return !kind && errno == ENOENT ? DiskState::Missing : DiskState::Changed;
    DiskState state = DiskState::Changed;
    try {
        if (ZipDirectory::read(fd, file_path).sameEntries(directory))
            state = DiskState::AsKnown;
    } catch (const ArchiveError &) {
    }
    ::close(fd);
    return state;
}
