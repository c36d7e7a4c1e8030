// Fuzzes text mode: any bytes as the input image, checked against the database written from them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pdb/pdb_writer.h"
#include "text/line_cursor.h"

namespace {

std::uint32_t be32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

bool append_to_string(const ByteSpan* pieces, int count, void* context)
{
    auto& out = *static_cast<std::string*>(context);
    for (int i = 0; i < count; ++i)
        out.append(reinterpret_cast<const char*>(pieces[i].bytes), pieces[i].size);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const long length = static_cast<long>(size);
    const long lines = count_lines(data, length);

    // The same image shared out among threads: the same lines.
    const long stored = lines < max_record_count ? lines : max_record_count;
    const std::vector<LineSpan> spans(line_spans, line_spans + stored);
    const LineScanSettings saved = line_scan_settings;
    line_scan_settings = LineScanSettings{0, 1 + static_cast<int>(size % 4)};
    check(count_lines(data, length) == lines, "the count on threads");
    line_scan_settings = saved;
    for (long j = 0; j < stored; ++j)
        check(line_spans[j].start == spans[j].start && line_spans[j].record_length == spans[j].record_length,
              "the lines on threads");

    // Lines taken one by one: no line end inside, and as many as were counted.
    std::string line(size + 1, '\0');
    line_cursor_reset(data, length);
    long taken = 0;
    while (line_cursor_next(line.data(), length + 1)) {
        const std::size_t kept = std::strlen(line.c_str());
        check(std::memchr(line.data(), '\r', kept) == nullptr, "no CR in a line");
        check(std::memchr(line.data(), '\n', kept) == nullptr, "no LF in a line");
        check(static_cast<long>(kept) + 1 == line_record_length(), "record length of the line");
        taken++;
    }
    check(taken == lines, "the count equals the lines taken");
    if (lines > max_record_count)
        return 0;

    // The offsets in the record list must point at the records as written.
    std::string database;
    field_writer_attach(append_to_string, &database);
    write_header(HeaderFields{}, 0);
    write_text_records(data, lines);
    check(field_writer_flush(), "the writer drained");
    const std::size_t written_size = database.size();

    const auto* bytes = reinterpret_cast<const unsigned char*>(database.data());
    check(written_size >= static_cast<std::size_t>(80 + 8 * lines), "header and record list");
    check((bytes[76] << 8 | bytes[77]) == lines, "record count");
    for (long j = 0; j < lines; ++j) {
        const unsigned char* entry = bytes + 78 + 8 * j;
        const std::uint32_t offset = be32(entry);
        check(be32(entry + 4) == static_cast<std::uint32_t>(j), "unique ID is the index");
        check(j > 0 || offset == static_cast<std::uint32_t>(80 + 8 * lines),
              "the first record follows the gap");
        const std::uint32_t next =
            j + 1 < lines ? be32(entry + 8) : static_cast<std::uint32_t>(written_size);
        check(offset < next && next <= written_size, "records follow each other");
        check(bytes[next - 1] == 0, "a record ends in its zero byte");
        check(std::memchr(bytes + offset, 0, next - offset - 1) == nullptr,
              "nothing after the zero byte");
    }
    check(lines > 0 || written_size == 80, "no lines, no records");
    return 0;
}
