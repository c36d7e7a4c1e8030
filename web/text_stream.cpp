#include "app/conversion_messages.h"
#include "base/shown_name.h"
#include "pdb/pdb_writer.h"
#include "text/line_cursor.h"
#include "web/entry.h"

namespace kestrel {

namespace {

// The bytes of the text from `from` to `to` that lie in the chunk fed last,
// which begins at offset in the text; each byte of a record is in one chunk only.
void put_record_bytes(std::vector<unsigned char>& output, std::uint64_t from, std::uint64_t to,
                      const unsigned char* chunk, std::uint64_t offset, std::size_t size)
{
    const std::uint64_t begin = from > offset ? from : offset;
    const std::uint64_t end = to < offset + size ? to : offset + size;
    if (begin < end)
        output.insert(output.end(), chunk + (begin - offset), chunk + (end - offset));
}

// The record bytes the chunk holds: the rest of each line that ended in it, a
// zero after each, and the beginning of the line still open.
void put_records(WebSession& session, const unsigned char* chunk, std::uint64_t offset, std::size_t size)
{
    TextStream& text = session.text;
    std::vector<unsigned char>& output = session.result.output;
    const std::uint64_t noted = text.scan.lines < max_record_count ? text.scan.lines : max_record_count;
    for (; text.written < noted; ++text.written) {
        const std::uint64_t start = text.starts[text.written];
        put_record_bytes(output, start, start + text.record_lengths[text.written] - 1, chunk, offset, size);
        output.push_back(0);
    }
    if (text.scan.lines >= max_record_count)
        return;
    const std::uint64_t open_end = text.scan.open_kept == line_without_zero
                                       ? offset + size
                                       : text.scan.open_start + text.scan.open_kept;
    put_record_bytes(output, text.scan.open_start, open_end, chunk, offset, size);
}

}  // namespace

void text_stream_begin(WebSession& session, const char* name)
{
    TextStream& text = session.text;
    text = TextStream{};
    text.name = name;
    text.starts.assign(max_record_count, 0);
    text.record_lengths.assign(max_record_count, 0);
    line_cursor_start(text.scan, LineTable{text.starts.data(), text.record_lengths.data(), max_record_count});
    cp1252_start(text.characters, session.convert_characters);
}

// Past max_record_count lines the text is still read to its end, for the
// count. The scan sees the text as the device will: its characters converted,
// where they are, before the lines are found.
void text_stream_feed(WebSession& session, const unsigned char* bytes, std::size_t size)
{
    TextStream& text = session.text;
    text.converted.clear();
    if (size == 0)
        cp1252_finish(text.characters, text.converted);
    else
        cp1252_feed(text.characters, bytes, size, text.converted);
    // Kept as they are, the bytes are scanned where they lie.
    const unsigned char* scanned = text.characters.convert ? text.converted.data() : bytes;
    const std::size_t scanned_size = text.characters.convert ? text.converted.size() : size;
    if (scanned_size > 0) {
        const std::uint64_t offset = text.fed;
        line_cursor_feed(text.scan, scanned, scanned_size);
        text.fed += scanned_size;
        put_records(session, scanned, offset, scanned_size);
    }
    if (size == 0) {
        line_cursor_finish(text.scan);
        put_records(session, nullptr, text.fed, 0);
    }
}

bool text_stream_end(WebSession& session)
{
    const TextStream& text = session.text;
    const bool too_many_lines = text.scan.lines > max_record_count;
    const auto count = static_cast<std::uint32_t>(too_many_lines ? 0 : text.scan.lines);
    if (too_many_lines || !record_list_fits(text.record_lengths.data(), count)) {
        // The command line's words for the text it refuses.
        const std::string shown = shown_name(text.name.c_str());
        CapturedText err = capture_begin();
        if (too_many_lines)
            write_too_many_lines_message(err.stream, shown.c_str(), text.scan.lines);
        else
            write_too_large_message(err.stream, shown.c_str());
        session.result.message = capture_end(err);
        return false;
    }
    FieldWriter& writer = begin_fields(session);
    write_header(writer, session.choices.settings.header, session.choices.date);
    RecordListCursor list;
    while (!write_record_list(writer, text.record_lengths.data(), count, list))
        take_fields(session);
    take_fields(session);
    return true;
}

}  // namespace kestrel
