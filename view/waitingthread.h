#ifndef KORVATH_WAITINGTHREAD_H
#define KORVATH_WAITINGTHREAD_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One thread kept for a kind of work: started at its first job, it waits for
// the next rather than being started again for each (a start costs the
// window 0.1-0.2 ms), and ends with the object, after the jobs given to it.
// Jobs run in turn, in the order given. Where no thread can be started (a
// process limit), a job runs on the caller's thread, at once.
class WaitingThread
{
public:
    using Job = std::function<void()>;

    WaitingThread() = default;
    ~WaitingThread();
    WaitingThread(const WaitingThread &) = delete;
    WaitingThread &operator=(const WaitingThread &) = delete;

    // A job must not throw: nothing is there to catch it.
    void post(Job job);
    // Returns when every job given so far is done.
    void wait();

private:
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    bool m_running = false; // a job taken from m_jobs
    bool m_ending = false;
    std::thread m_thread;
};

#endif
