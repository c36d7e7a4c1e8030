// The Palm OS database layout and the big-endian field writer through which every output byte goes.
#ifndef KESTREL_PDB_PDB_WRITER_H
#define KESTREL_PDB_PDB_WRITER_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/byte_span.h"

namespace kestrel {

constexpr int name_field_width = 32;
constexpr int id_field_width = 4;
constexpr std::uint16_t attribute_read_only = 0x0002;
constexpr std::uint16_t attribute_backup = 0x0008;

/// Header offset of the record list; 78 bytes of header come before it.
constexpr std::uint64_t record_list_offset = 78;
constexpr std::uint64_t record_entry_size = 8;
constexpr std::uint64_t gap_size = 2;
/// The 4-byte length that leads a binary record unless it is raw.
constexpr std::uint64_t binary_length_size = 4;

/// The largest value an offset or length field of the format can hold.
constexpr std::uint64_t max_field_value = 0xFFFFFFFFu;
constexpr std::uint32_t max_record_count = 0xFFFF;

/// Where the first record starts in a database of record_count records.
constexpr std::uint64_t first_record_offset(std::uint64_t record_count)
{
    return record_list_offset + record_count * record_entry_size + gap_size;
}

/// What the header takes of a run's settings, already fitted to the fields' widths.
struct HeaderFields {
    /// Zero-padded; at most 31 characters, so the terminating zero always fits.
    char name[name_field_width] = "Database-Kstr";
    unsigned char type[id_field_width] = {'K', 's', 't', 'r'};
    unsigned char creator[id_field_width] = {'K', 's', 't', 'r'};
    std::uint16_t attributes = 0;
};

/// Pieces gathered before the caller must take them.
constexpr int field_writer_max_pieces = max_gathered_spans;
/// Bytes of a put_bytes call from which on they are referenced in place instead of copied.
constexpr std::size_t field_writer_copy_limit = 1024;
/// A staging buffer of this size takes the header and a record list of 65535
/// entries in two gathers.
constexpr std::size_t field_writer_staging_size = 256 * 1024;

/// The memory the caller hands the field writer: a staging buffer for small
/// fields, and room for the pieces of one gather.
struct FieldMemory {
    unsigned char* staging = nullptr;
    std::size_t staging_size = 0;
    ByteSpan* pieces = nullptr;
    int max_pieces = 0;
};

/// The one output of a run, gathered into the caller's memory. Small fields
/// are stored into the staging buffer and large byte runs are referenced where
/// they lie, so that the caller can hand a whole gather to the system in few
/// calls. The writer never writes anywhere itself: it says when its memory is
/// full, and the caller takes what it gathered, writes it out and goes on.
/// The caller owns the writer and hands it to every function below:
///
///   FieldWriter writer;
///   field_writer_begin(writer, memory);
///   while the fields do not fit (field_writer_room, or a writer of this
///   header that returns false):
///       write out field_writer_take(writer), then go on putting;
///   write out field_writer_take(writer) at the end.
struct FieldWriter {
    FieldMemory memory;
    /// Bytes in the staging buffer, and where its open piece begins.
    std::size_t staged = 0;
    std::size_t piece_start = 0;
    int piece_count = 0;
    /// Bytes put since the writer began, taken or not.
    std::uint64_t written = 0;
};

/// What the writer has gathered, in order.
struct FieldGather {
    const ByteSpan* pieces = nullptr;
    int count = 0;
};

/// Starts the writer, empty, over the caller's memory.
void field_writer_begin(FieldWriter& writer, const FieldMemory& memory);
/// There is room for count more bytes of plain stores and long_runs runs put
/// in place; nothing may be put that the writer has no room for.
bool field_writer_room(const FieldWriter& writer, std::size_t count, int long_runs = 0);
/// What is gathered so far, to be written out before anything more is put;
/// the writer is empty again.
FieldGather field_writer_take(FieldWriter& writer);

/// Room for the next count bytes of output, for the caller to fill with plain
/// stores before anything else is put.
unsigned char* put_space(FieldWriter& writer, std::size_t count);
void put_byte(FieldWriter& writer, unsigned value);
void put_u16(FieldWriter& writer, std::uint16_t value);
void put_u32(FieldWriter& writer, std::uint32_t value);
/// Runs of field_writer_copy_limit bytes or more are not copied: they must stay
/// valid and unchanged until what was gathered has been taken and written.
void put_bytes(FieldWriter& writer, const void* bytes, std::size_t count);
/// The text, its terminating zero, then zeros up to width bytes; the text must be shorter than width.
void put_padded_string(FieldWriter& writer, const char* text, int width);

/// Seconds since 1904-01-01, the epoch of Palm OS dates, kept to 32 bits.
std::uint32_t palm_date(std::time_t unix_seconds);

/// Offsets 0 to 75: everything before the record count; an empty writer has room for it.
void write_header(FieldWriter& writer, const HeaderFields& fields, std::uint32_t date);
/// The same with an application info block at app_info_offset and the unique ID seed given.
void write_header(FieldWriter& writer, const HeaderFields& fields, std::uint32_t date, std::uint32_t app_info_offset,
                  std::uint32_t seed);

/// False when the last of count records would start past what a 32-bit offset
/// holds; the last record's own length does not count.
bool record_list_fits(const std::uint64_t* record_lengths, std::uint32_t count);

/// How far a record list has been written.
struct RecordListCursor {
    bool counted = false;
    std::uint32_t next = 0;
    std::uint64_t offset = 0;
    bool ended = false;
};

/// The record count, an entry for each of count records, which follow one
/// another in order after the list, and the gap, from where the cursor
/// stands. False when the writer is full first: the caller takes what it
/// gathered and calls again. The list must fit (see record_list_fits); count
/// is at most max_record_count.
bool write_record_list(FieldWriter& writer, const std::uint64_t* record_lengths, std::uint32_t count,
                       RecordListCursor& at);

/// A binary input too long for the length in front of its record; a raw
/// record has no such length, and no limit of its own.
bool too_large_for_binary(std::uint64_t length, bool raw);

/// The bytes of a database of one binary record that come before the input's
/// own: the header, the one record entry, the gap and, unless raw, the
/// input's length, which must not be too large for it; an empty writer has
/// room for them.
void write_binary_front(FieldWriter& writer, const HeaderFields& fields, std::uint32_t date, std::uint64_t length,
                        bool raw);

/// Where a record's category slot sits in its attribute byte.
constexpr std::uint8_t record_category_mask = 0x0F;

/// A database as a handheld's own applications write it: records numbered
/// from 1, the next number to give above them all, an application info
/// block, and each record's attribute byte (its category in the low four bits).
struct DeviceDatabase {
    HeaderFields header;
    std::uint32_t date = 0;
    /// None when empty.
    std::vector<unsigned char> app_info;
    /// The records one after another, and each one's length and attribute byte.
    std::vector<unsigned char> record_bytes;
    std::vector<std::uint64_t> record_lengths;
    std::vector<std::uint8_t> record_attributes;
};

/// At most 65,535 records, the last of which starts where a 32-bit offset reaches.
bool device_database_fits(const DeviceDatabase& db);

/// Appends the whole database to out; it must fit.
void write_device_database(const DeviceDatabase& db, std::vector<unsigned char>& out);

}  // namespace kestrel

#endif
