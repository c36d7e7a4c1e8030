// The output sink on Windows as os/ itself sees it: a C runtime descriptor over a handle, and full UTF-16 names.
#ifndef KESTREL_OS_SINK_WINDOWS_H
#define KESTREL_OS_SINK_WINDOWS_H

#include <cstdint>
#include <string>

#include "os/heal_notice.h"
#include "os/sink_platform.h"

namespace kestrel {

struct Sink {
    SinkKind kind = SinkKind::create;
    /// Where the database bytes go: the temporary, or the device itself.
    int fd = -1;
    bool seekable = false;
    /// Bytes written so far.
    std::uint64_t length = 0;
    /// errno of the first write that failed.
    int error = 0;
    /// The output's full name.
    std::wstring name;
    /// Always empty: Windows takes no lock, and no run leaves a backup behind.
    kestrel::HealNotice heal;
};

}  // namespace kestrel

#endif
