// The Palm OS database layout and the big-endian field writer through which every output byte goes.
#ifndef KESTREL_PDB_PDB_WRITER_H
#define KESTREL_PDB_PDB_WRITER_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/byte_span.h"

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

/// Where the field writer hands what it has gathered: the caller's output,
/// passed down behind an interface of the format's own, so that the writer
/// knows none of its callers.
class FieldOutput {
public:
    /// Takes the pieces of output gathered so far, in order; false when they could not be written.
    virtual bool take(const ByteSpan* pieces, int count) = 0;

protected:
    ~FieldOutput() = default;
};

/// Pieces gathered before the output takes them.
constexpr int field_writer_max_pieces = max_gathered_spans;
/// Bytes of a put_bytes call from which on they are referenced in place instead of copied.
constexpr std::size_t field_writer_copy_limit = 1024;

/// The most that one put_space call may ask for.
constexpr std::size_t field_writer_space_limit = 64 * 1024;

/// The one output of a run. Small fields are stored into a staging buffer and
/// large byte runs are referenced where they lie, so that the output can hand
/// the whole gather to the system in few calls.
struct FieldWriter {
    FieldOutput* output = nullptr;
    /// Bytes in the staging buffer, and where its open piece begins.
    std::size_t staged = 0;
    std::size_t piece_start = 0;
    int piece_count = 0;
    /// Bytes put since the writer was attached, handed over or not.
    std::uint64_t written = 0;
    /// The output failed; everything put after that is dropped.
    bool failed = false;
};

extern FieldWriter field_writer;

void field_writer_attach(FieldOutput& output);
/// Hands everything gathered to the output. False when this or an earlier handing over failed.
bool field_writer_flush();

/// Room for the next count bytes of output, at most field_writer_space_limit,
/// for the caller to fill with plain stores before anything else is put.
unsigned char* put_space(std::size_t count);
void put_byte(unsigned value);
void put_u16(std::uint16_t value);
void put_u32(std::uint32_t value);
/// Runs of field_writer_copy_limit bytes or more are not copied: they must stay
/// valid and unchanged until the next field_writer_flush.
void put_bytes(const void* bytes, std::size_t count);
/// The text, its terminating zero, then zeros up to width bytes; the text must be shorter than width.
void put_padded_string(const char* text, int width);

/// Four bytes of value, most significant first, for a field patched after it was written.
void store_u32(unsigned char* at, std::uint32_t value);

/// Seconds since 1904-01-01, the epoch of Palm OS dates, kept to 32 bits.
std::uint32_t palm_date(std::time_t unix_seconds);

/// Offsets 0 to 75: everything before the record count.
void write_header(const HeaderFields& fields, std::uint32_t date);

/// False when the last of count records would start past what a 32-bit offset
/// holds; the last record's own length does not count.
bool record_list_fits(const std::uint64_t* record_lengths, std::uint32_t count);

/// The record count, an entry for each of count records, which follow one
/// another in order after the list, and the gap. The list must fit (see
/// record_list_fits); count is at most max_record_count.
void write_record_list(const std::uint64_t* record_lengths, std::uint32_t count);

/// A binary input too long for the length in front of its record; a raw
/// record has no such length, and no limit of its own.
bool too_large_for_binary(std::uint64_t length, bool raw);

/// The bytes of a database of one binary record that come before the input's
/// own: the header, the one record entry, the gap and, unless raw, the
/// input's length, which must not be too large for it.
void write_binary_front(const HeaderFields& fields, std::uint32_t date, std::uint64_t length, bool raw);

#endif
