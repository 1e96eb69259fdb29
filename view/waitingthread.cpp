/*
 * Runs posted jobs in turn on one thread: post() queues a job and wakes serve(), while one mutex
 * guards the queue, both flags and the thread's start.
 */
#include "waitingthread.h"

#include <system_error>

WaitingThread::~WaitingThread()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void WaitingThread::post(Job job)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { serve(); });
            } catch (const std::system_error &) {
                // Released first, since a job that posts another would otherwise deadlock on the
                // mutex.
                lock.unlock();
                job();
                return;
            }
        }
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void WaitingThread::serve()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_ending || !m_jobs.empty(); });
        // Tests the queue, not m_ending, so jobs still queued at destruction run first.
        if (m_jobs.empty())
            return; // ending, and nothing left to do
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Set before unlocking, so wait() can't take an empty queue for finished work.
        m_running = true;
        lock.unlock();
        job();
        job = nullptr; // what it held goes on this thread too
        lock.lock();
        m_running = false;
        if (m_jobs.empty())
            m_idle.notify_all();
    }
}

void WaitingThread::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_jobs.empty() && !m_running; });
}
