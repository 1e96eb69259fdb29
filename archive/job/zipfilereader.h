#ifndef KORVATH_ZIPFILEREADER_H
#define KORVATH_ZIPFILEREADER_H

#include "archivesaver.h"
#include "jobrules.h"
#include "zipdirectory.h"

#include <QImage>
#include <QPixmap>
#include <QString>
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

// One open job archive: its info document "pcbj.info" held in memory, its
// layer images, and saving it back. Every failure throws ArchiveError, whose
// message names the archive and what is wrong; an operation that fails
// leaves the document in memory and the archive on disk as they were.
//
// Everything but the QPixmap operations may run outside the GUI thread, one
// thread at a time.
class ZipFileReader
{
public:
    using Json = nlohmann::ordered_json;

    // Opens the archive and loads its info document. Its saves, and the
    // settling of an interrupted one, meet the operating system through fs,
    // which outlives the reader.
    explicit ZipFileReader(const QString &file_path, FileSystem &fs = FileSystem::standard());
    ~ZipFileReader();
    ZipFileReader(const ZipFileReader &) = delete;
    ZipFileReader &operator=(const ZipFileReader &) = delete;

    // (GroupAxis, PrintAxis) in mm; an absent member reads as 0.0.
    std::pair<double, double> read_values() const;
    // Total height in µm: an integer while every thickness is one.
    Json get_height() const;

    void update_start_pos(double group_pos, double print_pos);
    void update_z_start_pos(const Json &starting_z_position);
    // Both changes, checked first and written with one save.
    void update_start_and_z_pos(
        double group_pos, double print_pos, const Json &starting_z_position);
    // Throws what update_start_pos / update_z_start_pos would throw before
    // saving, without changing anything.
    void check_start_pos() const;
    void check_layers() const;

    // Throws what save() would refuse before it writes anything (the
    // archive gone, replaced or changed, locked, write-protected, its folder
    // or disk), without writing.
    ArchiveSaver::Needs check_save() const;

    // What the file at the path holds now against what this reader knows
    // (the archive as opened or as last saved).
    // Interrupted: a save of this job stopped while copying over it in
    // place; the complete new archive beside it restores it at the next
    // open or save.
    enum class DiskState { AsKnown, Missing, Changed, Interrupted };
    DiskState disk_state() const;

    void save();
    void close();

    // Layer composites (QPixmap, GUI thread): layer 0, and layer n - 2 (the
    // only layer when there is one).
    QPixmap read_first_image();
    QPixmap read_last_image();
    void combine_images(const QImage &image1, const QImage &image2);

    // The same composites as images, for any thread; store_composite() then
    // makes last_image of one in the GUI thread.
    QImage compose_layer(int layer_index) const;
    int first_layer_index() const { return 0; }
    int last_layer_index() const;
    QPixmap store_composite(QImage composite);

    const QString &get_file_path() const { return file_path; }
    const Json &get_info_dict() const { return info_dict; }
    // The archive's entries as its central directory lists them.
    const std::vector<ZipEntry> &entries() const { return directory.entries(); }
    // A null pixmap until the first composition.
    QPixmap get_last_image() const { return last_image ? *last_image : QPixmap(); }
    // Lets go of the last composite's pixmap (GUI thread), so that the rest
    // of the reader may be let go of on any thread.
    void forget_image() { last_image.reset(); }

    // Called while a save writes, with bytes written of the total.
    void set_progress(ArchiveSaver::Progress progress) { m_progress = std::move(progress); }

    // What the operator should know although nothing failed: the archive was
    // restored from an interrupted save when it was opened, or the last save
    // may not be durable yet. Empty when there is nothing; cleared by taking.
    QString take_notice() { return std::exchange(m_notice, QString()); }

private:
    struct Fd
    {
        int fd = -1;
        ~Fd();
    };

    void open_archive();
    // Opens the archive and reads and checks its document.
    void read_document();
    QByteArray read_entry(const std::string &name, qint64 limit) const;
    // read_entry in two steps: the checks, the memory and the raw bytes
    // read; then decompressed and its CRC checked. So that a caller can
    // have the memory before it starts other work, and decompress on
    // threads.
    struct FetchedEntry
    {
        const ZipEntry *entry = nullptr;
        QByteArray data;
        std::unique_ptr<char[]> raw; // compressed entries
    };
    FetchedEntry fetch_entry(const std::string &name, qint64 limit) const;
    QByteArray finish_entry(FetchedEntry &&fetched) const;
    // The first bytes of a fetched entry's content, enough for an image's
    // header, unchecked; empty where they cannot be had without inflating
    // it whole.
    static QByteArray image_header(const FetchedEntry &fetched);
    // The job's rules over the document in memory.
    JobRules rules() const { return JobRules(info_dict, file_path); }
    void save_or_restore(const Json &previous);

    QString file_path;
    // The archive, open for reading, and its entries.
    std::unique_ptr<Fd> zip_file;
    ZipDirectory directory;
    QString m_notice;
    FileSystem *m_fs;
    Json info_dict;
    // Made only in the GUI thread; a reader itself may be made in any.
    std::unique_ptr<QPixmap> last_image;
    ArchiveSaver::Progress m_progress;
};

#endif
