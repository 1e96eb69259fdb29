#ifndef KORVATH_BENCHUTIL_H
#define KORVATH_BENCHUTIL_H

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Median wall time of runs of work, in ms.
inline double medianMs(int runs, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// As alternatingMedianMs below, but a times itself: it returns its own ms
// (work handed to another thread, timed there, without the hand-over).
inline std::pair<double, double> alternatingSelfTimedMedianMs(int runs,
    const std::function<double()> &a, const std::function<void()> &prepare,
    const std::function<void()> &b, int warmUps = 0)
{
    std::vector<double> timesA, timesB;
    for (int i = 0; i < warmUps; ++i) {
        prepare();
        a();
        prepare();
        b();
    }
    const bool samples = qEnvironmentVariableIsSet("KORVATH_BENCH_SAMPLES");
    for (int i = 0; i < runs; ++i) {
        prepare();
        timesA.push_back(a());
        prepare();
        QElapsedTimer timer;
        timer.start();
        b();
        timesB.push_back(timer.nsecsElapsed() / 1e6);
        if (samples)
            std::fprintf(stderr, "  turn %d: %.1f ms, %.1f ms\n", i + 1, timesA.back(), timesB.back());
    }
    std::sort(timesA.begin(), timesA.end());
    std::sort(timesB.begin(), timesB.end());
    return { timesA[timesA.size() / 2], timesB[timesB.size() / 2] };
}

// Medians of runs of a and b, taken in turns so that both see the same
// state of the machine (the disk's write-back above all), in ms.
// prepare runs untimed before each run of a and of b. The first warmUps
// turns are not counted: they measure the host backing memory the process
// touches for the first time, not the work.
inline std::pair<double, double> alternatingMedianMs(int runs, const std::function<void()> &a,
    const std::function<void()> &prepare, const std::function<void()> &b, int warmUps = 0)
{
    return alternatingSelfTimedMedianMs(
        runs,
        [&a] {
            QElapsedTimer timer;
            timer.start();
            a();
            return timer.nsecsElapsed() / 1e6;
        },
        prepare, b, warmUps);
}

// A figure against its floor, the line's end left to the caller.
inline void printAgainstFloor(const char *what, double ms, const char *floorName, double floorMs)
{
    std::printf("%-44s %9.1f ms | floor (%s) %9.1f ms | ratio %5.2f", what, ms, floorName, floorMs,
        ms / floorMs);
}

inline void report(
    const char *what, double ms, const char *floorName, double floorMs, double target)
{
    printAgainstFloor(what, ms, floorName, floorMs);
    std::printf(" (target <= %.2f) %s\n", target, ms / floorMs <= target ? "ok" : "MISSED");
}

// A figure set beside a floor that holds no target for it, and why not.
inline void reportReference(
    const char *what, double ms, const char *floorName, double floorMs, const char *why)
{
    printAgainstFloor(what, ms, floorName, floorMs);
    std::printf(" (no target: %s)\n", why);
}

// A memory figure of /proc/self/status, in KiB (Linux).
inline long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ':';
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// Peak resident memory since the last reset.
inline long peakKiB()
{
    return statusKiB("VmHWM");
}

inline long currentKiB()
{
    return statusKiB("VmRSS");
}

// Has the allocator merge the small blocks freed into this thread's arena,
// now. glibc keeps them aside unmerged until a large request from the
// arena's thread: a release of many small blocks (a reader's document and
// directory), untimed, would otherwise cost the next timed work on that
// thread, whichever side of a comparison that is.
inline void mergeFreedBlocks()
{
    // volatile: the compiler may not drop the pair.
    void *volatile block = std::malloc(4096);
    std::free(block);
}

inline void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The bench's jobs: a folder under the system's temporary folder, never the
// current one, removed when the bench ends, and by an interrupt (Ctrl+C, a
// kill) too: the handler removes the folder's files with system calls only,
// which a signal handler may make, then ends the bench as the signal would.
class BenchFolder
{
public:
    BenchFolder()
        : m_dir(QDir::tempPath() + QStringLiteral("/korvath-bench-XXXXXX"))
    {
        const QByteArray path = QFile::encodeName(m_dir.path());
        if (static_cast<std::size_t>(path.size()) < sizeof s_path) {
            std::memcpy(s_path, path.constData(), static_cast<std::size_t>(path.size()) + 1);
            for (const int signal : { SIGINT, SIGTERM, SIGHUP })
                std::signal(signal, removeAndEnd);
        }
    }
    ~BenchFolder()
    {
        for (const int signal : { SIGINT, SIGTERM, SIGHUP })
            std::signal(signal, SIG_DFL);
        s_path[0] = 0;
    }
    BenchFolder(const BenchFolder &) = delete;
    BenchFolder &operator=(const BenchFolder &) = delete;

    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QString path() const { return m_dir.path(); }

private:
    static void removeAndEnd(int signal)
    {
        const int dir = ::open(s_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            alignas(8) char buffer[4096];
            long n;
            while ((n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0)
                for (long at = 0; at < n;) {
                    const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                    const char *name = entry->d_name;
                    if (!(name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))))
                        ::unlinkat(dir, name, 0);
                    at += entry->d_reclen;
                }
            ::close(dir);
            ::rmdir(s_path);
        }
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }

    QTemporaryDir m_dir;
    static inline char s_path[4096] = {};
};

#endif
