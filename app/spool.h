// Copying a stream into memory or a private file, so that it can be converted as a file of known length.
#ifndef KESTREL_APP_SPOOL_H
#define KESTREL_APP_SPOOL_H

#include <cstddef>
#include <cstdint>

#include "os/sink.h"
#include "os/source.h"

namespace kestrel {

enum class SpoolResult {
    done,
    unreadable,
    /// A 65536th line began.
    too_many_lines,
    /// Past what the 4-byte length in front of a binary record holds.
    too_large,
    /// The copy could not be written; needed holds the bytes it would have taken.
    no_space,
};

struct SpoolLimits {
    bool count_lines = false;
    bool length_field = false;
    /// Up to a bound the stream is kept in memory, the source's mapping, and not in a file.
    bool in_memory = false;
};

/// The caller's memory that the chunks of a stream pass through on their way into a file.
struct SpoolBuffer {
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
};

/// Copies a stream into a private file, beside the output where given and it
/// can, or else in the temporary directory, stopping as soon as a limit is
/// passed. The source then reads from the copy, as a sized file; a copy kept
/// in memory is its mapping.
SpoolResult spool_source(Source& source, const Sink* beside, const SpoolLimits& limits, const SpoolBuffer& buffer,
                         std::uint64_t& needed);

}  // namespace kestrel

#endif
