// Running the parts of one job on threads of their own, for the large text inputs that are worth it.
#ifndef KESTREL_OS_PARALLEL_H
#define KESTREL_OS_PARALLEL_H

#include <cstdint>

namespace kestrel {

/// The most parts that run at once, the calling thread's included.
constexpr int most_parallel_parts = 4;

/// Inputs shorter than this are not worth a thread.
constexpr std::uint64_t parallel_min_length = std::uint64_t{8} << 20;

/// Threads a job may use: one for each core the process may run on, up to most_parallel_parts; 1 on Windows.
int parallel_threads();

/// Runs work on each of count parts (at most most_parallel_parts): the first
/// on the calling thread, the others on threads of their own, which signals
/// from outside do not reach. A part whose thread cannot be started runs on
/// the calling thread. Returns when every part is done.
void run_parts(void (*work)(void* part), void* const* parts, int count);

}  // namespace kestrel

#endif
