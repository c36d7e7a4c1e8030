/*
 * Decodes the big-endian header and record list of a Palm OS database and works out where each
 * record and info block lies. open_database comes first: it sets the sizes and bounds on which the
 * functions that take a DatabaseImage rely. Entries are decoded afresh at each read_record_entry,
 * and their offsets are taken as they stand; block_span then turns them into a range or a fault. A
 * database with bad offsets therefore still opens, and a caller must look at a span's fault before
 * using its start and length. check_database goes over the same data and appends what it finds to
 * a list of problems.
 */
#include "pdb/pdb_reader.h"

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"

namespace kestrel {

namespace {

using kestrel::load_be16;
using kestrel::load_be32;

// Seconds from 1904-01-01 00:00:00 to 1970-01-01 00:00:00.
constexpr std::int64_t palm_epoch_offset = 2082844800;
// Dates from 1904 with this bit clear lie before 1972-01-19, long before any
// Palm device: what a date past 2040-02-06 becomes once the field wraps, or
// seconds since 1970.
constexpr std::uint32_t date_top_bit = 0x80000000u;
// 14 hours: the farthest a time zone lies from UTC.
constexpr std::uint32_t never_margin = 14 * 3600;

/// Where the records begin: the first record's offset, the end of the file
/// when there is none, and never past the end.
std::size_t records_start(const DatabaseImage& db)
{
    if (db.entries_present == 0)
        return db.size;
    // Only the first entry is looked at, and an offset of 5000 in a file of 3000 bytes gives 3000.
    return std::min<std::size_t>(read_record_entry(db, 0).offset, db.size);
}

// low is the earliest start allowed by what comes before the block. The tests run from the bounds
// of the file inwards and the first to fail names the fault. The length is taken only once end is
// known not to lie before start, so the subtraction cannot wrap: 300 to 450 gives 150, and 300 to
// 300 is a valid empty block.
BlockSpan block_span(const DatabaseImage& db, std::size_t start, std::size_t low, std::size_t end)
{
    BlockSpan span;
    if (start > db.size || end > db.size)
        span.fault = span_past_end;
    else if (start < db.list_end)
        span.fault = span_inside_list;
    else if (start < low || end < start)
        span.fault = span_out_of_order;
    else
        span = BlockSpan{start, end - start, span_ok};
    return span;
}

/// Where the sort info block may begin: after the application info block, or after the list.
std::size_t sort_info_low(const DatabaseImage& db)
{
    // The application info offset is passed on unchecked and may lie inside the list, so those who
    // use this bound also compare with list_end.
    return db.header.app_info_offset != 0 ? db.header.app_info_offset : db.list_end;
}

void check_dates(const DatabaseHeader& header, std::vector<Problem>& problems)
{
    const std::uint32_t dates[] = {header.creation_date, header.modification_date, header.backup_date};
    for (std::size_t which = 0; which < 3; ++which) {
        // An unset date of 0 has its top bit clear as well, so dates that mean "never" are let
        // through. A value of 1600000000 is below 0x80000000 and far from both "never" ranges, so
        // it is reported.
        if (date_may_count_from_1970(dates[which]) && !date_is_never(dates[which]))
            problems.push_back({problem_date_top_bit_clear, which, dates[which], 0, 0});
    }
}

void check_info_blocks(const DatabaseImage& db, std::vector<Problem>& problems)
{
    const std::size_t high = records_start(db);
    const std::uint32_t app = db.header.app_info_offset;
    // An offset equal to high passes: the block is then empty.
    if (app != 0 && (app < db.list_end || app > high))
        problems.push_back({problem_app_info_out_of_range, 0, app, db.list_end, high});
    const std::uint32_t sort = db.header.sort_info_offset;
    const std::size_t low = sort_info_low(db);
    if (sort != 0 && (sort < low || sort < db.list_end || sort > high))
        problems.push_back({problem_sort_info_out_of_range, 0, sort, low, high});
}

// One record can give several problems, since its place and its order are judged apart. The offset
// before is kept even when it is bad: with 400, 9000 and 500 in a file of 1000 bytes, record 1 is
// past the end and record 2 out of order.
void check_records(const DatabaseImage& db, std::vector<Problem>& problems)
{
    std::uint32_t previous = 0;
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const std::uint32_t offset = read_record_entry(db, index).offset;
        if (offset > db.size)
            problems.push_back({problem_record_past_end, index, offset, db.size, 0});
        else if (offset < db.list_end)
            problems.push_back({problem_record_inside_list, index, offset, db.list_end, 0});
        // Equal offsets are in order: the earlier record is empty.
        if (index > 0 && offset < previous)
            problems.push_back({problem_record_out_of_order, index, offset, previous, 0});
        const BlockSpan span = record_span(db, index);
        // The length means something only with span_ok; a record of exactly 65536 bytes still
        // passes.
        if (span.fault == span_ok && span.length > max_installable_record)
            problems.push_back({problem_record_too_large, index, span.length, 0, 0});
        previous = offset;
    }
}

/// The IDs go into the tail of problems, are sorted there by ID and then by
/// record, and give way to one problem that counts the records sharing one.
void check_unique_ids(const DatabaseImage& db, std::vector<Problem>& problems)
{
    // Resource entries carry no unique ID, and a single record has none to share it with.
    if (db.resource || db.entries_present < 2)
        return;
    struct Owner {
        std::uint32_t id;
        std::size_t index;
    };
    std::vector<Owner> owners;
    owners.reserve(db.entries_present);
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        // An ID of 0 is none yet: desktop writers leave it so, and a device
        // gives such records IDs of their own as it installs them.
        const std::uint32_t id = read_record_entry(db, index).unique_id;
        if (id != 0)
            owners.push_back({id, index});
    }
    // Records with the same ID end up side by side, the earliest first, which the scan below
    // relies on.
    std::sort(owners.begin(), owners.end(), [](const Owner& a, const Owner& b) {
        return a.id != b.id ? a.id < b.id : a.index < b.index;
    });
    // Records 0 to 4 with the IDs 5, 7, 5, 7, 7 give one problem: which 2, low 0, value 5, high 5.
    // The group of ID 7 adds its three records to high, but its second record, 3, comes after 2
    // and so does not replace it.
    Problem shared{problem_unique_id_shared, 0, 0, 0, 0};
    for (std::size_t at = 0; at < owners.size();) {
        std::size_t end = at + 1;
        while (end < owners.size() && owners[end].id == owners[at].id)
            ++end;
        if (end - at > 1) {
            // The group's second record is the first whose ID an earlier one has.
            if (shared.high == 0 || owners[at + 1].index < shared.which) {
                shared.which = owners[at + 1].index;
                shared.low = owners[at].index;
                shared.value = owners[at].id;
            }
            shared.high += end - at;
        }
        at = end;
    }
    if (shared.high > 0)
        problems.push_back(shared);
}

}  // namespace

