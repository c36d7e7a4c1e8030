#include "pdb/pdb_writer.h"

#include <unistd.h>

#include <cstring>

FieldWriter field_writer;

namespace {

// Seconds from 1904-01-01 00:00:00 to 1970-01-01 00:00:00.
constexpr std::uint32_t palm_epoch_offset = 2082844800u;
// Small enough to stay in the cache between the read and the write: twice
// this was measured a third slower.
constexpr std::size_t copy_chunk = 128 * 1024;

}  // namespace

void field_writer_attach(std::FILE* stream)
{
    field_writer.stream = stream;
}

// Failures are not checked here: the stream's error flag stays set, and the
// driver looks at it once, when it closes the output.
void put_byte(unsigned value)
{
    std::putc(static_cast<int>(value & 0xFFu), field_writer.stream);
}

void put_u16(std::uint16_t value)
{
    put_byte(value >> 8);
    put_byte(value);
}

void put_u32(std::uint32_t value)
{
    put_byte(value >> 24);
    put_byte(value >> 16);
    put_byte(value >> 8);
    put_byte(value);
}

void put_bytes(const void* bytes, std::size_t count)
{
    if (count > 0)
        std::fwrite(bytes, 1, count, field_writer.stream);
}

long put_copy_of(std::FILE* input, long count)
{
    long copied = 0;
    // The kernel copies without a trip through this process. Where it cannot,
    // or fails midway, the plain loop below carries on from where it stopped
    // and tells a read error from a write error.
    if (std::fflush(field_writer.stream) == 0) {
        while (copied < count) {
            const ssize_t got = copy_file_range(fileno(input), nullptr, fileno(field_writer.stream),
                                                nullptr, static_cast<std::size_t>(count - copied), 0);
            if (got <= 0)
                break;
            copied += got;
        }
    }
    static unsigned char chunk[copy_chunk];
    while (copied < count && !std::ferror(field_writer.stream)) {
        const long left = count - copied;
        const std::size_t wanted =
            left < static_cast<long>(copy_chunk) ? static_cast<std::size_t>(left) : copy_chunk;
        const std::size_t got = std::fread(chunk, 1, wanted, input);
        if (got == 0)
            break;
        put_bytes(chunk, got);
        copied += static_cast<long>(got);
    }
    return copied;
}

void put_padded_string(const char* text, int width)
{
    const std::size_t length = std::strlen(text);
    put_bytes(text, length);
    for (std::size_t i = length; i < static_cast<std::size_t>(width); ++i)
        put_byte(0);
}

std::uint32_t palm_date(std::time_t unix_seconds)
{
    // Unsigned arithmetic wraps to the low 32 bits, as the field wants.
    return static_cast<std::uint32_t>(unix_seconds) + palm_epoch_offset;
}

void write_header_fields(const ConversionSettings& settings, std::uint32_t date)
{
    put_padded_string(settings.name, name_field_width);
    put_u16(settings.attributes);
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
    put_bytes(settings.type, id_field_width);
    put_bytes(settings.creator, id_field_width);
    // unique ID seed, next record list
    put_u32(0);
    put_u32(0);
}

void write_record_entry(std::uint32_t offset, std::uint32_t index)
{
    put_u32(offset);
    // attribute byte 0 and a 24-bit unique ID, read together as one number
    put_u32(index);
}

void write_gap()
{
    put_byte(0);
    put_byte(0);
}
