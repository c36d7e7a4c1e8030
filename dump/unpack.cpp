#include "dump/unpack.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t binary_length_size = 4;

std::uint32_t be32_at(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

int refuse_unreadable(std::size_t index, const BlockSpan& span, const DumpOutput& err)
{
    put_format(err, "kestrel-dump: record %zu cannot be read: %s.\n", index, fault_text(span.fault));
    return dump_status_problems;
}

/// The one record of a binary database, or the reason there is none.
int single_record(const DatabaseImage& db, BlockSpan& span, const DumpOutput& err)
{
    if (db.header.record_count != 1) {
        put_format(err,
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

int unpack_binary(const DatabaseImage& db, bool raw, const DumpOutput& out, const DumpOutput& err)
{
    BlockSpan span;
    const int status = single_record(db, span, err);
    if (status != dump_status_ok)
        return status;
    if (!raw) {
        if (span.length < binary_length_size) {
            put_format(err,
                         "kestrel-dump: the record is %zu bytes, too short for the length in "
                         "front; --raw writes it whole.\n",
                         span.length);
            return dump_status_problems;
        }
        const std::uint32_t stated = be32_at(db.bytes + span.start);
        const std::size_t follows = span.length - binary_length_size;
        if (stated != follows) {
            put_format(err,
                         "kestrel-dump: the length in front says %u bytes, but %zu follow it; "
                         "--raw writes the record whole.\n",
                         stated, follows);
            return dump_status_problems;
        }
        span.start += binary_length_size;
        span.length = follows;
    }
    put_bytes(out, db.bytes + span.start, span.length);
    return dump_status_ok;
}

int unpack_text(const DatabaseImage& db, const DumpOutput& out, const DumpOutput& err)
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
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        const unsigned char* start = db.bytes + span.start;
        const void* zero = std::memchr(start, 0, span.length);
        const std::size_t kept = zero == nullptr ? span.length
                                                 : static_cast<std::size_t>(
                                                       static_cast<const unsigned char*>(zero) - start);
        if (!put_bytes(out, start, kept) || !put_bytes(out, &line_end, 1))
            break;
    }
    return dump_status_ok;
}

int unpack_record(const DatabaseImage& db, std::size_t index, const DumpOutput& out,
                  const DumpOutput& err)
{
    if (index >= db.header.record_count) {
        put_format(err, "kestrel-dump: the database holds %u records; there is no record %zu.\n",
                     db.header.record_count, index);
        return dump_status_problems;
    }
    const BlockSpan span = record_span(db, index);
    if (span.fault != span_ok)
        return refuse_unreadable(index, span, err);
    put_bytes(out, db.bytes + span.start, span.length);
    return dump_status_ok;
}
}  // namespace

int write_unpacked(const DatabaseImage& db, const DumpSettings& settings, const DumpOutput& out,
                   const DumpOutput& messages)
{
    switch (settings.mode) {
    case mode_extract:
        return unpack_record(db, settings.record, out, messages);
    case mode_binary:
        return unpack_binary(db, false, out, messages);
    case mode_raw:
        return unpack_binary(db, true, out, messages);
    case mode_text:
        return unpack_text(db, out, messages);
    default:
        return dump_status_failed;
    }
}
