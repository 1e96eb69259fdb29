#ifndef KORVATH_COMMANDPROGRESS_H
#define KORVATH_COMMANDPROGRESS_H

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

// What a command is doing, on standard error, for a step that takes longer
// than a second ("korvath: saving top.zorud ... 40 %"), at most a line a
// second; nothing for a quick step, nothing at all when quiet.
class CommandProgress
{
public:
    CommandProgress(bool quiet, std::FILE *stream = stderr);
    ~CommandProgress();
    CommandProgress(const CommandProgress &) = delete;
    CommandProgress &operator=(const CommandProgress &) = delete;

    // A new step; the last one ends.
    void step(const QString &label);
    // Where the step is (any thread).
    void progress(std::int64_t done, std::int64_t total);
    // The step ended.
    void done();

private:
    void watch();

    const bool m_quiet;
    std::FILE *m_stream;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_active = false;
    QString m_label;
    std::int64_t m_done = 0, m_total = 0;
    std::chrono::steady_clock::time_point m_started, m_said;
    std::thread m_thread;
};

#endif
