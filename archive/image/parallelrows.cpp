#include "parallelrows.h"

#include "usablecores.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

void ParallelRows::run(int rows, const std::function<void(int, int)> &work)
{
    if (rows <= 0)
        return;
    const int cores = static_cast<int>(UsableCores::count());
    // Below a few hundred rows the threads cost more than they save.
    const int chunks = std::min(cores, std::max(1, rows / 256));
    if (chunks == 1) {
        work(0, rows);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(chunks - 1));
    const int step = (rows + chunks - 1) / chunks;
    // Where no further thread can be started (a process limit), the rows
    // left are done here.
    int begin = step;
    for (; begin < rows; begin += step) {
        try {
            threads.emplace_back(work, begin, std::min(rows, begin + step));
        } catch (const std::system_error &) {
            break;
        }
    }
    work(0, std::min(rows, step));
    if (begin < rows)
        work(begin, rows);
    for (auto &thread : threads)
        thread.join();
}
