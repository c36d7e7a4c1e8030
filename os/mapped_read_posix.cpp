// The guard of a mapped read on POSIX systems: SIGBUS brings the reading thread back to where its read began.
#include "os/mapped_read.h"

#include <csetjmp>
#include <csignal>

#include "os/parallel.h"

namespace kestrel {

namespace {

/// Where a fault on this thread goes back to; null outside a guarded read.
thread_local sigjmp_buf* escape = nullptr;

void on_bus_error(int)
{
    if (escape != nullptr)
        siglongjmp(*escape, 1);
    // A fault outside a guarded read: the default action, once the faulting
    // touch is made again, ends the process as it would have.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
}

bool guarded(void (*read)(void*), void* context)
{
    sigjmp_buf here;
    sigjmp_buf* const outer = escape;
    if (sigsetjmp(here, 1) != 0) {
        escape = outer;
        return false;
    }
    escape = &here;
    read(context);
    escape = outer;
    return true;
}

/// The handler while a guarded read runs, and the handler and signal mask it took the place of.
struct Installed {
    struct sigaction previous {};
    sigset_t previous_mask;
};

void install(Installed& installed)
{
    struct sigaction action {};
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &installed.previous);
    // A blocked SIGBUS never reaches the handler: the kernel ends the process
    // instead. The sink blocks every signal while it puts a file in place.
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, &installed.previous_mask);
}

void uninstall(const Installed& installed)
{
    pthread_sigmask(SIG_SETMASK, &installed.previous_mask, nullptr);
    sigaction(SIGBUS, &installed.previous, nullptr);
}

/// One part of a job and whether it read to its end.
struct GuardedPart {
    void (*work)(void*) = nullptr;
    void* part = nullptr;
    bool whole = false;
};

void run_guarded(void* argument)
{
    auto* guarded_part = static_cast<GuardedPart*>(argument);
    guarded_part->whole = guarded(guarded_part->work, guarded_part->part);
}

}  // namespace

bool read_mapping(void (*read)(void* context), void* context)
{
    Installed installed;
    install(installed);
    const bool whole = guarded(read, context);
    uninstall(installed);
    return whole;
}

bool read_mapping_in_parts(void (*work)(void* part), void* const* parts, int count)
{
    Installed installed;
    install(installed);
    bool whole = true;
    // run_parts takes at most most_parallel_parts at a time.
    for (int first = 0; first < count; first += most_parallel_parts) {
        const int batch = count - first < most_parallel_parts ? count - first : most_parallel_parts;
        GuardedPart guarded_parts[most_parallel_parts];
        void* arguments[most_parallel_parts];
        for (int k = 0; k < batch; ++k) {
            guarded_parts[k].work = work;
            guarded_parts[k].part = parts[first + k];
            arguments[k] = &guarded_parts[k];
        }
        run_parts(run_guarded, arguments, batch);
        for (int k = 0; k < batch; ++k)
            whole = whole && guarded_parts[k].whole;
    }
    uninstall(installed);
    return whole;
}

}  // namespace kestrel