// Nothing is checked here: start and length must come from a span without a fault, or be checked
// by the caller. With a reader the bytes lie in its window, so they hold only until the next read.
const unsigned char* image_bytes(const DatabaseImage& db, std::size_t start, std::size_t length)
{
    if (db.reader == nullptr)
        return db.bytes + start;
    return db.reader->read(db.reader->context, start, length);
}

std::size_t image_window(const DatabaseImage& db)
{
    return db.reader == nullptr ? db.size : db.reader->window;
}

bool open_database(const unsigned char* bytes, std::size_t size, DatabaseImage& db, const ImageReader* reader)
{
    // Cleared before the checks, so a failed open leaves an empty image and nothing of an earlier
    // one.
    db = DatabaseImage{};
    // This minimum keeps every header field read below in range, and size - header_size from
    // wrapping.
    if (bytes == nullptr || size < header_size)
        return false;
    db.bytes = bytes;
    db.size = size;
    db.reader = reader;
    DatabaseHeader& h = db.header;
    std::memcpy(h.name, bytes, name_field_width);
    h.attributes = load_be16(bytes + 32);
    h.version = load_be16(bytes + 34);
    h.creation_date = load_be32(bytes + 36);
    h.modification_date = load_be32(bytes + 40);
    h.backup_date = load_be32(bytes + 44);
    h.modification_number = load_be32(bytes + 48);
    h.app_info_offset = load_be32(bytes + 52);
    h.sort_info_offset = load_be32(bytes + 56);
    std::memcpy(h.type, bytes + 60, id_field_width);
    std::memcpy(h.creator, bytes + 64, id_field_width);
    h.unique_id_seed = load_be32(bytes + 68);
    h.next_record_list = load_be32(bytes + 72);
    h.record_count = load_be16(bytes + 76);
    db.resource = (h.attributes & attribute_resource) != 0;
    db.entry_size = db.resource ? resource_entry_size : static_cast<std::size_t>(record_entry_size);
    // list_end follows the count the header claims, entries_present what the file has room for. A
    // resource database of 578 bytes that claims 100 entries gets a list_end of 1078 and 50
    // entries present.
    db.list_end = header_size + db.entry_size * h.record_count;
    db.entries_present = std::min<std::size_t>(h.record_count, (size - header_size) / db.entry_size);
    return true;
}

