#include "pdb/pdb_writer.h"

#include <cstring>

FieldWriter field_writer;

namespace {

// Seconds from 1904-01-01 00:00:00 to 1970-01-01 00:00:00.
constexpr std::uint32_t palm_epoch_offset = 2082844800u;
// Large enough for the header and a record list of 65535 entries in two handings over.
constexpr std::size_t staging_size = 256 * 1024;

alignas(4096) unsigned char staging[staging_size];
ByteSpan pieces[field_writer_max_pieces];

void close_staged_piece()
{
    FieldWriter& w = field_writer;
    if (w.staged > w.piece_start) {
        pieces[w.piece_count++] = ByteSpan{staging + w.piece_start, w.staged - w.piece_start};
        w.piece_start = w.staged;
    }
}

}  // namespace

void field_writer_attach(FieldOutput& output)
{
    field_writer = FieldWriter{};
    field_writer.output = &output;
}

bool field_writer_flush()
{
    FieldWriter& w = field_writer;
    close_staged_piece();
    if (!w.failed && w.piece_count > 0 && !w.output->take(pieces, w.piece_count))
        w.failed = true;
    w.staged = 0;
    w.piece_start = 0;
    w.piece_count = 0;
    return !w.failed;
}

unsigned char* put_space(std::size_t count)
{
    FieldWriter& w = field_writer;
    // One piece is kept free for the staged bytes that close a gather.
    if (staging_size - w.staged < count || w.piece_count >= field_writer_max_pieces - 1)
        field_writer_flush();
    unsigned char* at = staging + w.staged;
    w.staged += count;
    w.written += count;
    return at;
}

void put_byte(unsigned value)
{
    *put_space(1) = static_cast<unsigned char>(value & 0xFFu);
}

void put_u16(std::uint16_t value)
{
    unsigned char* at = put_space(2);
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

void put_u32(std::uint32_t value)
{
    store_u32(put_space(4), value);
}

void put_bytes(const void* bytes, std::size_t count)
{
    FieldWriter& w = field_writer;
    const auto* from = static_cast<const unsigned char*>(bytes);
    if (count < field_writer_copy_limit) {
        std::memcpy(put_space(count), from, count);
        return;
    }
    if (w.piece_count >= field_writer_max_pieces - 2)
        field_writer_flush();
    close_staged_piece();
    pieces[w.piece_count++] = ByteSpan{from, count};
    if (w.piece_count >= field_writer_max_pieces - 1)
        field_writer_flush();
    w.written += count;
}

void put_padded_string(const char* text, int width)
{
    const std::size_t length = std::strlen(text);
    put_bytes(text, length);
    for (std::size_t i = length; i < static_cast<std::size_t>(width); ++i)
        put_byte(0);
}

void store_u32(unsigned char* at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

std::uint32_t palm_date(std::time_t unix_seconds)
{
    // Unsigned arithmetic wraps to the low 32 bits, as the field wants.
    return static_cast<std::uint32_t>(unix_seconds) + palm_epoch_offset;
}

void write_header(const HeaderFields& fields, std::uint32_t date)
{
    put_padded_string(fields.name, name_field_width);
    put_u16(fields.attributes);
    // version
    put_u16(0);
    // creation and modification
    put_u32(date);
    put_u32(date);
    // last backup, modification number, application info, sort info
    put_u32(0);
    put_u32(0);
    put_u32(0);
    put_u32(0);
    put_bytes(fields.type, id_field_width);
    put_bytes(fields.creator, id_field_width);
    // unique ID seed, next record list
    put_u32(0);
    put_u32(0);
}

bool record_list_fits(const std::uint64_t* record_lengths, std::uint32_t count)
{
    // The records are parts of one input, so their sum stays within what
    // 64 bits hold: no test inside the loop.
    std::uint64_t offset = first_record_offset(count);
    for (std::uint32_t j = 0; j + 1 < count; ++j)
        offset += record_lengths[j];
    return offset <= max_field_value;
}

// The entries are stored straight into the writer's buffer, a block at a time:
// a text of short lines has tens of thousands of them.
void write_record_list(const std::uint64_t* record_lengths, std::uint32_t count)
{
    put_u16(static_cast<std::uint16_t>(count));
    std::uint64_t offset = first_record_offset(count);
    constexpr std::uint32_t block = static_cast<std::uint32_t>(field_writer_space_limit / record_entry_size);
    for (std::uint32_t first = 0; first < count; first += block) {
        const std::uint32_t taken = count - first < block ? count - first : block;
        unsigned char* at = put_space(static_cast<std::size_t>(taken) * record_entry_size);
        for (std::uint32_t j = first; j < first + taken; ++j, at += record_entry_size) {
            store_u32(at, static_cast<std::uint32_t>(offset));
            // attribute byte 0 and a 24-bit unique ID, read together as one number
            store_u32(at + 4, j);
            offset += record_lengths[j];
        }
    }
    // the gap
    put_byte(0);
    put_byte(0);
}

bool too_large_for_binary(std::uint64_t length, bool raw)
{
    return !raw && length > max_field_value;
}

void write_binary_front(const HeaderFields& fields, std::uint32_t date, std::uint64_t length, bool raw)
{
    write_header(fields, date);
    const std::uint64_t record_length = raw ? length : binary_length_size + length;
    write_record_list(&record_length, 1);
    if (!raw)
        put_u32(static_cast<std::uint32_t>(length));
}
