/*
 * Opens a job archive, holds its pcbj.info document in memory as ordered JSON, and answers
 * questions about start positions, layer heights and layer images from it. The constructor
 * finishes an interrupted save, reads the ZIP directory and parses the document; after that,
 * images are read from the open descriptor when a layer is composed. Updates follow one path:
 * check the input and compute the new values, copy the document, change it, then save, with the
 * copy put back if the save throws. Failures found here are raised as ArchiveError with the
 * archive's path. The document, directory and descriptor are shared by the methods without a lock,
 * so composing a layer must not overlap with a save or a close.
 */
#include "zipfilereader.h"

#include "archiveerror.h"
#include "archivelock.h"
#include "durablereplace.h"
#include "entrydecoder.h"
#include "jobnumber.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "layercomposer.h"
#include "separationmask.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace {

using Json = nlohmann::ordered_json;

// The constructor refuses an archive without an entry of this name, and parses the entry once;
// later calls work on the parsed document.
const char infoName[] = "pcbj.info";
// The info document is text of some kilobytes per layer; an image entry is
// one encoded raster. Anything beyond these is refused rather than read.
constexpr qint64 infoLimit = qint64(256) << 20;
// Both limits must stay below 2 GiB, because read_entry casts the accepted size to int when it
// sizes the result. This one is 1073741824 bytes, which fits.
constexpr qint64 imageLimit = qint64(1) << 30;

QString q(const std::string &text)
{
    // Decodes as UTF-8, so it suits strings taken from the JSON document but not file system
    // paths, which go through QFile::encodeName.
    return QString::fromStdString(text);
}

QString layerPath(std::size_t layer)
{
    // The index is zero-based as in the document: the first layer reads "Layers[0]" in messages.
    return QStringLiteral("Layers[%1]").arg(layer);
}

QString separationPath(std::size_t layer, int separation)
{
    return QStringLiteral("Layers[%1].Separations[%2]").arg(layer).arg(separation);
}

// Reads a start value: a number, or a string holding a decimal number.
double startValue(const Json &value, const QString &file, const char *name)
{
    // The member's path within pcbj.info, kept for the error messages below so that they name the
    // value at fault.
    const QString path = QStringLiteral("PositionInMM.%1").arg(QLatin1String(name));
    double result = 0.0;
    if (value.is_number()) {
        result = value.get<double>();
    } else if (value.is_string()) {
        // Surrounding blanks and one leading plus are dropped first, as from_chars accepts
        // neither: " +12.5 " is trimmed to "+12.5", parsing begins at the "1", and the result is
        // 12.5. A string of blanks alone becomes empty and is refused below.
        std::string text = value.get<std::string>();
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        const char *begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
        const char *end = text.data() + text.size();
        auto parsed = std::from_chars(begin, end, result, std::chars_format::general);
        if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == end) {
            // Too small for a double ("1e-400") reads as the number token of
            // the same text does: 0.0, or the nearest subnormal. Too large
            // stays refused below.
            static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
            // On a range error from_chars leaves the result untouched, so the text is parsed
            // again. strtod_l needs a terminated string, hence the copy, and the "C" locale keeps
            // the point as decimal separator whatever the user's locale is. For "1e400" it returns
            // infinity, which the finiteness check at the end refuses.
            result = ::strtod_l(std::string(begin, end).c_str(), nullptr, c);
            parsed.ec = std::errc();
        }
        // Requiring the parser to have stopped at the end refuses trailing text: "12mm" parses as
        // 12 but stops at the "m".
        if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end)
            throw ArchiveError(file,
                QStringLiteral("pcbj.info: %1 holds \"%2\", which is not a "
                               "number")
                    .arg(path, q(value.get<std::string>())));
    } else {
        throw ArchiveError(file,
            QStringLiteral("pcbj.info: %1 is neither a number nor a string "
                           "holding one")
                .arg(path));
    }
    // Needed even after a successful parse, since from_chars also accepts "inf" and "nan", and an
    // overflowing text has become infinity by now.
    if (!std::isfinite(result))
        throw ArchiveError(file, QStringLiteral("pcbj.info: %1 is not a finite number").arg(path));
    return result;
}

