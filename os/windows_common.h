// What the Windows parts of os/ share: the handle behind a C runtime descriptor, and POSIX's errno for a system error.
#ifndef KESTREL_OS_WINDOWS_COMMON_H
#define KESTREL_OS_WINDOWS_COMMON_H

#include <windows.h>

#include "os/descriptor.h"

namespace kestrel {

HANDLE handle_of(int fd);

/// A C runtime descriptor over the handle, which then owns it; -1 with errno
/// set, the handle closed, when there is none. An invalid handle stands for
/// the failed call that returned it: errno then tells its error.
int descriptor_of(HANDLE handle, int flags);

/// The errno a POSIX system would give for the same failure, as far as the messages tell them apart.
int error_number(DWORD error);

}  // namespace kestrel

#endif
