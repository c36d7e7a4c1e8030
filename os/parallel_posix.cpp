// The parts of a job on POSIX threads, each with a stack of the program's own.
#include "os/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>

#include "os/outside_signals_posix.h"

namespace kestrel {

namespace {

/// What a thread of its own runs: one part of the job.
struct PartOnThread {
    void (*work)(void*);
    void* part;
};

// The threads' stacks are the program's own: a stack of the system's would be
// mapped while the threads already started take their first pages of a large
// input, and mapping waits for those (9 ms measured for the third thread).
alignas(4096) unsigned char part_stacks[most_parallel_parts - 1][256 * 1024];

void* run_part(void* argument)
{
    const auto* on_thread = static_cast<const PartOnThread*>(argument);
    on_thread->work(on_thread->part);
    return nullptr;
}

bool start_part(pthread_t& thread, int k, PartOnThread& on_thread)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    const bool started =
        pthread_attr_setstack(&attributes, part_stacks[k - 1], sizeof part_stacks[k - 1]) == 0 &&
        pthread_create(&thread, &attributes, run_part, &on_thread) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// The cores the process may run on: a taskset or a container's cpuset
// leaves fewer than the machine has online.
long usable_cores()
{
#if KESTREL_LINUX
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return CPU_COUNT(&allowed);
#endif
    return sysconf(_SC_NPROCESSORS_ONLN);
}

}  // namespace

int parallel_threads()
{
    static const long cores = usable_cores();
    return cores < 1 ? 1 : cores > most_parallel_parts ? most_parallel_parts : static_cast<int>(cores);
}

void run_parts(void (*work)(void*), void* const* parts, int count)
{
    pthread_t threads[most_parallel_parts];
    PartOnThread on_thread[most_parallel_parts];
    bool started[most_parallel_parts] = {};
    const sigset_t previous = block_outside_signals();
    for (int k = 1; k < count; ++k) {
        on_thread[k] = PartOnThread{work, parts[k]};
        started[k] = start_part(threads[k], k, on_thread[k]);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    for (int k = 0; k < count; ++k) {
        if (!started[k])
            work(parts[k]);
    }
    for (int k = 1; k < count; ++k) {
        if (started[k])
            pthread_join(threads[k], nullptr);
    }
}

}  // namespace kestrel
