#include "dump/unpack.h"

#include <sys/types.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "dump/format.h"
#include "os/files.h"
#include "os/platform.h"

UnpackOutput unpack_output;
unsigned char gather_buffer[gather_size];

namespace {

// Large enough that the system call costs nothing beside the copy, small
// enough that a reader of a pipe sees data early.
constexpr std::size_t write_chunk = 8 * 1024 * 1024;
constexpr std::size_t binary_length_size = 4;

/// Maps the pages of a piece of the mapping in one call: a fault per page
/// while write copies them costs a fifth of the time of the copy itself. A
/// kernel without it, or a piece outside any mapping, just faults as usual.
void populate(const unsigned char* bytes, std::size_t count)
{
#if KESTREL_LINUX && defined(MADV_POPULATE_READ)
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(bytes) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(bytes) + count;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
#else
    (void)bytes;
    (void)count;
#endif
}

bool write_all(const unsigned char* bytes, std::size_t count)
{
    while (count > 0 && unpack_output.error == 0) {
        const std::size_t piece = count < write_chunk ? count : write_chunk;
        if (bytes < gather_buffer || bytes >= gather_buffer + gather_size)
            populate(bytes, piece);
        const ssize_t done = dump_write(unpack_output.fd, bytes, piece);
        if (done <= 0) {
            unpack_output.error = done < 0 ? errno : EIO;
            break;
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
    return unpack_output.error == 0;
}

bool flush_gathered()
{
    const std::size_t used = unpack_output.used;
    unpack_output.used = 0;
    return write_all(gather_buffer, used);
}

void put_gathered(const unsigned char* bytes, std::size_t count)
{
    if (count >= gather_size / 4) {
        if (flush_gathered())
            write_all(bytes, count);
        return;
    }
    if (gather_size - unpack_output.used < count)
        flush_gathered();
    std::memcpy(gather_buffer + unpack_output.used, bytes, count);
    unpack_output.used += count;
}

std::uint32_t be32_at(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

/// Record bytes of the mapping, copied file to file in the kernel where it
/// can (as fast as cat), else written from the mapping.
void put_span(const unsigned char* bytes, std::size_t count)
{
    std::size_t copied = 0;
#if KESTREL_LINUX
    if (unpack_output.input_fd >= 0 && unpack_output.mapping != nullptr) {
        loff_t offset = bytes - unpack_output.mapping;
        while (copied < count) {
            const ssize_t done = copy_file_range(unpack_output.input_fd, &offset, unpack_output.fd,
                                                 nullptr, count - copied, 0);
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0 && copied == 0)
                break;
            if (done <= 0) {
                // The file ended early: it was cut short under the copy.
                unpack_output.error = done < 0 ? errno : EFAULT;
                return;
            }
            copied += static_cast<std::size_t>(done);
        }
    }
#endif
    write_all(bytes + copied, count - copied);
}

int refuse_unreadable(std::size_t index, const BlockSpan& span, std::FILE* err)
{
    std::fprintf(err, "kestrel-dump: record %zu cannot be read: %s.\n", index, fault_text(span.fault));
    return dump_status_problems;
}

/// The one record of a binary database, or the reason there is none.
int single_record(const DatabaseImage& db, BlockSpan& span, std::FILE* err)
{
    if (db.header.record_count != 1) {
        std::fprintf(err,
                     "kestrel-dump: the database holds %u records, not the one record of a binary "
                     "database.\n",
                     db.header.record_count);
        return dump_status_problems;
    }
    span = record_span(db, 0);
    if (span.fault != span_ok)
        return refuse_unreadable(0, span, err);
    return dump_status_ok;
}

int unpack_binary(const DatabaseImage& db, bool raw, std::FILE* err)
{
    BlockSpan span;
    const int status = single_record(db, span, err);
    if (status != dump_status_ok)
        return status;
    if (!raw) {
        if (span.length < binary_length_size) {
            std::fprintf(err,
                         "kestrel-dump: the record is %zu bytes, too short for the length in "
                         "front; --raw writes it whole.\n",
                         span.length);
            return dump_status_problems;
        }
        const std::uint32_t stated = be32_at(db.bytes + span.start);
        const std::size_t follows = span.length - binary_length_size;
        if (stated != follows) {
            std::fprintf(err,
                         "kestrel-dump: the length in front says %u bytes, but %zu follow it; "
                         "--raw writes the record whole.\n",
                         stated, follows);
            return dump_status_problems;
        }
        span.start += binary_length_size;
        span.length = follows;
    }
    put_span(db.bytes + span.start, span.length);
    return dump_status_ok;
}

int unpack_text(const DatabaseImage& db, std::FILE* err)
{
    // Every record is located before the first byte goes out.
    if (db.entries_present < db.header.record_count)
        return refuse_unreadable(db.entries_present, BlockSpan{0, 0, span_entry_missing}, err);
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        if (span.fault != span_ok)
            return refuse_unreadable(index, span, err);
    }
    static const unsigned char line_end = '\n';
    for (std::size_t index = 0; index < db.entries_present && unpack_output.error == 0; ++index) {
        const BlockSpan span = record_span(db, index);
        const unsigned char* start = db.bytes + span.start;
        const void* zero = std::memchr(start, 0, span.length);
        const std::size_t kept = zero == nullptr ? span.length
                                                 : static_cast<std::size_t>(
                                                       static_cast<const unsigned char*>(zero) - start);
        put_gathered(start, kept);
        put_gathered(&line_end, 1);
    }
    flush_gathered();
    return dump_status_ok;
}

int unpack_record(const DatabaseImage& db, std::size_t index, std::FILE* err)
{
    if (index >= db.header.record_count) {
        std::fprintf(err, "kestrel-dump: the database holds %u records; there is no record %zu.\n",
                     db.header.record_count, index);
        return dump_status_problems;
    }
    const BlockSpan span = record_span(db, index);
    if (span.fault != span_ok)
        return refuse_unreadable(index, span, err);
    put_span(db.bytes + span.start, span.length);
    return dump_status_ok;
}
}  // namespace

int write_unpacked(const DatabaseImage& db, const DumpSettings& settings, int fd, std::FILE* err)
{
    const int input_fd = unpack_output.input_fd;
    unpack_output = UnpackOutput{};
    unpack_output.fd = fd;
    // Only the mapping of the run has a file behind it.
    if (input_fd >= 0 && db.bytes == unpack_output.mapping) {
        unpack_output.input_fd = input_fd;
        unpack_output.mapping = db.bytes;
    }
    switch (settings.mode) {
    case mode_extract:
        return unpack_record(db, settings.record, err);
    case mode_binary:
        return unpack_binary(db, false, err);
    case mode_raw:
        return unpack_binary(db, true, err);
    case mode_text:
        return unpack_text(db, err);
    default:
        return dump_status_failed;
    }
}
