#include "zipdirectory.h"

#include "archiveerror.h"
#include "cp437.h"
#include "entrydecoder.h"
#include "filerange.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::uint16_t u16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
        | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t u64(const unsigned char *p)
{
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Reads exactly size bytes at offset; false with *error the errno, or 0 at
// the end of the file.
bool readAt(int fd, std::uint64_t offset, void *buffer, std::size_t size, int *error)
{
    const int code = FileRange::readAt(fd, offset, buffer, size);
    *error = code == FileRange::endOfFile ? 0 : code;
    return code == 0;
}

const unsigned char endSignature[] = { 'P', 'K', 5, 6 };

// The name as a reader decodes it: UTF-8 when marked so or when its bytes
// are valid UTF-8, else code page 437.
std::string decodedName(const std::string &raw, bool utf8)
{
    if (utf8 || std::all_of(raw.begin(), raw.end(), [](char c) { return c >= 0 && c < 0x7F; }))
        return raw;
    const QByteArray bytes = QByteArray::fromStdString(raw);
    QString text = QString::fromUtf8(bytes);
    if (!text.contains(QChar::ReplacementCharacter)
        || raw.find("\xEF\xBF\xBD") != std::string::npos)
        return raw;
    text.clear();
    for (const char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        text += u < 0x80 ? QChar(u) : QChar(Cp437::high[u - 0x80]);
    }
    return text.toStdString();
}

// Each entry's header and data lie between its own offset and the next
// entry's, and before the list. Entries that share data (a "ZIP bomb" of
// many names for one deflated stream) would make a save write far more than
// the archive holds, and the content they overlap belongs to no one entry.
// Empty when they do not.
QString overlapProblem(const std::vector<ZipEntry> &entries, std::uint64_t directoryOffset)
{
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto before = [&](std::size_t a, std::size_t b) {
        return entries[a].localOffset < entries[b].localOffset;
    };
    if (!std::is_sorted(order.begin(), order.end(), before))
        std::sort(order.begin(), order.end(), before);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const ZipEntry &entry = entries[order[k]];
        const bool last = k + 1 == order.size();
        const std::uint64_t limit = last ? directoryOffset : entries[order[k + 1]].localOffset;
        // The smallest room the entry takes: its fixed header, its name and
        // its data (the extra fields may differ from the list's).
        const std::uint64_t header = 30 + entry.name.size();
        if (limit < entry.localOffset + header
            || entry.compressedSize > limit - entry.localOffset - header) {
            if (last)
                return QStringLiteral("entry \"%1\" runs into its list of entries")
                    .arg(ZipDirectory::displayName(entry));
            return QStringLiteral("entries \"%1\" and \"%2\" overlap (they share "
                                  "data, as in a \"ZIP bomb\")")
                .arg(ZipDirectory::displayName(entry),
                    ZipDirectory::displayName(entries[order[k + 1]]));
        }
    }
    return QString();
}

} // namespace

QString ZipDirectory::displayName(const ZipEntry &entry)
{
    return QString::fromStdString(entry.text);
}

