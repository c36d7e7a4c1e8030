// The temporary a signal must remove before the run dies, and the holding of such signals, on POSIX systems, for os/ alone.
//
// Calling sequence: install_signal_cleanup once at start; then block_signals,
// install_handlers_once, arm_cleanup with the temporary's name and
// restore_signals; at the commit, block_signals, disarm_cleanup once the name
// is gone or in place, restore_signals. signal_pending asks, while signals are
// held, whether one that ends the run has come.
#ifndef KESTREL_OS_SIGNALS_POSIX_H
#define KESTREL_OS_SIGNALS_POSIX_H

#include <signal.h>

namespace kestrel {

void install_handlers_once();
void arm_cleanup(int directory_fd, const char* name);
void disarm_cleanup();
void block_signals(sigset_t& previous);
void restore_signals(const sigset_t& previous);
bool signal_pending();

}  // namespace kestrel

#endif
