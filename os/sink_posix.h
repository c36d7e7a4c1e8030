// The output sink on POSIX systems as os/ itself sees it: descriptors, the walked path, the temporary's name.
#ifndef KESTREL_OS_SINK_POSIX_H
#define KESTREL_OS_SINK_POSIX_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os/heal_notice.h"
#include "os/path_walk.h"
#include "os/sink_platform.h"

namespace kestrel {

struct Sink {
    SinkKind kind = SinkKind::create;
    ResolvedPath path;
    /// Where the database bytes go: a temporary file, or the device or descriptor itself.
    int fd = -1;
    /// The file replaced or rewritten; -1 when there is none.
    int target_fd = -1;
    struct stat target {};
    /// The temporary file's name in the output's directory; empty while it has none.
    char temporary_name[32] = {};
    /// The temporary was made without a name, to be linked into place at the end.
    bool unnamed = false;
    /// Bytes can be written again at an offset, as a streamed record's length must be.
    bool seekable = false;
    /// A file written through is emptied before the first byte goes in, as >
    /// would have emptied it, but only once the input has been read aside.
    bool empty_first = false;
    /// Bytes written so far.
    std::uint64_t length = 0;
    /// errno of the first write that failed; EFAULT means the input's pages vanished.
    int error = 0;
    /// The output's directory as the user named it, for the places a private file is tried in.
    std::string directory_shown = ".";
    /// What the heal found of a rewrite of the target that did not finish.
    kestrel::HealNotice heal;
};

/// Where the last private file or backup was tried, in order, for places_tried.
// On the heap from its first use, and never freed: a vector at namespace
// scope would be built before main and destroyed after it.
struct PlacesTried {
    std::vector<std::string>* places = nullptr;
    void clear();
    void push_back(const std::string& place);
};
extern PlacesTried places_tried_by_os;

}  // namespace kestrel

#endif
