/*
 * Checks the reading of Palm OS databases against images built byte by byte in memory: the header,
 * the spans of records and information blocks, both kinds of list entry, and dates. database_with
 * lays out a header and record list, opened turns the bytes into a DatabaseImage, and the tests
 * ask that image for spans or entries. Opening succeeds even where offsets are wrong; such faults
 * show only in the span asked for.
 */
#include "pdb/pdb_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

/// A record database of zero bytes: the given entry offsets, the given
/// record count (the number of offsets when negative), size bytes in all.
std::string database_with(const std::vector<std::uint32_t>& offsets, std::size_t size,
                          long count = -1)
{
    // The buffer is at first large enough for every entry, so the stores below stay in bounds even
    // when size ends inside the list; the resize at the end then cuts the file to length.
    std::string bytes(std::max<std::size_t>(size, 78 + 8 * offsets.size()), '\0');
    const std::size_t records = count < 0 ? offsets.size() : static_cast<std::size_t>(count);
    bytes.replace(76, 2, be16_bytes(static_cast<std::uint16_t>(records)));
    for (std::size_t i = 0; i < offsets.size(); ++i)
        store_be32(bytes, 78 + 8 * i, offsets[i]);
    bytes.resize(size);
    return bytes;
}

DatabaseImage opened(const std::string& bytes)
{
    DatabaseImage db;
    EXPECT_TRUE(open_database(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), db));
    return db;
}

TEST(PdbReader, OnlyAWholeHeaderIsADatabase)
{
    const std::string header(78, '\0');
    DatabaseImage db;
    EXPECT_FALSE(open_database(nullptr, 0, db));
    EXPECT_FALSE(open_database(reinterpret_cast<const unsigned char*>(header.data()), 77, db));
    EXPECT_TRUE(open_database(reinterpret_cast<const unsigned char*>(header.data()), 78, db));
    EXPECT_EQ(0u, db.header.record_count);
    EXPECT_EQ(0u, db.entries_present);
}

// A record runs to the start of the next one, the last to the end of the file. A bad neighbour
// spoils the record before it: with 96 and 200 in 104 bytes the first faults too, while with 100
// and 96 the second still gets its 8 bytes.
TEST(PdbReader, RecordSpans)
{
    struct Span {
        SpanFault fault;
        std::size_t start;
        std::size_t length;
    };
    struct Row {
        const char* title;
        std::vector<Span> expected;
        std::vector<std::uint32_t> offsets;
        std::size_t size;
        // With a count of 3 in 90 bytes, the 12 bytes after the header hold one whole entry, 78 to
        // 86, so record 1 has no entry to read.
        long count;
    };
    const Row rows[] = {
        {"back to back", {{span_ok, 96, 4}, {span_ok, 100, 4}}, {96, 100}, 104, -1},
        {"the gap is not needed", {{span_ok, 86, 2}}, {86}, 88, -1},
        {"an empty last record at the very end", {{span_ok, 96, 8}, {span_ok, 104, 0}}, {96, 104}, 104, -1},
        {"equal offsets make an empty record", {{span_ok, 96, 0}, {span_ok, 96, 8}}, {96, 96}, 104, -1},
        {"the next record past the end", {{span_past_end, 0, 0}, {span_past_end, 0, 0}}, {96, 200}, 104, -1},
        {"out of order", {{span_out_of_order, 0, 0}, {span_ok, 96, 8}}, {100, 96}, 104, -1},
        {"inside the header", {{span_inside_list, 0, 0}, {span_ok, 100, 4}}, {40, 100}, 104, -1},
        {"inside the record list", {{span_inside_list, 0, 0}}, {80}, 104, -1},
        {"list cut short: one entry of three", {{span_past_end, 0, 0}, {span_entry_missing, 0, 0}},
         {96}, 90, 3},
        {"list cut short, pointing into it", {{span_inside_list, 0, 0}, {span_entry_missing, 0, 0}},
         {80}, 90, 3},
        {"count far past the file", {{span_entry_missing, 0, 0}}, {}, 78, 65535},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const std::string bytes = database_with(row.offsets, row.size, row.count);
        const DatabaseImage db = opened(bytes);
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            const BlockSpan span = record_span(db, i);
            EXPECT_EQ(row.expected[i].fault, span.fault) << "record " << i;
            if (span.fault == span_ok) {
                EXPECT_EQ(row.expected[i].start, span.start) << "record " << i;
                EXPECT_EQ(row.expected[i].length, span.length) << "record " << i;
            }
        }
    }
}