ZipDirectory ZipDirectory::read(int fd, const QString &path)
{
    const auto damaged = [&](const QString &what) {
        return ArchiveError(path, QStringLiteral("is damaged: %1").arg(what));
    };
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw ArchiveError(path,
            QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    ZipDirectory directory;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize == 0)
        throw ArchiveError(path, QStringLiteral("is empty: it is not a job archive"));

    // The end record lies in the last 22 bytes, or before a comment of up to
    // 65535 bytes.
    const std::size_t tail
        = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, 22 + 65535));
    std::vector<unsigned char> buffer(tail);
    int error = 0;
    if (!readAt(fd, fileSize - tail, buffer.data(), tail, &error))
        throw ArchiveError(path,
            QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
    // The end record is the one whose comment ends where the file does: a
    // comment may hold the bytes of a signature, or a whole other ZIP's
    // records, whose own end record then ends there too. Of those, the one
    // whose directory ends where it begins is the archive's (the records of
    // a ZIP within a comment count from that ZIP's start, not the file's);
    // failing that the last to end there, failing that the last signature
    // (bytes after the archive, as some tools leave).
    std::ptrdiff_t at = -1, endsThere = -1;
    const std::uint64_t tailStart = fileSize - tail;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(tail) - 22; i >= 0; --i)
        if (std::memcmp(buffer.data() + i, endSignature, 4) == 0) {
            if (at < 0)
                at = i;
            const unsigned char *candidate = buffer.data() + i;
            if (static_cast<std::size_t>(i) + 22 + u16(candidate + 20) != tail)
                continue;
            if (endsThere < 0)
                endsThere = i;
            const std::uint64_t cdSize = u32(candidate + 12), cdOffset = u32(candidate + 16);
            const bool zip64
                = cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF || u16(candidate + 10) == 0xFFFF;
            if (zip64 || cdOffset + cdSize == tailStart + static_cast<std::uint64_t>(i)) {
                endsThere = i;
                break;
            }
        }
    if (endsThere >= 0)
        at = endsThere;
    if (at < 0) {
        unsigned char head[4] = {};
        const bool zipStart = readAt(fd, 0, head, 4, &error) && head[0] == 'P' && head[1] == 'K'
            && head[2] == 3 && head[3] == 4;
        if (zipStart)
            throw ArchiveError(path,
                QStringLiteral("is damaged or incomplete: the end of the ZIP archive, which lists "
                               "its entries, is missing (was the file cut short while copying?)"));
        throw ArchiveError(path, QStringLiteral("is not a job archive (not a ZIP file)"));
    }
    const unsigned char *end = buffer.data() + at;
    const std::uint64_t endOffset = fileSize - tail + static_cast<std::uint64_t>(at);
    std::uint64_t count = u16(end + 10);
    std::uint64_t size = u32(end + 12);
    std::uint64_t offset = u32(end + 16);
    const auto split = [&] {
        return ArchiveError(
            path, QStringLiteral("is split over several files, which the tool cannot read"));
    };
    // All ones defer to the ZIP64 record, disk numbers as well.
    const bool deferred = u16(end + 4) == 0xFFFF || u16(end + 6) == 0xFFFF;
    if (!deferred && (u16(end + 4) != 0 || u16(end + 6) != 0))
        throw split();
    bool zip64 = false;
    if (deferred || count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
        zip64 = true;
        // ZIP64: the locator stands just before the end record.
        unsigned char locator[20];
        if (endOffset < 20 || !readAt(fd, endOffset - 20, locator, 20, &error)
            || u32(locator) != 0x07064b50)
            throw damaged(QStringLiteral("its ZIP64 end record is missing"));
        const std::uint64_t record = u64(locator + 8);
        unsigned char zip64[56];
        if (record + 56 > endOffset || !readAt(fd, record, zip64, 56, &error)
            || u32(zip64) != 0x06064b50)
            throw damaged(QStringLiteral("its ZIP64 end record is missing"));
        if (u32(zip64 + 16) != 0 || u32(zip64 + 20) != 0)
            throw split();
        count = u64(zip64 + 32);
        size = u64(zip64 + 40);
        offset = u64(zip64 + 48);
    }
    // The directory ends where the end record begins; when it lies further
    // back by a fixed amount, something stands before the archive.
    if (!zip64 && offset + size < endOffset && size <= endOffset) {
        unsigned char first[4] = {};
        if (size >= 46 && readAt(fd, endOffset - size, first, 4, &error)
            && u32(first) == 0x02014b50)
            throw ArchiveError(path,
                QStringLiteral("is a ZIP archive behind %1 bytes of something else (a "
                               "self-extracting program?), which the tool does not read as a job")
                    .arg(endOffset - size - offset));
    }
    if (offset > endOffset || size > endOffset - offset)
        throw ArchiveError(path,
            QStringLiteral("is damaged or incomplete: its list of entries lies beyond the end of "
                           "the file"));
    // Every central record takes at least 46 bytes.
    if (count > size / 46 + 1)
        throw damaged(QStringLiteral("it claims %1 entries, more than its list holds").arg(count));
    directory.m_directoryOffset = offset;

    std::vector<unsigned char> central(static_cast<std::size_t>(size));
    if (size > 0 && !readAt(fd, offset, central.data(), central.size(), &error))
        throw damaged(QStringLiteral("its list of entries cannot be read"));
    directory.m_entries.reserve(static_cast<std::size_t>(count));
    directory.m_index.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto bad = [&](const QString &what) {
            return damaged(QStringLiteral("entry %1 of its list %2").arg(i + 1).arg(what));
        };
        if (pos + 46 > central.size() || u32(central.data() + pos) != 0x02014b50)
            throw bad(QStringLiteral("is not where the list says (the list does not match the "
                                     "entries)"));
        const unsigned char *r = central.data() + pos;
        ZipEntry entry;
        entry.centralOffset = offset + pos;
        entry.versionMadeBy = u16(r + 4);
        entry.flags = u16(r + 8);
        entry.method = u16(r + 10);
        entry.crc = u32(r + 16);
        entry.compressedSize = u32(r + 20);
        entry.size = u32(r + 24);
        const std::size_t nameLength = u16(r + 28);
        const std::size_t extraLength = u16(r + 30);
        const std::size_t commentLength = u16(r + 32);
        entry.externalAttributes = u32(r + 38);
        entry.localOffset = u32(r + 42);
        if (pos + 46 + nameLength + extraLength + commentLength > central.size())
            throw bad(QStringLiteral("runs past the end of the list"));
        entry.name.assign(reinterpret_cast<const char *>(r + 46), nameLength);
        // A name with a NUL byte cannot be written back as it is.
        if (entry.name.find('\0') != std::string::npos)
            throw ArchiveError(path,
                QStringLiteral("holds an entry whose name contains a NUL byte (\"%1\"), which "
                               "the tool cannot keep when it saves")
                    .arg(QString::fromUtf8(
                        entry.name.data(), static_cast<int>(entry.name.find('\0')))));
        // ZIP64 values, in this order, for the fields that hold all ones.
        const unsigned char *extra = r + 46 + nameLength;
        std::string unicodePath;
        for (std::size_t e = 0; e + 4 <= extraLength;) {
            const std::uint16_t id = u16(extra + e);
            const std::size_t length = u16(extra + e + 2);
            if (e + 4 + length > extraLength)
                break;
            if (id == 0x0001) {
                const unsigned char *v = extra + e + 4;
                std::size_t left = length;
                const auto take = [&](std::uint64_t *field) {
                    if (*field != 0xFFFFFFFF)
                        return;
                    if (left < 8)
                        throw bad(QStringLiteral("has a damaged ZIP64 field"));
                    *field = u64(v);
                    v += 8;
                    left -= 8;
                };
                take(&entry.size);
                take(&entry.compressedSize);
                take(&entry.localOffset);
            } else if (id == 0x7075 && length >= 5 && extra[e + 4] == 1) {
                // Info-ZIP's Unicode path, valid while the CRC of the name
                // it stands for matches.
                if (u32(extra + e + 5) == EntryDecoder::crc32(entry.name.data(), entry.name.size()))
                    unicodePath.assign(reinterpret_cast<const char *>(extra + e + 9), length - 5);
            }
            e += 4 + length;
        }
        if (entry.localOffset >= offset)
            throw bad(QStringLiteral("points beyond the entries' data"));
        if (unicodePath.empty())
            entry.text = decodedName(entry.name, entry.utf8());
        else {
            entry.text = std::move(unicodePath);
            entry.unicodePath = true;
        }
        pos += 46 + nameLength + extraLength + commentLength;
        // Two entries of one name, in bytes or as readers decode them. A
        // name that reads as its bytes (all ASCII ones) clashes with another's
        // bytes or with another's decoded text; only the others are indexed
        // by their text as well.
        const std::size_t index = directory.m_entries.size();
        bool again = !directory.m_index.emplace(entry.name, index).second;
        if (entry.text == entry.name)
            again = again || directory.m_textIndex.count(entry.text) > 0;
        else
            again = again || directory.m_index.count(entry.text) > 0
                || !directory.m_textIndex.emplace(entry.text, index).second;
        if (again && !directory.m_duplicate)
            directory.m_duplicate = index + 1;
        directory.m_entries.push_back(std::move(entry));
    }
    // More central records than the end record counts: a save would drop the
    // uncounted ones.
    if (pos + 4 <= central.size() && u32(central.data() + pos) == 0x02014b50)
        throw damaged(
            QStringLiteral("its end record counts %1 entries, but its list holds more").arg(count));
    const QString overlap = overlapProblem(directory.m_entries, directory.m_directoryOffset);
    if (!overlap.isEmpty())
        throw damaged(overlap);
    return directory;
}

