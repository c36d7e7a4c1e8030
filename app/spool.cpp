#include "os/source.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "os/sink.h"
#include "pdb/pdb_writer.h"
#include "text/line_cursor.h"

namespace {

constexpr std::size_t spool_chunk = 128 * 1024;
alignas(4096) unsigned char spool_buffer[spool_chunk];

#ifndef _WIN32
// A text stream goes straight from each read into memory of the process's
// own, so that it is in place once the writer is done and the output is
// written once from there. Past this bound, or an eighth of the machine's
// memory, the bytes go on into a private file.
constexpr std::uint64_t memory_bound = 1ull << 30;
// A pipe gives at most what it holds a read; other streams may give more.
constexpr std::size_t memory_read = 1 << 20;

/// Address space for a stream, taken up page by page as the bytes come.
struct MemorySpool {
    unsigned char* start = nullptr;
    std::size_t reserved = 0;
};

// A pipe of the default 64 KiB is drained by each read, and its reader then
// sleeps until the writer has written again: a wake-up every 64 KiB. With
// room for a mebibyte (what any process may ask) the writer runs ahead.
void widen_pipe(int fd)
{
#ifdef F_SETPIPE_SZ
    (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
    (void)fd;
#endif
}

MemorySpool reserve_memory()
{
    std::uint64_t bound = memory_bound;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0 && static_cast<std::uint64_t>(pages) * page_size / 8 < bound)
        bound = static_cast<std::uint64_t>(pages) * page_size / 8;
    MemorySpool memory;
    void* reserved = mmap(nullptr, static_cast<std::size_t>(bound), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED)
        return memory;
    // Large pages take a stream in a five-hundredth of the faults.
    madvise(reserved, static_cast<std::size_t>(bound), MADV_HUGEPAGE);
    memory.start = static_cast<unsigned char*>(reserved);
    memory.reserved = static_cast<std::size_t>(bound);
    return memory;
}

void release_memory(MemorySpool& memory)
{
    if (memory.start != nullptr)
        munmap(memory.start, memory.reserved);
    memory = MemorySpool{};
}

/// Gives the source the stream's bytes in memory, as if a file of that
/// length had been mapped; the address space beyond them goes back.
void hand_over(Source& source, MemorySpool& memory, std::uint64_t total)
{
    if (total == 0) {
        release_memory(memory);
    } else {
        const long page_size = sysconf(_SC_PAGESIZE);
        const std::size_t kept =
            (static_cast<std::size_t>(total) + page_size - 1) / page_size * page_size;
        if (kept < memory.reserved)
            munmap(memory.start + kept, memory.reserved - kept);
        source.mapping = memory.start;
    }
    source.sized = true;
    source.spooled = true;
    source.length = total;
}
#endif

}  // namespace

SpoolResult spool_source(Source& source, int directory_fd, const SpoolLimits& limits,
                         std::uint64_t& needed)
{
    needed = 0;
    int copy = -1;
#ifndef _WIN32
    MemorySpool memory;
    if (limits.in_memory) {
        memory = reserve_memory();
        if (S_ISFIFO(source.info.st_mode))
            widen_pipe(source.fd);
    }
#endif
    LineTally tally;
    SpoolResult result = SpoolResult::done;
    std::uint64_t total = 0;
    for (;;) {
        unsigned char* into = spool_buffer;
        std::size_t room = spool_chunk;
#ifndef _WIN32
        if (memory.start != nullptr && total == memory.reserved) {
            // Past the bound: what came so far goes into the file first.
            copy = open_private_file(directory_fd);
            const bool moved = copy >= 0 && append_to_private_file(copy, memory.start, memory.reserved);
            release_memory(memory);
            if (!moved) {
                needed = total;
                result = SpoolResult::no_space;
                break;
            }
        }
        if (memory.start != nullptr) {
            into = memory.start + total;
            room = memory.reserved - static_cast<std::size_t>(total);
            if (room > memory_read)
                room = memory_read;
        }
#endif
        if (into == spool_buffer && copy < 0) {
            copy = open_private_file(directory_fd);
            if (copy < 0) {
                result = SpoolResult::no_space;
                break;
            }
        }
        const ssize_t got = read_source(source, into, room);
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
#ifndef _WIN32
    if (memory.start != nullptr) {
        if (result == SpoolResult::done)
            hand_over(source, memory, total);
        else
            release_memory(memory);
        return result;
    }
#endif
    if (result != SpoolResult::done) {
        if (copy >= 0)
            close_private_file(copy);
        return result;
    }
    close_private_file(source.fd);
    source.fd = copy;
    source.sized = true;
    source.spooled = true;
    source.length = total;
    return SpoolResult::done;
}
