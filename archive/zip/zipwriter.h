#ifndef KORVATH_ZIPWRITER_H
#define KORVATH_ZIPWRITER_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Writes a new archive whose entries are all stored: for each entry its
// local header, then its bytes, then the central directory and the end
// records, with ZIP64 records where a size, an offset or the count needs
// them. The entries' sizes and CRCs are given before their bytes (a copy
// knows them from the old archive), so every header is written once, in
// order, and nothing is sought back to.
//
// Written here rather than through libzip: libzip pulls every byte of an
// entry through a callback into its own buffer and computes each entry's
// CRC itself on the writing thread, where a copy has the bytes in buffers
// already, or in the old archive's own pages, and checks the CRCs on other
// threads. The records are the ones libzip wrote for the same entries
// (version 6.3 made on Unix, permissions rw-r--r--, directories rwxr-xr-x),
// byte for byte.
//
// Every call returns 0 or the errno of what failed; after a failure the
// writer writes nothing more, and the file is removed unless finish()
// succeeded.
class ZipWriter
{
public:
    struct Entry
    {
        std::string name; // the bytes written
        bool utf8 = false; // the name is marked UTF-8 (general purpose bit 11)
        bool directory = false; // a directory entry (no bytes)
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
    };

    // modified: every entry's modification time, written in local time.
    // zip64Limit: sizes and offsets from this one on go into ZIP64 records
    // (the format's limit; tests lower it).
    ZipWriter(const std::string &path, mode_t mode, std::time_t modified,
        std::uint64_t zip64Limit = 0xFFFFFFFFu);
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    // Creates the file, which must not exist: O_EXCL | O_NOFOLLOW, so
    // nothing that appeared at the path is followed or reused.
    int create();
    // Writes the entry's local header; its bytes follow.
    int begin(const Entry &entry);
    // The next bytes of the entry begun.
    int write(const void *data, std::size_t size);
    // The next size bytes of the entry begun, copied from the file open on
    // fd at offset by the kernel (copy_file_range), without passing through
    // this process where the file system allows.
    int copyFrom(int fd, std::uint64_t offset, std::uint64_t size);
    // The central directory and the end records, then the permissions, a
    // sync of the file's data and the close.
    int finish();

    // Bytes written so far.
    std::uint64_t offset() const { return m_offset; }

private:
    struct Written
    {
        Entry entry;
        std::uint64_t localOffset = 0;
    };

    int fail(int code);
    // Hands the gathered bytes, then size bytes at data, to the file.
    int flush(const void *data = nullptr, std::size_t size = 0);
    // Starts the disk on what was written since the last call, once it is
    // enough to be worth it (or always, at the end).
    void startWriteback(bool all);
    // The fields both records of an entry have, from its flags to its
    // name's length; zip64: the sizes are in a ZIP64 field.
    void putSharedFields(const Entry &entry, bool zip64);
    void putLocalHeader(const Entry &entry);
    void putCentralRecord(const Written &written);

    std::string m_path;
    mode_t m_mode;
    std::uint16_t m_dosTime = 0;
    std::uint16_t m_dosDate = 0;
    std::uint64_t m_zip64Limit;
    int m_fd = -1;
    int m_error = 0;
    bool m_finished = false;
    std::uint64_t m_offset = 0; // file offset of the next byte, gathered ones included
    std::uint64_t m_synced = 0; // writeback started up to here
    std::uint64_t m_left = 0; // bytes of the entry begun still to come
    std::vector<unsigned char> m_gathered; // headers and small writes not yet handed over
    std::vector<Written> m_entries;
};

#endif
