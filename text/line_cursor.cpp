#include "text/line_cursor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pdb/pdb_writer.h"

LineCursor line_cursor;

namespace {

bool is_line_end(unsigned char byte)
{
    return byte == '\r' || byte == '\n';
}

constexpr std::uint64_t every_byte(unsigned char byte)
{
    return 0x0101010101010101ull * byte;
}

/// Nonzero when one of the eight bytes of word equals byte.
constexpr std::uint64_t holds_byte(std::uint64_t word, unsigned char byte)
{
    const std::uint64_t x = word ^ every_byte(byte);
    return (x - every_byte(1)) & ~x & every_byte(0x80);
}

// Lines run to thousands of bytes, so the search for their end looks at eight
// bytes at a time and only then at single ones.
long find_line_end(const unsigned char* image, long from, long length)
{
    long at = from;
    while (length - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, image + at, sizeof word);
        if (holds_byte(word, '\r') | holds_byte(word, '\n'))
            break;
        at += 8;
    }
    while (at < length && !is_line_end(image[at]))
        at++;
    return at;
}

long text_length(const char* record)
{
    return static_cast<long>(std::strlen(record));
}

std::uint64_t first_record_offset(long line_count)
{
    return static_cast<std::uint64_t>(record_list_offset + gap_size) +
           static_cast<std::uint64_t>(line_count) * record_entry_size;
}

}  // namespace

void line_cursor_reset(const unsigned char* image, long length)
{
    line_cursor.image = image;
    line_cursor.length = length;
    line_cursor.position = 0;
}

bool line_cursor_next(char* destination, long capacity)
{
    LineCursor& c = line_cursor;
    if (c.position >= c.length)
        return false;
    const long start = c.position;
    const long end = find_line_end(c.image, start, c.length);

    if (destination != nullptr) {
        long count = end - start;
        if (count > capacity - 1)
            count = capacity - 1;
        std::memcpy(destination, c.image + start, static_cast<std::size_t>(count));
        destination[count] = '\0';
    }

    c.line_start = start;
    c.line_length = end - start;
    c.position = end + 1;
    // CR LF and LF CR are one line end; CR CR and LF LF are two.
    if (end < c.length && c.position < c.length && is_line_end(c.image[c.position]) &&
        c.image[c.position] != c.image[end])
        c.position++;
    return true;
}

long count_lines(const unsigned char* image, long length)
{
    line_cursor_reset(image, length);
    long lines = 0;
    while (line_cursor_next(nullptr, 0))
        lines++;
    return lines;
}

long line_record_length()
{
    const unsigned char* line = line_cursor.image + line_cursor.line_start;
    const void* zero = std::memchr(line, 0, static_cast<std::size_t>(line_cursor.line_length));
    const long kept = zero == nullptr ? line_cursor.line_length
                                      : static_cast<const unsigned char*>(zero) - line;
    return kept + 1;
}

bool text_records_fit(const unsigned char* image, long length, long line_count)
{
    // Every record is at most its line's bytes plus the terminator, so the
    // exact measurement is only needed for inputs near 4 GiB.
    const std::uint64_t bound = first_record_offset(line_count) +
                                static_cast<std::uint64_t>(length) +
                                static_cast<std::uint64_t>(line_count);
    if (bound <= max_field_value)
        return true;

    line_cursor_reset(image, length);
    std::uint64_t offset = first_record_offset(line_count);
    for (long j = 0; j < line_count; ++j) {
        if (offset > max_field_value)
            return false;
        line_cursor_next(nullptr, 0);
        offset += static_cast<std::uint64_t>(line_record_length());
    }
    return true;
}

bool write_text_records(const unsigned char* image, long length, long line_count, std::FILE* err)
{
    put_u16(static_cast<std::uint16_t>(line_count));

    const long capacity = length + 1;
    char* record = static_cast<char*>(std::malloc(static_cast<std::size_t>(capacity)));
    if (record == nullptr) {
        std::fprintf(err, "Unable to allocate %ld bytes for record buffer.\n", capacity);
        return false;
    }

    line_cursor_reset(image, length);
    std::uint32_t offset = static_cast<std::uint32_t>(first_record_offset(line_count));
    for (long j = 0; j < line_count; ++j) {
        write_record_entry(offset, static_cast<std::uint32_t>(j));
        line_cursor_next(record, capacity);
        offset += static_cast<std::uint32_t>(text_length(record) + 1);
    }

    write_gap();

    line_cursor_reset(image, length);
    for (long j = 0; j < line_count; ++j) {
        line_cursor_next(record, capacity);
        put_bytes(record, static_cast<std::size_t>(text_length(record) + 1));
    }
    std::free(record);
    return true;
}
