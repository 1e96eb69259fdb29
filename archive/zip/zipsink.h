#ifndef KORVATH_ZIPSINK_H
#define KORVATH_ZIPSINK_H

#include <sys/types.h>

#include <memory>
#include <string>

struct zip_source;

// The write side of a new archive for libzip: a source that writes the file
// itself (created with O_EXCL | O_NOFOLLOW, so nothing that appeared at the
// path is followed or reused), buffers libzip's small writes and its seeks
// back to each local header, hands full buffers to the kernel on a second
// thread, and syncs the file before libzip reports the archive complete.
class ZipSink
{
public:
    ZipSink(const std::string &path, mode_t mode);
    ~ZipSink();
    ZipSink(const ZipSink &) = delete;
    ZipSink &operator=(const ZipSink &) = delete;

    // A new libzip source writing through this sink (null on failure); the
    // sink must outlive it.
    zip_source *createSource();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

#endif