const ZipEntry *ZipDirectory::find(const std::string &name) const
{
    auto it = m_index.find(name);
    if (it == m_index.end()) {
        it = m_textIndex.find(name);
        if (it == m_textIndex.end())
            return nullptr;
    }
    return &m_entries[it->second];
}

std::uint64_t ZipDirectory::dataOffset(int fd, const ZipEntry &entry, const QString &path) const
{
    const auto damaged = [&](const QString &what) {
        return ArchiveError(
            path, QStringLiteral("is damaged: entry \"%1\" %2").arg(displayName(entry), what));
    };
    // The header and the name the list gives, in one read: a save reads
    // every entry's. Where that read falls short, the header alone says
    // what is wrong.
    std::string local(30 + entry.name.size(), '\0');
    auto *const header = reinterpret_cast<unsigned char *>(local.data());
    int error = 0;
    const bool whole = readAt(fd, entry.localOffset, header, local.size(), &error);
    if (!whole && !readAt(fd, entry.localOffset, header, 30, &error))
        throw error ? ArchiveError(path,
            QStringLiteral("cannot be read: %1 (reading entry \"%2\"; the disk or the "
                           "network failed, the archive may be sound)")
                .arg(QString::fromLocal8Bit(std::strerror(error)), displayName(entry)))
                    : damaged(QStringLiteral("cannot be read"));
    if (u32(header) != 0x04034b50)
        throw damaged(QStringLiteral("has a damaged header (its signature is wrong)"));
    const std::size_t nameLength = u16(header + 26);
    const std::size_t extraLength = u16(header + 28);
    if (u16(header + 8) != entry.method)
        throw damaged(QStringLiteral("has a header whose compression method differs from the "
                                     "archive's list"));
    if (!whole || nameLength != entry.name.size()
        || local.compare(30, std::string::npos, entry.name) != 0)
        throw damaged(QStringLiteral("has a header whose name differs from the archive's list"));
    if (!(u16(header + 6) & 0x8)) {
        // Without a data descriptor the header carries CRC and sizes itself
        // (all ones where ZIP64 holds them).
        const std::uint32_t crc = u32(header + 14);
        const std::uint32_t compressed = u32(header + 18);
        const std::uint32_t size = u32(header + 22);
        if (crc != entry.crc || (compressed != 0xFFFFFFFF && compressed != entry.compressedSize)
            || (size != 0xFFFFFFFF && size != entry.size))
            throw damaged(QStringLiteral("has a header whose CRC or sizes differ from the "
                                         "archive's list"));
    }
    const std::uint64_t data = entry.localOffset + 30 + nameLength + extraLength;
    if (data > m_directoryOffset || entry.compressedSize > m_directoryOffset - data)
        throw ArchiveError(path,
            QStringLiteral("is damaged or incomplete: entry \"%1\" claims %2 bytes of data, more "
                           "than the archive holds")
                .arg(displayName(entry))
                .arg(entry.compressedSize));
    return data;
}

bool ZipDirectory::sameEntries(const ZipDirectory &other) const
{
    if (m_entries.size() != other.m_entries.size())
        return false;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const ZipEntry &a = m_entries[i];
        const ZipEntry &b = other.m_entries[i];
        if (a.name != b.name || a.size != b.size || a.compressedSize != b.compressedSize
            || a.crc != b.crc || a.method != b.method)
            return false;
    }
    return true;
}