RecordEntry read_record_entry(const DatabaseImage& db, std::size_t index)
{
    RecordEntry entry;
    // An index out of range gives an entry of zeros and reads nothing.
    if (index >= db.entries_present)
        return entry;
    const unsigned char* at = db.bytes + header_size + index * db.entry_size;
    if (db.resource) {
        std::memcpy(entry.resource_type, at, id_field_width);
        entry.resource_id = load_be16(at + 4);
        entry.offset = load_be32(at + 6);
    } else {
        entry.offset = load_be32(at);
        entry.attributes = at[4];
        // The attribute byte and the ID share four bytes, and the mask removes the first:
        // 0x40000123 holds attributes 0x40 and ID 0x123.
        entry.unique_id = load_be32(at + 4) & 0xFFFFFFu;
    }
    return entry;
}

BlockSpan record_span(const DatabaseImage& db, std::size_t index)
{
    if (index >= db.entries_present)
        return BlockSpan{0, 0, span_entry_missing};
    const std::size_t start = read_record_entry(db, index).offset;
    // When the list is cut short, list_end lies past size, so no start can pass block_span and the
    // last entry present is never taken for a record that runs to the end.
    const std::size_t end =
        index + 1 < db.entries_present ? read_record_entry(db, index + 1).offset : db.size;
    return block_span(db, start, db.list_end, end);
}

BlockSpan app_info_span(const DatabaseImage& db)
{
    const std::size_t start = db.header.app_info_offset;
    if (start == 0)
        return BlockSpan{0, 0, span_absent};
    // With no sort info block, the first record or the end of the file bounds this one.
    const std::size_t end = db.header.sort_info_offset != 0 ? db.header.sort_info_offset
                                                            : records_start(db);
    return block_span(db, start, db.list_end, end);
}

BlockSpan sort_info_span(const DatabaseImage& db)
{
    const std::size_t start = db.header.sort_info_offset;
    if (start == 0)
        return BlockSpan{0, 0, span_absent};
    return block_span(db, start, sort_info_low(db), records_start(db));
}

bool name_terminated(const DatabaseHeader& header)
{
    return std::memchr(header.name, 0, sizeof header.name) != nullptr;
}

std::int64_t unix_time_of(std::uint32_t palm_date)
{
    // Widened before the subtraction, so dates before 1970 come out negative: 0 gives -2082844800.
    return static_cast<std::int64_t>(palm_date) - palm_epoch_offset;
}

bool date_may_count_from_1970(std::uint32_t palm_date)
{
    return (palm_date & date_top_bit) == 0;
}

bool date_is_never(std::uint32_t palm_date)
{
    const std::uint32_t unix_epoch = static_cast<std::uint32_t>(palm_epoch_offset);
    // The field is unsigned, so the range around 1904 has only its upper half, 0 to 50400; the one
    // around 1970 runs from 2082794400 to 2082895200.
    return palm_date <= never_margin ||
           (palm_date >= unix_epoch - never_margin && palm_date <= unix_epoch + never_margin);
}

void check_database(const DatabaseImage& db, std::vector<Problem>& problems)
{
    problems.clear();
    if (!name_terminated(db.header))
        problems.push_back({problem_name_unterminated, 0, 0, 0, 0});
    check_dates(db.header, problems);
    if (db.header.next_record_list != 0)
        problems.push_back({problem_next_record_list, 0, db.header.next_record_list, 0, 0});
    // A list cut short puts every record and block in doubt: one line says it all.
    if (db.entries_present < db.header.record_count) {
        problems.push_back({problem_list_cut_short, 0, db.header.record_count, db.list_end, 0});
        return;
    }
    // From here on every entry the header counts is present, and list_end is at most size.
    check_info_blocks(db, problems);
    check_records(db, problems);
    check_unique_ids(db, problems);
}

}  // namespace kestrel
