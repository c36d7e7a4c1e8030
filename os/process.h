// What a POSIX program's process sets up before it runs: standard descriptors it can trust, and its signals.
#ifndef KESTREL_OS_PROCESS_H
#define KESTREL_OS_PROCESS_H

namespace kestrel {

// A Windows process has neither a closed standard descriptor that a file
// could take over nor a signal for the file-size limit: its entry, wmain,
// calls neither.

/// A standard descriptor the caller left closed is taken by the null device,
/// so that no file opened later gets its number and is written as if it were
/// it. False when that cannot be done.
bool claim_standard_descriptors();

/// Past a file-size limit a write fails and is reported, with the temporary
/// file cleaned up, rather than killing the process midway.
void survive_file_size_limit();

}  // namespace kestrel

#endif