// A block runs to the next block or the first record: at 86 and 90, with the record at 100, the
// lengths are 4 and 10. An offset of 0 means no block. With 96 and 90 the first block would end
// before it starts, and both count as out of order.
TEST(PdbReader, InfoBlockSpans)
{
    struct Row {
        const char* title;
        SpanFault expected_app;
        std::size_t expected_app_length;
        SpanFault expected_sort;
        std::size_t expected_sort_length;
        std::uint32_t app;
        std::uint32_t sort;
    };
    // One record at 100 in a file of 104 bytes; the list ends at 86.
    const Row rows[] = {
        {"neither", span_absent, 0, span_absent, 0, 0, 0},
        {"application info up to the record", span_ok, 14, span_absent, 0, 86, 0},
        {"both", span_ok, 4, span_ok, 10, 86, 90},
        {"sort info alone", span_absent, 0, span_ok, 2, 0, 98},
        {"application info past the end", span_past_end, 0, span_absent, 0, 200, 0},
        {"application info after the record", span_out_of_order, 0, span_absent, 0, 102, 0},
        {"application info inside the list", span_inside_list, 0, span_absent, 0, 40, 0},
        {"sort info before application info", span_out_of_order, 0, span_out_of_order, 0, 96, 90},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        std::string bytes = database_with({100}, 104);
        store_be32(bytes, 52, row.app);
        store_be32(bytes, 56, row.sort);
        const DatabaseImage db = opened(bytes);
        const BlockSpan app = app_info_span(db);
        const BlockSpan sort = sort_info_span(db);
        EXPECT_EQ(row.expected_app, app.fault);
        // Lengths are compared in faulted rows too, so a span without a usable block must report
        // 0.
        EXPECT_EQ(row.expected_app_length, app.length);
        EXPECT_EQ(row.expected_sort, sort.fault);
        EXPECT_EQ(row.expected_sort_length, sort.length);
    }
}

TEST(PdbReader, EntriesOfBothKinds)
{
    std::string records = database_with({96, 100}, 104);
    // Entry 1 begins at 78 + 8 = 86: four offset bytes, the attribute byte, then the 24-bit unique
    // ID.
    records[78 + 8 + 4] = '\x5A';
    records[78 + 8 + 5] = '\x12';
    records[78 + 8 + 6] = '\x34';
    records[78 + 8 + 7] = '\x56';
    const DatabaseImage record_db = opened(records);
    EXPECT_FALSE(record_db.resource);
    EXPECT_EQ(0x5Au, read_record_entry(record_db, 1).attributes);
    EXPECT_EQ(0x123456u, read_record_entry(record_db, 1).unique_id);

    // Resource entries: type, 16-bit ID, offset; 10 bytes each.
    std::string resources(78, '\0');
    // Byte 33 is the low half of the big-endian attributes at 32; its lowest bit marks a resource
    // database.
    resources[33] = 0x01;
    resources[77] = 2;
    // The explicit length of 10 keeps the zero bytes inside each literal. Two entries end the list
    // at 98, or 0x62, where the first resource starts with no gap; the second starts at 0x64.
    resources += std::string("code\x00\x07\x00\x00\x00\x62", 10) +
                 std::string("data\x01\x00\x00\x00\x00\x64", 10) + "ab" + "cd";
    const DatabaseImage resource_db = opened(resources);
    EXPECT_TRUE(resource_db.resource);
    EXPECT_EQ(98u, resource_db.list_end);
    const RecordEntry second = read_record_entry(resource_db, 1);
    EXPECT_EQ("data", std::string(reinterpret_cast<const char*>(second.resource_type), 4));
    EXPECT_EQ(0x0100u, second.resource_id);
    EXPECT_EQ(100u, second.offset);
    EXPECT_EQ(2u, record_span(resource_db, 0).length);
    EXPECT_EQ(span_ok, record_span(resource_db, 1).fault);
}

// The result is signed and wider than 32 bits: 0 lies 2082844800 seconds before 1970, and
// 0xFFFFFFFF gives 4294967295 - 2082844800 = 2212122495.
TEST(PdbReader, DatesCountFrom1904)
{
    EXPECT_EQ(-2082844800, unix_time_of(0));
    EXPECT_EQ(0, unix_time_of(0x7C25B080u));
    EXPECT_EQ(2212122495, unix_time_of(0xFFFFFFFFu));
}

}  // namespace

}  // namespace kestrel
