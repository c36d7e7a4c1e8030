#include "app/spool.h"

#include "pdb/pdb_writer.h"
#include "text/line_cursor.h"

namespace {

constexpr std::size_t spool_chunk = 128 * 1024;
alignas(4096) unsigned char spool_buffer[spool_chunk];

}  // namespace

SpoolResult spool_source(Source& source, const Sink* beside, const SpoolLimits& limits,
                         std::uint64_t& needed)
{
    needed = 0;
    const int copy = open_private_file(beside);
    if (copy < 0)
        return SpoolResult::no_space;
    LineTally tally;
    SpoolResult result = SpoolResult::done;
    std::uint64_t total = 0;
    for (;;) {
        const std::ptrdiff_t got = read_source(source, spool_buffer, spool_chunk);
        if (got < 0) {
            result = SpoolResult::unreadable;
            break;
        }
        if (got == 0)
            break;
        std::size_t keep = static_cast<std::size_t>(got);
        if (limits.count_lines) {
            keep = tally_lines(tally, spool_buffer, keep, max_record_count);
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
        if (!append_to_private_file(copy, spool_buffer, keep)) {
            needed = total;
            result = SpoolResult::no_space;
            break;
        }
    }
    if (result != SpoolResult::done) {
        close_private_file(copy);
        return result;
    }
    source_read_from_copy(source, copy, total);
    return SpoolResult::done;
}
