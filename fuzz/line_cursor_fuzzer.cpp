// Fuzzes text mode: any bytes as the text, scanned whole, on threads and in chunks, checked against the database written from them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/big_endian.h"
#include "fuzz/fuzz_check.h"
#include "os/mapped_read.h"
#include "pdb/pdb_writer.h"
#include "tests/reference_lines.h"
#include "text/line_cursor.h"

namespace kestrel {

namespace {

unsigned char field_staging[field_writer_staging_size];
ByteSpan field_pieces[field_writer_max_pieces];

void append_gathered(FieldWriter& writer, std::string& out)
{
    const FieldGather gathered = field_writer_take(writer);
    for (int i = 0; i < gathered.count; ++i)
        out.append(reinterpret_cast<const char*>(gathered.pieces[i].bytes), gathered.pieces[i].size);
}

/// A table of its own for each scan, made once: every run writes what it reads.
struct OwnTable {
    std::vector<std::uint64_t> starts = std::vector<std::uint64_t>(max_record_count);
    std::vector<std::uint64_t> record_lengths = std::vector<std::uint64_t>(max_record_count);
    LineTable table()
    {
        return LineTable{starts.data(), record_lengths.data(), max_record_count};
    }
};

/// The whole database of the lines in table, as kestrel -a writes it.
std::string database_of(const unsigned char* data, OwnTable& own, std::uint32_t lines)
{
    std::string database;
    FieldWriter writer;
    field_writer_begin(writer,
                       FieldMemory{field_staging, sizeof field_staging, field_pieces, field_writer_max_pieces});
    write_header(writer, HeaderFields{}, 0);
    RecordListCursor list;
    while (!write_record_list(writer, own.record_lengths.data(), lines, list))
        append_gathered(writer, database);
    std::uint32_t next = 0;
    while (!write_line_records(writer, data, own.table(), lines, next))
        append_gathered(writer, database);
    append_gathered(writer, database);
    return database;
}

}  // namespace

}  // namespace kestrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrel;
    static OwnTable whole;
    static OwnTable threaded;
    static OwnTable chunked;
    std::uint64_t lines = 0;
    check(scan_lines(data, size, whole.table(), LineScanParts{}, lines), "the scan on one thread");
    const std::uint64_t stored = lines < max_record_count ? lines : max_record_count;

    // The independent splitter finds the same lines.
    const std::vector<ReferenceLine> expected =
        reference_lines(std::string(reinterpret_cast<const char*>(data), size));
    check(expected.size() == lines, "the count of the splitter");
    for (std::uint64_t j = 0; j < stored; ++j)
        check(whole.starts[j] == expected[j].start && whole.record_lengths[j] == expected[j].kept + 1,
              "the lines of the splitter");

    // The same image shared out among threads: the same lines.
    static OwnTable part_tables[max_line_scan_parts - 1];
    LineScanParts parts;
    parts.threads = 1 + static_cast<int>(size % 4);
    parts.run = read_mapping_in_parts;
    for (int k = 0; k + 1 < max_line_scan_parts; ++k)
        parts.part_tables[k] = part_tables[k].table();
    std::uint64_t threaded_lines = 0;
    check(scan_lines(data, size, threaded.table(), parts, threaded_lines) && threaded_lines == lines,
          "the count on threads");
    for (std::uint64_t j = 0; j < stored; ++j)
        check(threaded.starts[j] == whole.starts[j] && threaded.record_lengths[j] == whole.record_lengths[j],
              "the lines on threads");

    // The text in chunks whose lengths the input itself chooses, empty ones
    // too, each in a buffer of its own: the same lines.
    LineCursor scan;
    line_cursor_start(scan, chunked.table());
    LineTally tally;
    bool last_empty = false;
    for (std::size_t at = 0, k = 0; at < size; ++k) {
        std::size_t length = data[k % size] % 67;
        // An empty chunk now and then, but never two in a row, or the text never ends.
        if (length == 0 && last_empty)
            length = 1;
        last_empty = length == 0;
        if (length > size - at)
            length = size - at;
        const std::vector<unsigned char> chunk(data + at, data + at + length);
        line_cursor_feed(scan, chunk.data(), chunk.size());
        check(tally_lines(tally, chunk.data(), chunk.size(), ~std::uint64_t{0}) == chunk.size(),
              "the tally takes every byte");
        at += length;
    }
    line_cursor_finish(scan);
    check(scan.lines == lines, "the count in chunks");
    check(tally.lines == lines, "the tally of the stream");
    for (std::uint64_t j = 0; j < stored; ++j)
        check(chunked.starts[j] == whole.starts[j] && chunked.record_lengths[j] == whole.record_lengths[j],
              "the lines in chunks");

    if (lines > max_record_count)
        return 0;

    // The offsets in the record list must point at the records as written.
    const auto count = static_cast<std::uint32_t>(lines);
    const std::string database = database_of(data, whole, count);
    check(database == database_of(data, chunked, count), "the database of the chunked scan");
    const std::size_t written_size = database.size();

    const auto* bytes = reinterpret_cast<const unsigned char*>(database.data());
    check(written_size >= static_cast<std::size_t>(80 + 8 * lines), "header and record list");
    check(kestrel::load_be16(bytes + 76) == lines, "record count");
    for (std::uint32_t j = 0; j < count; ++j) {
        const unsigned char* entry = bytes + 78 + 8 * j;
        const std::uint32_t offset = kestrel::load_be32(entry);
        check(kestrel::load_be32(entry + 4) == j, "unique ID is the index");
        check(j > 0 || offset == static_cast<std::uint32_t>(80 + 8 * lines),
              "the first record follows the gap");
        const std::uint32_t next =
            j + 1 < count ? kestrel::load_be32(entry + 8) : static_cast<std::uint32_t>(written_size);
        check(offset < next && next <= written_size, "records follow each other");
        check(bytes[next - 1] == 0, "a record ends in its zero byte");
        check(std::memchr(bytes + offset, 0, next - offset - 1) == nullptr,
              "nothing after the zero byte");
    }
    check(lines > 0 || written_size == 80, "no lines, no records");
    return 0;
}
