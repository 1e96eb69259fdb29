/*
 * A background thread wakes about every 100 ms and prints the current step once it has run for a
 * second. Callers of step(), progress() and done() just store state under m_mutex, so they never
 * wait for a timer. When quiet no thread starts, hence the joinable() test in the destructor.
 */
#include "commandprogress.h"

using Clock = std::chrono::steady_clock;

CommandProgress::CommandProgress(bool quiet, std::FILE *stream)
    : m_quiet(quiet)
    , m_stream(stream)
{
    if (!m_quiet)
        m_thread = std::thread([this] { watch(); });
}

CommandProgress::~CommandProgress()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CommandProgress::step(const QString &label)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = true;
    m_label = label;
    m_done = m_total = 0;
    // Equal times mean nothing was said yet, which watch() tests to let the first line out after
    // one second.
    m_started = m_said = Clock::now();
}

void CommandProgress::progress(std::int64_t done, std::int64_t total)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = done;
    m_total = total;
}

void CommandProgress::done()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = false;
}

void CommandProgress::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, std::chrono::milliseconds(100));
        if (m_stop || !m_active)
            continue;
        const Clock::time_point now = Clock::now();
        // The first line after a second, then one a second.
        if (now - m_started < std::chrono::seconds(1)
            || (m_said != m_started && now - m_said < std::chrono::seconds(1)))
            continue;
        m_said = now;
        // A total of 0 means it is unknown: no percentage, and no division by zero. 30 of 120
        // gives 25 %.
        const QByteArray line = m_total > 0
            ? QStringLiteral("korvath: %1 %2 %\n")
                  .arg(m_label)
                  .arg(100 * m_done / m_total)
                  .toLocal8Bit()
            : QStringLiteral("korvath: %1\n").arg(m_label).toLocal8Bit();
        std::fputs(line.constData(), m_stream);
        std::fflush(m_stream);
    }
}