// Every number of the document must be finite; the reader refuses the rest
// already, this guards documents changed in memory.
void requireFinite(double value, const QString &file, const QString &what)
{
    // Callers run this before they touch the document, which is what makes the "nothing was
    // written" in the message true.
    if (!std::isfinite(value))
        throw ArchiveError(file,
            QStringLiteral("the new %1 is not a finite number; nothing was "
                           "written")
                .arg(what));
}

} // namespace

ZipFileReader::Fd::~Fd()
{
    // A negative descriptor is what a failed open leaves, and there is nothing to close then.
    // Since the reader owns its Fd through a unique_ptr, resetting or replacing that pointer
    // closes the file.
    if (fd >= 0)
        ::close(fd);
}

namespace {

std::string realTarget(const QString &path)
{
    // The lock and the marker path are derived from this name, so for a symbolic link it has to be
    // the file the link leads to. Only a link in the last path component triggers this; otherwise
    // the path is just made absolute. A dangling link gives an empty name, but the constructor's
    // stat then reports that the archive does not exist.
    const QFileInfo info(path);
    return QFile::encodeName(info.isSymLink() ? info.canonicalFilePath() : info.absoluteFilePath())
        .toStdString();
}

} // namespace

ZipFileReader::ZipFileReader(const QString &path)
    : file_path(path)
{
    const std::string target = realTarget(file_path);
    struct stat st;
    if (::stat(QFile::encodeName(file_path).constData(), &st) != 0 && errno == ENOENT)
        throw ArchiveError(file_path, QStringLiteral("does not exist"));
    if (S_ISDIR(st.st_mode))
        throw ArchiveError(file_path, QStringLiteral("is a folder, not a job archive"));
    // A save that was interrupted while copying over this archive is
    // finished first, unless a save is running right now.
    if (::access(DurableReplace::markerPath(target).c_str(), F_OK) == 0) {
        const ArchiveLock lock = ArchiveLock::tryLock(target);
        if (lock.isLocked())
            m_notice = DurableReplace::recoverInterrupted(target, file_path);
    }
    // Has to follow the recovery: a directory read earlier could describe the half-copied archive
    // instead of the finished one.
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

    // Kept outside the try block, so a damaged or oversized entry is reported with read_entry's
    // own message and not as invalid JSON.
    const QByteArray text = read_entry(infoName, infoLimit);
    try {
        info_dict = JsonReader::parse(text.constData(), static_cast<std::size_t>(text.size()));
    } catch (const std::runtime_error &error) {
        throw ArchiveError(file_path,
            QStringLiteral("pcbj.info is not valid JSON: %1").arg(QString::fromUtf8(error.what())));
    }
    // Later methods look up members of info_dict by name without testing its type again, so
    // anything but an object at the top level has to be refused here.
    if (!info_dict.is_object())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info does not hold a JSON object"));
}

