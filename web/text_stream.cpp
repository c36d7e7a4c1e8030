#include "web/entry.h"

#include <cstring>

#include "pdb/pdb_writer.h"

namespace {

/// Where a text conversion stands between chunks; one process-wide instance.
struct TextStream {
    std::string name;
    /// The record length of each line so far, terminator included.
    std::vector<std::uint32_t> lengths;
    std::uint64_t record_bytes = 0;
    /// Lines begun so far; past max_record_count they are only counted, for the message.
    std::uint64_t lines = 0;
    bool in_line = false;
    /// The line has passed its first zero byte; the rest of it is dropped.
    bool cut = false;
    std::uint64_t kept = 0;
    /// The line end just passed, which the next byte may pair with; 0 for none.
    unsigned char after_line_end = 0;
    bool failed = false;
};

TextStream text;

bool is_line_end(unsigned char byte)
{
    return byte == '\r' || byte == '\n';
}

void refuse(const char* format)
{
    CapturedText err = capture_begin();
    std::fprintf(err.stream, format, text.name.c_str());
    web_result.message = capture_end(err);
    text.failed = true;
}

bool too_many_lines()
{
    return text.lines > static_cast<std::uint64_t>(max_record_count);
}

void end_line()
{
    text.in_line = false;
    if (too_many_lines())
        return;
    web_result.output.push_back(0);
    text.lengths.push_back(static_cast<std::uint32_t>(text.kept + 1));
    text.record_bytes += text.kept + 1;
}

}  // namespace

void text_stream_begin(const char* name)
{
    text = TextStream{};
    text.name = name;
}

bool text_stream_feed(const unsigned char* bytes, std::size_t size)
{
    if (text.failed)
        return false;
    if (size == 0) {
        if (text.in_line)
            end_line();
        return true;
    }
    std::size_t at = 0;
    while (at < size) {
        if (text.after_line_end != 0) {
            const unsigned char pending = text.after_line_end;
            text.after_line_end = 0;
            // CR LF and LF CR end one line; CR CR and LF LF are two.
            if (is_line_end(bytes[at]) && bytes[at] != pending) {
                at++;
                continue;
            }
        }
        if (!text.in_line) {
            text.lines++;
            text.in_line = true;
            text.cut = false;
            text.kept = 0;
        }
        std::size_t end = at;
        while (end < size && !is_line_end(bytes[end]))
            end++;
        if (!text.cut && !too_many_lines()) {
            const void* zero = std::memchr(bytes + at, 0, end - at);
            const std::size_t keep =
                zero == nullptr ? end - at
                                : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - (bytes + at));
            web_result.output.insert(web_result.output.end(), bytes + at, bytes + at + keep);
            text.kept += keep;
            text.cut = zero != nullptr;
        }
        if (end == size)
            break;
        end_line();
        text.after_line_end = bytes[end];
        at = end + 1;
    }
    return true;
}

bool text_stream_end()
{
    if (text.failed)
        return false;
    if (too_many_lines()) {
        CapturedText err = capture_begin();
        std::fprintf(err.stream, "Input file %s holds %llu lines; a database holds at most 65535 records.\n",
                     text.name.c_str(), static_cast<unsigned long long>(text.lines));
        web_result.message = capture_end(err);
        text.failed = true;
        return false;
    }
    const std::uint64_t count = text.lengths.size();
    const std::uint64_t last = count == 0 ? 0 : text.lengths.back();
    if (first_record_offset(count) + text.record_bytes - last > max_field_value) {
        refuse("Input file %s is too large for a database.\n");
        return false;
    }
    field_writer_attach_output();
    write_header_fields(web_choices.settings, web_choices.date);
    put_u16(static_cast<std::uint16_t>(count));
    std::uint32_t offset = static_cast<std::uint32_t>(first_record_offset(count));
    for (std::uint64_t j = 0; j < count; ++j) {
        write_record_entry(offset, static_cast<std::uint32_t>(j));
        offset += text.lengths[j];
    }
    write_gap();
    field_writer_flush();
    return true;
}
