#include "app/spool.h"

#include "os/memory.h"
#include "os/private_file.h"
#include "pdb/pdb_writer.h"
#include "text/line_cursor.h"

namespace kestrel {

namespace {

// A text stream goes straight from each read into memory of the process's
// own, so that it is in place once the writer is done and the output is
// written once from there. Past this bound, or an eighth of the machine's
// memory, the bytes go on into a private file.
constexpr std::uint64_t memory_bound = std::uint64_t{1} << 30;
// A pipe gives at most what it holds a read; other streams may give more.
constexpr std::size_t memory_read = 1 << 20;

std::size_t memory_for_a_stream()
{
    const std::uint64_t eighth = physical_memory() / 8;
    const std::uint64_t bound = eighth > 0 && eighth < memory_bound ? eighth : memory_bound;
    return static_cast<std::size_t>(bound / large_page_size * large_page_size);
}

/// The limits a stream is held to as it comes, and where it stands against them.
struct SpoolWatch {
    const SpoolLimits* limits = nullptr;
    LineTally tally;
    std::uint64_t total = 0;
    SpoolResult result = SpoolResult::done;
};

/// Counts the chunk against the limits; false, with the result set, once one is passed.
bool take_chunk(SpoolWatch& watch, const unsigned char* bytes, std::size_t count)
{
    std::size_t keep = count;
    if (watch.limits->count_lines) {
        keep = tally_lines(watch.tally, bytes, count, max_record_count);
        if (keep < count) {
            watch.result = SpoolResult::too_many_lines;
            return false;
        }
    }
    watch.total += keep;
    if (watch.limits->length_field && watch.total > max_field_value) {
        watch.result = SpoolResult::too_large;
        return false;
    }
    return true;
}

bool look_at_chunk(void* context, const unsigned char* bytes, std::size_t count)
{
    return take_chunk(*static_cast<SpoolWatch*>(context), bytes, count);
}

/// The stream read into memory of the process's own. False once it is
/// past what the memory holds, or the stream ends, or a limit is passed;
/// full tells the first apart.
bool read_into_memory(Source& source, unsigned char* memory, std::size_t reserved, MemoryAhead* ahead,
                      SpoolWatch& watch, bool& full)
{
    full = false;
    for (;;) {
        if (watch.total == reserved) {
            full = true;
            return true;
        }
        std::size_t room = reserved - static_cast<std::size_t>(watch.total);
        if (room > memory_read)
            room = memory_read;
        unsigned char* const into = memory + watch.total;
        const std::ptrdiff_t got = read_source(source, into, room);
        if (got < 0) {
            watch.result = SpoolResult::unreadable;
            return false;
        }
        if (got == 0)
            return true;
        if (!take_chunk(watch, into, static_cast<std::size_t>(got)))
            return false;
        memory_filled(ahead, static_cast<std::size_t>(watch.total));
    }
}

}  // namespace

SpoolResult spool_source(Source& source, const Sink* beside, const SpoolLimits& limits, const SpoolBuffer& buffer,
                         std::uint64_t& needed)
{
    needed = 0;
    SpoolWatch watch;
    watch.limits = &limits;
    PrivateFile* copy = nullptr;
    if (limits.in_memory) {
        const std::size_t reserved = memory_for_a_stream();
        // On a virtual machine after large files came and went, 250 MiB
        // through a pipe took a seventh less time on small pages than on large.
        unsigned char* memory = reserve_memory(reserved, false);
        widen_source_pipe(source);
        bool full = false;
        if (memory != nullptr) {
            // A first touch of each small page in the reads cost most of the
            // time over cat | cat; a thread takes the pages up ahead of them.
            MemoryAhead* ahead = prefault_memory_ahead(memory, reserved);
            const bool read = read_into_memory(source, memory, reserved, ahead, watch, full);
            stop_memory_ahead(ahead);
            if (read && !full) {
                source_read_from_memory(source, memory, reserved, watch.total);
                return SpoolResult::done;
            }
            if (!read) {
                release_memory(memory, reserved);
                return watch.result;
            }
        }
        // Past the bound: what came so far goes into the file first.
        copy = open_private_file(beside);
        const bool moved = copy != nullptr && (memory == nullptr || append_to_private_file(*copy, memory, reserved));
        if (memory != nullptr)
            release_memory(memory, reserved);
        if (!moved) {
            close_private_file(copy);
            needed = watch.total;
            return SpoolResult::no_space;
        }
    } else {
        copy = open_private_file(beside);
        if (copy == nullptr)
            return SpoolResult::no_space;
    }
    const StreamCopy copied =
        copy_stream_to_private_file(source, copy, beside, buffer.bytes, buffer.size, look_at_chunk, &watch);
    switch (copied.end) {
    case StreamCopyEnd::done:
        source_read_from_copy(source, copy, watch.total);
        return SpoolResult::done;
    case StreamCopyEnd::unreadable:
        return SpoolResult::unreadable;
    case StreamCopyEnd::stopped:
        return watch.result;
    case StreamCopyEnd::no_space:
        break;
    }
    needed = watch.total;
    return SpoolResult::no_space;
}

}  // namespace kestrel
