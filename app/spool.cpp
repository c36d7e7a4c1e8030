#include "app/spool.h"

#include "os/memory.h"
#include "pdb/pdb_writer.h"
#include "text/line_cursor.h"

namespace {

constexpr std::size_t spool_chunk = 128 * 1024;
alignas(4096) unsigned char spool_buffer[spool_chunk];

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

}  // namespace

SpoolResult spool_source(Source& source, const Sink* beside, const SpoolLimits& limits,
                         std::uint64_t& needed)
{
    needed = 0;
    int copy = -1;
    unsigned char* memory = nullptr;
    std::size_t reserved = 0;
    MemoryAhead* ahead = nullptr;
    if (limits.in_memory) {
        reserved = memory_for_a_stream();
        // On a virtual machine after large files came and went, 250 MiB
        // through a pipe took a seventh less time on small pages than on large.
        memory = reserve_memory(reserved, false);
        widen_source_pipe(source);
        // A first touch of each small page in the reads cost most of the
        // time over cat | cat; a thread takes the pages up ahead of them.
        ahead = take_memory_ahead(memory, reserved);
    }
    LineTally tally;
    SpoolResult result = SpoolResult::done;
    std::uint64_t total = 0;
    for (;;) {
        unsigned char* into = spool_buffer;
        std::size_t room = spool_chunk;
        if (memory != nullptr && total == reserved) {
            // Past the bound: what came so far goes into the file first.
            stop_memory_ahead(ahead);
            ahead = nullptr;
            copy = open_private_file(beside);
            const bool moved = copy >= 0 && append_to_private_file(copy, memory, reserved);
            release_memory(memory, reserved);
            memory = nullptr;
            if (!moved) {
                needed = total;
                result = SpoolResult::no_space;
                break;
            }
        }
        if (memory != nullptr) {
            into = memory + total;
            room = reserved - static_cast<std::size_t>(total);
            if (room > memory_read)
                room = memory_read;
        }
        if (into == spool_buffer && copy < 0) {
            copy = open_private_file(beside);
            if (copy < 0) {
                result = SpoolResult::no_space;
                break;
            }
        }
        const std::ptrdiff_t got = read_source(source, into, room);
        if (got < 0) {
            result = SpoolResult::unreadable;
            break;
        }
        if (got == 0)
            break;
        std::size_t keep = static_cast<std::size_t>(got);
        if (limits.count_lines) {
            keep = tally_lines(tally, into, keep, max_record_count);
            if (keep < static_cast<std::size_t>(got)) {
                result = SpoolResult::too_many_lines;
                break;
            }
        }
        total += keep;
        if (into != spool_buffer)
            memory_filled(ahead, static_cast<std::size_t>(total));
        if (limits.length_field && total > max_field_value) {
            result = SpoolResult::too_large;
            break;
        }
        if (into == spool_buffer && !append_to_private_file(copy, spool_buffer, keep)) {
            needed = total;
            result = SpoolResult::no_space;
            break;
        }
    }
    stop_memory_ahead(ahead);
    if (memory != nullptr) {
        if (result == SpoolResult::done)
            source_read_from_memory(source, memory, reserved, total);
        else
            release_memory(memory, reserved);
        return result;
    }
    if (result != SpoolResult::done) {
        if (copy >= 0)
            close_private_file(copy);
        return result;
    }
    source_read_from_copy(source, copy, total);
    return SpoolResult::done;
}
