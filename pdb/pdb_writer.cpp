#include "pdb/pdb_writer.h"

#include <cstring>

#include "base/big_endian.h"

namespace kestrel {

namespace {

// Seconds from 1904-01-01 00:00:00 to 1970-01-01 00:00:00.
constexpr std::uint32_t palm_epoch_offset = 2082844800u;

void close_staged_piece(FieldWriter& w)
{
    if (w.staged > w.piece_start) {
        w.memory.pieces[w.piece_count++] = ByteSpan{w.memory.staging + w.piece_start, w.staged - w.piece_start};
        w.piece_start = w.staged;
    }
}

}  // namespace

void field_writer_begin(FieldWriter& writer, const FieldMemory& memory)
{
    writer = FieldWriter{};
    writer.memory = memory;
}

bool field_writer_room(const FieldWriter& w, std::size_t count, int long_runs)
{
    // Each run in place may close a piece of staged bytes before it, and the
    // staged bytes after the last of them make one more.
    return w.memory.staging_size - w.staged >= count && w.piece_count + 2 * long_runs + 1 <= w.memory.max_pieces;
}

FieldGather field_writer_take(FieldWriter& w)
{
    close_staged_piece(w);
    const FieldGather gathered{w.memory.pieces, w.piece_count};
    w.staged = 0;
    w.piece_start = 0;
    w.piece_count = 0;
    return gathered;
}

unsigned char* put_space(FieldWriter& w, std::size_t count)
{
    unsigned char* at = w.memory.staging + w.staged;
    w.staged += count;
    w.written += count;
    return at;
}

void put_byte(FieldWriter& w, unsigned value)
{
    *put_space(w, 1) = static_cast<unsigned char>(value & 0xFFu);
}

void put_u16(FieldWriter& w, std::uint16_t value)
{
    kestrel::store_be16(put_space(w, 2), value);
}

void put_u32(FieldWriter& w, std::uint32_t value)
{
    kestrel::store_be32(put_space(w, 4), value);
}

void put_bytes(FieldWriter& w, const void* bytes, std::size_t count)
{
    const auto* from = static_cast<const unsigned char*>(bytes);
    if (count < field_writer_copy_limit) {
        std::memcpy(put_space(w, count), from, count);
        return;
    }
    close_staged_piece(w);
    w.memory.pieces[w.piece_count++] = ByteSpan{from, count};
    w.written += count;
}

void put_padded_string(FieldWriter& w, const char* text, int width)
{
    const std::size_t length = std::strlen(text);
    put_bytes(w, text, length);
    for (std::size_t i = length; i < static_cast<std::size_t>(width); ++i)
        put_byte(w, 0);
}

std::uint32_t palm_date(std::time_t unix_seconds)
{
    // Unsigned arithmetic wraps to the low 32 bits, as the field wants.
    return static_cast<std::uint32_t>(unix_seconds) + palm_epoch_offset;
}

void write_header(FieldWriter& w, const HeaderFields& fields, std::uint32_t date)
{
    write_header(w, fields, date, 0, 0);
}

void write_header(FieldWriter& w, const HeaderFields& fields, std::uint32_t date, std::uint32_t app_info_offset,
                  std::uint32_t seed)
{
    put_padded_string(w, fields.name, name_field_width);
    put_u16(w, fields.attributes);
    // version
    put_u16(w, 0);
    // creation and modification
    put_u32(w, date);
    put_u32(w, date);
    // last backup, modification number
    put_u32(w, 0);
    put_u32(w, 0);
    put_u32(w, app_info_offset);
    // sort info
    put_u32(w, 0);
    put_bytes(w, fields.type, id_field_width);
    put_bytes(w, fields.creator, id_field_width);
    put_u32(w, seed);
    // next record list
    put_u32(w, 0);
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

// The entries are stored straight into the writer's buffer, as many at a time
// as it has room for: a text of short lines has tens of thousands of them.
bool write_record_list(FieldWriter& w, const std::uint64_t* record_lengths, std::uint32_t count,
                       RecordListCursor& at)
{
    if (!at.counted) {
        if (!field_writer_room(w, 2))
            return false;
        put_u16(w, static_cast<std::uint16_t>(count));
        at.offset = first_record_offset(count);
        at.counted = true;
    }
    while (at.next < count) {
        const std::size_t free = field_writer_room(w, record_entry_size)
                                     ? w.memory.staging_size - w.staged
                                     : 0;
        const std::uint32_t fit = static_cast<std::uint32_t>(free / record_entry_size < count - at.next
                                                                 ? free / record_entry_size
                                                                 : count - at.next);
        if (fit == 0)
            return false;
        unsigned char* entry = put_space(w, static_cast<std::size_t>(fit) * record_entry_size);
        for (const std::uint32_t end = at.next + fit; at.next < end; ++at.next, entry += record_entry_size) {
            kestrel::store_be32(entry, static_cast<std::uint32_t>(at.offset));
            // attribute byte 0 and a 24-bit unique ID, read together as one number
            kestrel::store_be32(entry + 4, at.next);
            at.offset += record_lengths[at.next];
        }
    }
    if (!at.ended) {
        if (!field_writer_room(w, gap_size))
            return false;
        // the gap
        put_byte(w, 0);
        put_byte(w, 0);
        at.ended = true;
    }
    return true;
}

bool too_large_for_binary(std::uint64_t length, bool raw)
{
    return !raw && length > max_field_value;
}

void write_binary_front(FieldWriter& w, const HeaderFields& fields, std::uint32_t date, std::uint64_t length,
                        bool raw)
{
    write_header(w, fields, date);
    const std::uint64_t record_length = raw ? length : binary_length_size + length;
    RecordListCursor list;
    write_record_list(w, &record_length, 1, list);
    if (!raw)
        put_u32(w, static_cast<std::uint32_t>(length));
}

bool device_database_fits(const DeviceDatabase& db)
{
    const std::uint64_t count = db.record_lengths.size();
    if (count > max_record_count)
        return false;
    std::uint64_t offset = first_record_offset(count) + db.app_info.size();
    for (std::uint64_t j = 0; j + 1 < count; ++j)
        offset += db.record_lengths[j];
    return offset <= max_field_value;
}

void write_device_database(const DeviceDatabase& db, std::vector<unsigned char>& out)
{
    const auto count = static_cast<std::uint32_t>(db.record_lengths.size());
    // The header and the whole record list are staged at once; the block and
    // the records follow as two runs.
    std::vector<unsigned char> staging(static_cast<std::size_t>(first_record_offset(count)) + 2 * field_writer_copy_limit);
    ByteSpan pieces[8];
    FieldWriter w;
    field_writer_begin(w, FieldMemory{staging.data(), staging.size(), pieces, 8});
    const std::uint64_t first = first_record_offset(count);
    const auto app_info_offset = static_cast<std::uint32_t>(db.app_info.empty() ? 0 : first);
    // Unique IDs run from 1 to count, so the next one a device gives is above them all.
    write_header(w, db.header, db.date, app_info_offset, count + 1);
    put_u16(w, static_cast<std::uint16_t>(count));
    std::uint64_t offset = first + db.app_info.size();
    for (std::uint32_t k = 0; k < count; ++k) {
        put_u32(w, static_cast<std::uint32_t>(offset));
        const std::uint8_t attributes = k < db.record_attributes.size() ? db.record_attributes[k] : 0;
        put_u32(w, (static_cast<std::uint32_t>(attributes) << 24) | (k + 1));
        offset += db.record_lengths[k];
    }
    // the gap
    put_u16(w, 0);
    // An empty vector's data may be null, which no copy may be handed.
    if (!db.app_info.empty())
        put_bytes(w, db.app_info.data(), db.app_info.size());
    if (!db.record_bytes.empty())
        put_bytes(w, db.record_bytes.data(), db.record_bytes.size());
    const FieldGather gathered = field_writer_take(w);
    out.reserve(out.size() + static_cast<std::size_t>(w.written));
    for (int k = 0; k < gathered.count; ++k)
        out.insert(out.end(), gathered.pieces[k].bytes, gathered.pieces[k].bytes + gathered.pieces[k].size);
}

}  // namespace kestrel
