#ifndef KORVATH_USABLECORES_H
#define KORVATH_USABLECORES_H

// How many cores this process may run on: those of its affinity mask
// (taskset, a container's cpuset), not all the machine has; what every pool
// of worker threads is sized to.
namespace UsableCores {

// At least 1.
unsigned count();

} // namespace UsableCores

#endif