void ZipFileReader::open_archive()
{
    // The descriptor stays in a local owner until the directory has been read. If
    // ZipDirectory::read throws, the local owner closes it and zip_file keeps its earlier value.
    auto fd = std::make_unique<Fd>();
    fd->fd = ::open(QFile::encodeName(file_path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd->fd < 0)
        throw ArchiveError(file_path,
            errno == ENOENT ? QStringLiteral("does not exist")
                            : QStringLiteral("cannot be opened: %1")
                                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
    directory = ZipDirectory::read(fd->fd, file_path);
    zip_file = std::move(fd);
}

ZipFileReader::~ZipFileReader() = default;

void ZipFileReader::close()
{
    // Only the descriptor goes. The document and the directory stay, so positions and heights can
    // still be queried, while read_entry reports the archive as closed. A later save opens the
    // archive again.
    zip_file.reset();
}

QByteArray ZipFileReader::read_entry(const std::string &name, qint64 limit) const
{
    // Checks run from cheap to costly: directory fields first, then the local header, then
    // allocation and reading, and the checksum last. The size in the directory is only a claim, so
    // it is tested against the compression method and the caller's limit before memory is taken
    // for it.
    const QString shown = QString::fromStdString(name);
    if (!zip_file)
        throw ArchiveError(file_path, QStringLiteral("is closed"));
    const ZipEntry *entry = directory.find(name);
    if (!entry)
        throw ArchiveError(file_path, QStringLiteral("has no entry \"%1\"").arg(shown));
    if (entry->encrypted())
        throw ArchiveError(file_path,
            QStringLiteral("entry \"%1\" is encrypted, which the tool does not support")
                .arg(shown));
    if (!EntryDecoder::supported(entry->method))
        throw ArchiveError(file_path,
            QStringLiteral("entry \"%1\" is compressed with %2, which the tool cannot read")
                .arg(shown, EntryDecoder::methodName(entry->method)));
    // A bound of 0 switches this check off for the method. Otherwise the 64 extra bytes leave room
    // for very small entries: with a bound of 100, 10 bytes of data may claim up to 10 * 100 + 64
    // = 1064 bytes.
    const std::uint64_t expansion = EntryDecoder::maxExpansion(entry->method);
    if (expansion && entry->size > entry->compressedSize * expansion + 64)
        throw ArchiveError(file_path,
            QStringLiteral("is damaged: the header of entry \"%1\" claims %2 bytes of content, "
                           "which its %3 bytes of data cannot hold")
                .arg(shown)
                .arg(entry->size)
                .arg(entry->compressedSize));
    if (entry->size > static_cast<std::uint64_t>(limit))
        throw ArchiveError(file_path,
            QStringLiteral("entry \"%1\" is too large to read (%2 MB; at most %3 MB are read)")
                .arg(shown)
                .arg(entry->size >> 20)
                .arg(limit >> 20));
    const int fd = zip_file->fd;
    // The data does not start at the offset in the central directory, which is that of the local
    // header. This call checks that header against the entry and returns where the data behind it
    // begins.
    const std::uint64_t offset = directory.dataOffset(fd, *entry, file_path);
    // pread takes its offset as an argument and leaves the file position alone, so two threads can
    // run this on the same descriptor. It may return fewer bytes than asked for, hence the loop.
    // Zero bytes before the size is reached means the file is shorter than its directory says;
    // errno has no meaning in that case, so the message has its own text.
    const auto readRaw = [&](char *out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n
                = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw ArchiveError(file_path,
                    QStringLiteral("entry \"%1\" cannot be read: %2")
                        .arg(shown,
                            n == 0 ? QStringLiteral("the file ends early")
                                   : QString::fromLocal8Bit(std::strerror(errno))));
            done += static_cast<std::size_t>(n);
        }
    };
    QByteArray data;
    try {
        data.resize(static_cast<int>(entry->size));
        if (entry->method == 0) {
            readRaw(data.data(), entry->size);
        } else {
            // Allocated with plain new so that the bytes are not zeroed just before pread
            // overwrites them.
            std::unique_ptr<char[]> raw(
                new char[entry->compressedSize ? entry->compressedSize : 1]);
            // The compressed bytes are read whole, then decoded straight into the result, which
            // was sized from the directory. No second copy of the decoded content is made.
            readRaw(raw.get(), entry->compressedSize);
            EntryDecoder::decodeInto(
                entry->method, raw.get(), entry->compressedSize, data.data(), entry->size);
        }
    } catch (const EntryDecoder::Error &error) {
        throw ArchiveError(
            file_path, QStringLiteral("entry \"%1\" is damaged: %2").arg(shown, error.text()));
    } catch (const std::bad_alloc &) {
        throw ArchiveError(
            file_path, QStringLiteral("entry \"%1\" cannot be read: not enough memory").arg(shown));
    }
    // The checksum covers the decoded content, so it also catches damage the decoder did not
    // notice. For a stored entry, which is not decoded, it is the test of the bytes themselves.
    if (EntryDecoder::crc32(data.constData(), entry->size) != entry->crc)
        throw ArchiveError(file_path,
            QStringLiteral("entry \"%1\" is damaged: CRC error (its content does not match its "
                           "checksum)")
                .arg(shown));
    return data;
}

const ZipFileReader::Json &ZipFileReader::position() const
{
    // Returns a reference into info_dict, valid only until the document is changed or replaced.
    // The update methods call this for its exceptions alone and then take a reference they can
    // write through.
    const auto it = info_dict.find("PositionInMM");
    if (it == info_dict.end())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info has no PositionInMM"));
    if (!it->is_object())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info: PositionInMM is not an object"));
    return *it;
}

std::pair<double, double> ZipFileReader::read_values() const
{
    // A missing axis reads as 0.0, while one that is present but malformed is an error. A missing
    // PositionInMM is an error too, raised by position().
    const Json &pos = position();
    const auto group = pos.find("GroupAxis");
    const auto print = pos.find("PrintAxis");
    return { group == pos.end() ? 0.0 : startValue(*group, file_path, "GroupAxis"),
        print == pos.end() ? 0.0 : startValue(*print, file_path, "PrintAxis") };
}

// The thickness that layer contributes: separation 0's when its File is a
// non-empty string, else separation 1's (File "" or null).
ZipFileReader::Json ZipFileReader::effective_thickness(std::size_t layer) const
{
    // z_starts has already made sure that Layers exists and is an array, and passes an index below
    // its size; neither is tested again here.
    const Json &layers = info_dict.at("Layers");
    const Json &entry = layers[layer];
    if (!entry.is_object())
        throw ArchiveError(
            file_path, QStringLiteral("pcbj.info: %1 is not an object").arg(layerPath(layer)));
    const auto separations = entry.find("Separations");
    if (separations == entry.end() || !separations->is_array())
        throw ArchiveError(file_path,
            QStringLiteral("pcbj.info: %1.Separations is missing").arg(layerPath(layer)));
    if (separations->empty() || !(*separations)[0].is_object())
        throw ArchiveError(
            file_path, QStringLiteral("pcbj.info: %1 is missing").arg(separationPath(layer, 0)));
    const Json &first = (*separations)[0];
    const auto file = first.find("File");
    if (file == first.end())
        throw ArchiveError(file_path,
            QStringLiteral("pcbj.info: %1.File is missing").arg(separationPath(layer, 0)));
    if (!file->is_string() && !file->is_null())
        throw ArchiveError(file_path,
            QStringLiteral("pcbj.info: %1.File is not a string").arg(separationPath(layer, 0)));
    const int chosen = (file->is_string() && !file->get_ref<const std::string &>().empty()) ? 0 : 1;
    // The choice decides how many separations a layer needs. With a named File in separation 0,
    // one is enough. With File "" and a single separation, chosen is 1 and the size 1 <= 1, so
    // Separations[1] is reported as missing.
    if (separations->size() <= static_cast<std::size_t>(chosen)
        || !(*separations)[static_cast<std::size_t>(chosen)].is_object())
        throw ArchiveError(file_path,
            QStringLiteral("pcbj.info: %1 is missing").arg(separationPath(layer, chosen)));
    const Json &separation = (*separations)[static_cast<std::size_t>(chosen)];
    const auto thickness = separation.find("LayerThicknessUM");
    if (thickness == separation.end())
        throw ArchiveError(file_path,
            QStringLiteral("pcbj.info: %1.LayerThicknessUM is missing")
                .arg(separationPath(layer, chosen)));
    if (!thickness->is_number())
        throw ArchiveError(file_path,
            QStringLiteral("pcbj.info: %1.LayerThicknessUM is not a number")
                .arg(separationPath(layer, chosen)));
    // Handed back as the JSON number and not as a double, so that JobNumber::add gets the value
    // just as the document holds it.
    return *thickness;
}

std::vector<ZipFileReader::Json> ZipFileReader::z_starts(const Json &start, Json *total) const
{
    // Builds a running sum: each layer starts where the one before it ends. A start of 100 and
    // thicknesses 20, 30 and 25 give the starts 100, 120 and 150, and a total of 175. Nothing in
    // info_dict changes here, so callers run it before their first edit and a bad layer leaves the
    // document untouched.
    if (!start.is_number() || !JobNumber::isFinite(start))
        throw ArchiveError(file_path,
            QStringLiteral("the Z start is not a finite number; nothing "
                           "was written"));
    const auto layers = info_dict.find("Layers");
    if (layers == info_dict.end())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info has no Layers"));
    if (!layers->is_array())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info: Layers is not an array"));
    std::vector<Json> starts;
    starts.reserve(layers->size());
    Json current = start;
    for (std::size_t i = 0; i < layers->size(); ++i) {
        starts.push_back(current);
        // The height after the last layer is only needed when it is asked
        // for: a job whose every Z start fits is not refused for it.
        if (i + 1 == layers->size() && !total) {
            // Called for its exceptions only: the last layer's thickness must still be present and
            // valid, though it is not added.
            effective_thickness(i);
            break;
        }
        try {
            current = JobNumber::add(current, effective_thickness(i));
        } catch (const std::range_error &) {
            throw ArchiveError(file_path,
                QStringLiteral("pcbj.info: the height after %1 is out of "
                               "range; nothing was written")
                    .arg(layerPath(i)));
        }
    }
    // With no layers the loop never runs, and the total is the start itself.
    if (total)
        *total = current;
    return starts;
}

void ZipFileReader::check_start_pos() const
{
    // The returned reference is dropped; the call matters for throwing when PositionInMM is
    // missing or not an object.
    position();
}

void ZipFileReader::check_layers() const
{
    // The start of 0 is arbitrary, as only the exceptions count. Without a total, a sum that
    // overflows after the last layer is not refused here, whereas get_height would refuse it.
    z_starts(Json(0));
}

ZipFileReader::Json ZipFileReader::get_height() const
{
    Json total;
    // Starting from 0 makes the total the plain sum of the effective thicknesses, which is 0 for a
    // job with an empty Layers array.
    z_starts(Json(0), &total);
    return total;
}

void ZipFileReader::save_or_restore(const Json &previous)
{
    // The caller must have copied the document before its first edit. Catching everything covers
    // failures in serialising as well as in writing, and the bare throw passes the exception on
    // with its type intact.
    try {
        save();
    } catch (...) {
        // The document in memory stays what is on disk.
        info_dict = previous;
        throw;
    }
}

void ZipFileReader::update_start_pos(double group_pos, double print_pos)
{
    // All checks come before the copy and the edits, so a refused value changes nothing. The
    // assignments below add an axis that is missing, and replace one stored as a string by a
    // number.
    position();
    requireFinite(group_pos, file_path, QStringLiteral("PositionInMM.GroupAxis"));
    requireFinite(print_pos, file_path, QStringLiteral("PositionInMM.PrintAxis"));
    const Json previous = info_dict;
    Json &pos = info_dict["PositionInMM"];
    pos["GroupAxis"] = group_pos;
    pos["PrintAxis"] = print_pos;
    save_or_restore(previous);
}

void ZipFileReader::update_z_start_pos(const Json &starting_z_position)
{
    // Besides the starts, this proves that Layers is an array and that each of its elements is an
    // object. The loop below depends on that, since indexing by name throws on an element of
    // another type.
    const std::vector<Json> starts = z_starts(starting_z_position);
    const Json previous = info_dict;
    Json &layers = info_dict["Layers"];
    for (std::size_t i = 0; i < starts.size(); ++i)
        layers[i]["LayerStartPosZInUM"] = starts[i];
    save_or_restore(previous);
}

void ZipFileReader::update_start_and_z_pos(
    double group_pos, double print_pos, const Json &starting_z_position)
{
    // Does the work of the two other updates with a single save, so the archive gets both changes
    // or neither. Calling them in turn would write the archive twice, and a failure of the second
    // would leave only the first in place.
    position();
    requireFinite(group_pos, file_path, QStringLiteral("PositionInMM.GroupAxis"));
    requireFinite(print_pos, file_path, QStringLiteral("PositionInMM.PrintAxis"));
    const std::vector<Json> starts = z_starts(starting_z_position);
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
    ArchiveSaver::Result result
        = ArchiveSaver::save(file_path, JsonWriter::serialise(info_dict), m_progress, &directory);
    // The archive is a new file now: read it from there, and check the next
    // save against what this one wrote.
    directory = std::move(result.directory);
    auto fd = std::make_unique<Fd>();
    fd->fd = ::open(QFile::encodeName(file_path).constData(), O_RDONLY | O_CLOEXEC);
    zip_file = std::move(fd);
    // A notice may still be there from the recovery at opening or from an earlier save, so the new
    // warning is added on a line of its own and does not replace it.
    if (!result.warning.isEmpty())
        m_notice
            = m_notice.isEmpty() ? result.warning : m_notice + QLatin1Char('\n') + result.warning;
}

int ZipFileReader::last_layer_index() const
{
    const auto layers = info_dict.find("Layers");
    if (layers == info_dict.end())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info has no Layers"));
    if (!layers->is_array())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info: Layers is not an array"));
    const int n = static_cast<int>(layers->size());
    // For two or more layers this is the next-to-last one: 5 layers give 3, and 2 layers give 0.
    // An empty array gives -2, but compose_layer tests for an empty job before it looks at the
    // index.
    return n == 1 ? 0 : n - 2;
}

QImage ZipFileReader::compose_layer(int layer_index) const
{
    const auto layers = info_dict.find("Layers");
    if (layers == info_dict.end())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info has no Layers"));
    if (!layers->is_array())
        throw ArchiveError(file_path, QStringLiteral("pcbj.info: Layers is not an array"));
    if (layers->empty())
        throw ArchiveError(file_path,
            QStringLiteral("the job has no layers, so there is no image "
                           "to show"));
    if (layer_index < 0 || static_cast<std::size_t>(layer_index) >= layers->size())
        throw ArchiveError(file_path,
            QStringLiteral("the job has no %1")
                .arg(layerPath(static_cast<std::size_t>(layer_index))));
    const auto i = static_cast<std::size_t>(layer_index);
    const Json &layer = (*layers)[i];
    // The end() for a layer that is not an object is only a placeholder; the condition below tests
    // is_object first and never gets to use it.
    const auto separations = layer.is_object() ? layer.find("Separations") : layer.end();
    if (!layer.is_object() || separations == layer.end() || !separations->is_array()
        || separations->size() < 2)
        throw ArchiveError(file_path,
            QStringLiteral("pcbj.info: %1 does not have two separations").arg(layerPath(i)));
    // An empty path stands for a separation without an image, whether its File is "" or null. A
    // missing File member is an error instead.
    std::string paths[2];
    for (int k = 0; k < 2; ++k) {
        const Json &separation = (*separations)[static_cast<std::size_t>(k)];
        const auto file = separation.is_object() ? separation.find("File") : separation.end();
        if (!separation.is_object() || file == separation.end())
            throw ArchiveError(file_path,
                QStringLiteral("pcbj.info: %1.File is missing").arg(separationPath(i, k)));
        if (file->is_string())
            paths[k] = file->get<std::string>();
        else if (!file->is_null())
            throw ArchiveError(file_path,
                QStringLiteral("pcbj.info: %1.File is not a string").arg(separationPath(i, k)));
    }
    if (paths[0].empty() && paths[1].empty())
        throw ArchiveError(file_path,
            QStringLiteral("%1 has no separation image (both File members "
                           "are empty)")
                .arg(layerPath(i)));

    // Each separation on a thread of its own: read (pread needs no shared
    // position), then decoded straight into its set pixels.
    SeparationMask masks[2];
    // Errors are carried as text because an exception leaving the worker's function would end the
    // program through std::terminate. Each call of decode writes only the mask and the error of
    // its own index, so the two threads need no lock.
    QString errors[2];
    const auto decode = [&](int k) {
        try {
            const QByteArray bytes = read_entry(paths[k], imageLimit);
            masks[k]
                = SeparationMask::decode(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        } catch (const ArchiveError &error) {
            errors[k] = error.message();
        } catch (const std::bad_alloc &) {
            errors[k] = ArchiveError(file_path,
                QStringLiteral("the image \"%1\" of %2 is too large to decode")
                    .arg(QString::fromStdString(paths[k]), separationPath(i, k)))
                            .message();
        } catch (const std::length_error &error) {
            errors[k] = ArchiveError(file_path,
                QStringLiteral("the image \"%1\" of %2 is refused: %3")
                    .arg(QString::fromStdString(paths[k]), separationPath(i, k),
                        QString::fromStdString(error.what())))
                            .message();
        } catch (const std::exception &) {
            errors[k] = ArchiveError(file_path,
                QStringLiteral("the image \"%1\" of %2 cannot be decoded")
                    .arg(QString::fromStdString(paths[k]), separationPath(i, k)))
                            .message();
        }
    };
    // A second thread is started only when there are two images; this thread decodes the other
    // one. The join has to come before the masks and errors are read.
    if (!paths[0].empty() && !paths[1].empty()) {
        std::thread worker([&] { decode(1); });
        decode(0);
        worker.join();
    } else {
        decode(paths[0].empty() ? 1 : 0);
    }
    // When both fail, separation 0's error is the one reported. The stored messages begin with the
    // archive's path, which the new ArchiveError is given again, so the path and the two
    // characters after it are cut off: for a path of 5 characters the text from index 7 on is
    // kept. This depends on the format of ArchiveError::message().
    for (int k = 0; k < 2; ++k)
        if (!errors[k].isEmpty())
            throw ArchiveError(file_path, errors[k].mid(file_path.size() + 2));
    // The side without an image gets a mask with the other's width and height, so that compose
    // works on two masks of equal size. At least one path is not empty at this point, so there is
    // always a size to take.
    if (paths[0].empty())
        masks[0] = SeparationMask(masks[1].width(), masks[1].height());
    else if (paths[1].empty())
        masks[1] = SeparationMask(masks[0].width(), masks[0].height());
    QImage composite = LayerComposer::compose(masks[0], masks[1]);
    if (composite.isNull())
        throw ArchiveError(
            file_path, QStringLiteral("%1 is too large to compose").arg(layerPath(i)));
    return composite;
}

QPixmap ZipFileReader::store_composite(QImage composite)
{
    // The conversion is kept apart from compose_layer, which deals in QImage only, because QPixmap
    // belongs to the GUI thread. The returned copy shares its pixels with last_image until one of
    // them is changed.
    last_image = std::make_unique<QPixmap>(QPixmap::fromImage(std::move(composite)));
    return *last_image;
}

void ZipFileReader::combine_images(const QImage &image1, const QImage &image2)
{
    // Takes images that are already decoded and reads nothing from the archive. The result is left
    // in last_image, in place of the one before.
    last_image
        = std::make_unique<QPixmap>(QPixmap::fromImage(LayerComposer::compose(image1, image2)));
}

QPixmap ZipFileReader::read_first_image()
{
    // The layer is composed before anything is stored, so if that throws, last_image keeps the
    // picture it had.
    return store_composite(compose_layer(first_layer_index()));
}

QPixmap ZipFileReader::read_last_image()
{
    // Follows last_layer_index, so a job of 5 layers shows Layers[3].
    return store_composite(compose_layer(last_layer_index()));
}
