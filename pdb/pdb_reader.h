// Reading a Palm OS database from its bytes in memory, every offset and length checked against their count first.
#ifndef KESTREL_PDB_PDB_READER_H
#define KESTREL_PDB_PDB_READER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pdb/pdb_writer.h"

namespace kestrel {

/// The header up to and including the record count.
constexpr std::size_t header_size = 78;
/// A resource database (a .prc) has 10-byte entries: type, ID, offset.
constexpr std::uint16_t attribute_resource = 0x0001;
constexpr std::size_t resource_entry_size = 10;
/// The largest record HotSync installs on a device.
constexpr std::size_t max_installable_record = 65536;

struct DatabaseHeader {
    /// The field as it is, with or without a zero byte in it.
    unsigned char name[name_field_width] = {};
    std::uint16_t attributes = 0;
    std::uint16_t version = 0;
    std::uint32_t creation_date = 0;
    std::uint32_t modification_date = 0;
    std::uint32_t backup_date = 0;
    std::uint32_t modification_number = 0;
    std::uint32_t app_info_offset = 0;
    std::uint32_t sort_info_offset = 0;
    unsigned char type[id_field_width] = {};
    unsigned char creator[id_field_width] = {};
    std::uint32_t unique_id_seed = 0;
    std::uint32_t next_record_list = 0;
    std::uint16_t record_count = 0;
};

/// Where the records of a database too large to hold are read from as a
/// job asks for them: a window of the reader's, refilled from the file.
struct ImageReader {
    /// Copies length bytes (at most window) from start into the window and
    /// gives them. A file cut short gives bytes that mean nothing, and the
    /// reader's owner takes every output of the job as failed from then on.
    const unsigned char* (*read)(void* context, std::size_t start, std::size_t length);
    void* context;
    /// The most one read gives; 64 at the least.
    std::size_t window;
};

/// A database in memory; the bytes are borrowed and must outlive it.
struct DatabaseImage {
    /// The whole file; with a reader, only the header and record list may be
    /// read here, and the records' bytes are there for writing them out
    /// (by the system, which says when they vanished) but never to be read.
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    const ImageReader* reader = nullptr;
    DatabaseHeader header;
    bool resource = false;
    std::size_t entry_size = record_entry_size;
    /// Where the record list ends by its count; past size when the file is cut short.
    std::size_t list_end = header_size;
    /// The entries that lie wholly inside the file.
    std::size_t entries_present = 0;
};

/// False when the bytes are too few for a header: not a database at all.
/// With a reader, records are read through it (image_bytes).
bool open_database(const unsigned char* bytes, std::size_t size, DatabaseImage& db,
                   const ImageReader* reader = nullptr);

/// length bytes of the database from start, to be read: in bytes, or
/// through the reader, which gives at most image_window(db) at once.
const unsigned char* image_bytes(const DatabaseImage& db, std::size_t start, std::size_t length);
/// The most image_bytes gives at once: all of the file without a reader.
std::size_t image_window(const DatabaseImage& db);

/// The bits of a record's attribute byte; the low four are its category,
/// or with delete or busy set, 0x08 asks for it to be archived.
constexpr unsigned record_delete = 0x80;
constexpr unsigned record_dirty = 0x40;
constexpr unsigned record_busy = 0x20;
constexpr unsigned record_secret = 0x10;
constexpr unsigned record_archive = 0x08;

struct RecordEntry {
    std::uint32_t offset = 0;
    /// Record databases: the attribute byte and the 24-bit unique ID.
    unsigned attributes = 0;
    std::uint32_t unique_id = 0;
    /// Resource databases: the resource's type and ID.
    unsigned char resource_type[id_field_width] = {};
    std::uint16_t resource_id = 0;
};

/// The entry of a record; index must be below entries_present.
RecordEntry read_record_entry(const DatabaseImage& db, std::size_t index);

enum SpanFault {
    span_ok,
    /// No such block: an offset of 0.
    span_absent,
    /// The record's entry lies past the end of the file.
    span_entry_missing,
    /// Starts or ends past the end of the file.
    span_past_end,
    /// Starts inside the header or the record list.
    span_inside_list,
    /// Ends before it starts: the offsets are out of order.
    span_out_of_order,
};

/// Where a record or block lies; start and length hold only with span_ok.
struct BlockSpan {
    std::size_t start = 0;
    std::size_t length = 0;
    SpanFault fault = span_ok;
};

/// A record runs from its offset to the next entry's, the last to the end of the file.
BlockSpan record_span(const DatabaseImage& db, std::size_t index);
/// The application info block runs to the sort info block or the first record.
BlockSpan app_info_span(const DatabaseImage& db);
/// The sort info block runs to the first record.
BlockSpan sort_info_span(const DatabaseImage& db);

bool name_terminated(const DatabaseHeader& header);

/// Seconds since 1970 of a date field read as a device reads it: unsigned seconds since 1904.
std::int64_t unix_time_of(std::uint32_t palm_date);

/// Many desktop writers store seconds since 1970 in a date field, and readers
/// follow a rule: a date with its top bit set counts unsigned seconds from
/// 1904, one with it clear may count signed seconds from 1970.
bool date_may_count_from_1970(std::uint32_t palm_date);

/// "Not set": within 14 hours (every time zone) of 0 counted from 1904, or of
/// 1970-01-01 counted from 1904, as writers leave a date they never set.
bool date_is_never(std::uint32_t palm_date);

enum ProblemKind {
    problem_name_unterminated,
    /// which: 0 creation, 1 modification, 2 backup; value: the field.
    problem_date_top_bit_clear,
    problem_next_record_list,
    /// value: the record count; low: where the list would end.
    problem_list_cut_short,
    /// value: the offset; low and high: where it may lie.
    problem_app_info_out_of_range,
    problem_sort_info_out_of_range,
    problem_record_past_end,
    /// low: where the record list ends.
    problem_record_inside_list,
    /// low: the offset of the record before.
    problem_record_out_of_order,
    /// value: the record's length.
    problem_record_too_large,
    /// which: the first record whose unique ID an earlier one has; low: that
    /// earlier record; value: the ID; high: how many records share an ID.
    /// An ID of 0 is none yet, shared by as many records as like.
    problem_unique_id_shared,
};

/// One thing a device or a common reader would refuse or mishandle.
struct Problem {
    ProblemKind kind;
    /// The record, or the date field, it concerns.
    std::size_t which = 0;
    std::uint64_t value = 0;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

/// Replaces problems with every problem found: the header first, then the
/// record list, then record by record, then unique IDs shared.
void check_database(const DatabaseImage& db, std::vector<Problem>& problems);

}  // namespace kestrel

#endif
