#ifndef KORVATH_PARALLELROWS_H
#define KORVATH_PARALLELROWS_H

#include <functional>

// Work over the rows of an image split among threads.
namespace ParallelRows {

// Runs work(firstRow, endRow) over [0, rows) on up to all cores; below a few
// hundred rows on the calling thread alone.
void run(int rows, const std::function<void(int, int)> &work);

} // namespace ParallelRows

#endif
