// Removal of the temporary by a signal that ends the run, and the holding of such signals around a commit.
#include "os/signals_posix.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "os/sink.h"

namespace kestrel {

namespace {

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// What a signal handler must undo before the process dies: one process-wide record, as signals are.
struct CleanupRecord {
    volatile std::sig_atomic_t armed = 0;
    /// install_signal_cleanup was called; the handlers go in with the first name to remove.
    bool wanted = false;
    bool installed = false;
    int directory_fd = -1;
    /// Room for a temporary's name or a backup's.
    char name[128] = {};
};
CleanupRecord cleanup;

void on_fatal_signal(int signal_number)
{
    if (cleanup.armed)
        unlinkat(cleanup.directory_fd, cleanup.name, 0);
    // The handler was reset to the default on entry, so this ends the process
    // by the same signal once the handler returns.
    raise(signal_number);
}

/// The signals the caller kept blocked when the run began.
sigset_t blocked_at_start;

bool stops_by_default(int signal_number)
{
    switch (signal_number) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGKILL:
        return false;
    default:
        return true;
    }
}

/// A signal that ends the process unless handled, and that the caller neither
/// ignored nor kept blocked at the start: one that is pending is a request to
/// stop. An ignored signal stays ignored.
bool stops(int signal_number)
{
    if (!cleanup.wanted || !stops_by_default(signal_number) || sigismember(&blocked_at_start, signal_number) == 1)
        return false;
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN;
}

// Called with every signal blocked, so that a handler set over an ignored
// signal and taken back at once is never run: one call a signal, not two.
void install_handlers()
{
    for (int signal_number : cleanup_signals) {
        if (sigismember(&blocked_at_start, signal_number) == 1)
            continue;
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        for (int other : cleanup_signals)
            sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESETHAND;
        struct sigaction previous {};
        if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN)
            sigaction(signal_number, &previous, nullptr);
    }
}

// Called with the signals blocked, before a file gets a name that lives while
// signals are let through. Until then there is nothing for a handler to
// remove, and the default action ends the process just as the handler would:
// a run whose temporary is unnamed, and gets a name only under the blocked
// mask on its way into place, never installs them and saves their calls.
}  // namespace

void install_handlers_once()
{
    if (cleanup.wanted && !cleanup.installed) {
        install_handlers();
        cleanup.installed = true;
    }
}

void arm_cleanup(int directory_fd, const char* name)
{
    cleanup.armed = 0;
    cleanup.directory_fd = directory_fd;
    std::strncpy(cleanup.name, name, sizeof cleanup.name - 1);
    cleanup.name[sizeof cleanup.name - 1] = '\0';
    cleanup.armed = 1;
}

void disarm_cleanup()
{
    cleanup.armed = 0;
}

// Every signal that can be blocked waits: only SIGKILL, a crash or a power cut
// can come between the steps taken under this mask.
void block_signals(sigset_t& previous)
{
    sigset_t set;
    sigfillset(&set);
    sigprocmask(SIG_BLOCK, &set, &previous);
}

void restore_signals(const sigset_t& previous)
{
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

bool signal_pending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int signal_number = 1; signal_number < 65; ++signal_number) {
        // Dispositions are asked only of a signal that came, which is rare.
        if (sigismember(&pending, signal_number) == 1 && stops(signal_number))
            return true;
    }
    return false;
}

void install_signal_cleanup()
{
    sigprocmask(SIG_BLOCK, nullptr, &blocked_at_start);
    cleanup.wanted = true;
}

}  // namespace kestrel
