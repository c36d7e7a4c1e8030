// Keeps signals from outside away from a thread being started, on POSIX.
#pragma once

#include <csignal>
#include <initializer_list>

#include <pthread.h>

namespace kestrel {

/// Blocks every asynchronous signal in the calling thread, so that a thread
/// it starts inherits the mask, and gives back the mask to restore after.
/// A fault a thread causes (SIGBUS, SIGSEGV, SIGILL, SIGFPE) must still reach
/// it, or the kernel ends the process; signals from outside stay with the
/// calling thread, whose handlers expect them.
inline sigset_t block_outside_signals()
{
    sigset_t asynchronous;
    sigset_t previous;
    sigfillset(&asynchronous);
    for (const int synchronous : {SIGBUS, SIGSEGV, SIGILL, SIGFPE})
        sigdelset(&asynchronous, synchronous);
    pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);
    return previous;
}

}  // namespace kestrel
