#include "pdb/pdb_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

struct StringOutput final : FieldOutput {
    std::string& out;
    explicit StringOutput(std::string& text) : out(text) {}

    bool take(const ByteSpan* pieces, int count) override
    {
        for (int i = 0; i < count; ++i)
            out.append(reinterpret_cast<const char*>(pieces[i].bytes), pieces[i].size);
        return true;
    }
};

std::string written_by(const std::function<void()>& write)
{
    std::string out;
    StringOutput output(out);
    field_writer_attach(output);
    write();
    EXPECT_TRUE(field_writer_flush());
    return out;
}

TEST(FieldWriter, WritesMostSignificantByteFirst)
{
    struct Row {
        std::string expected;
        std::function<void()> write;
    };
    const Row rows[] = {
        {std::string("\x7f", 1), [] { put_byte(0x17f); }},
        {std::string("\x12\x34", 2), [] { put_u16(0x1234); }},
        {std::string("\x00\x0a", 2), [] { put_u16(attribute_backup | attribute_read_only); }},
        {std::string("\x00\x00\x03\xe8", 4), [] { put_u32(1000); }},
        {std::string("\xff\xff\xff\xfe", 4), [] { put_u32(0xfffffffeu); }},
        {std::string("", 0), [] { put_bytes("abc", 0); }},
        {std::string("a\0b", 3), [] { put_bytes("a\0b", 3); }},
        {std::string("Kstr\0\0\0\0", 8), [] { put_padded_string("Kstr", 8); }},
        {std::string("\0\0\0\0", 4), [] { put_padded_string("", 4); }},
        {std::string("abc\0", 4), [] { put_padded_string("abc", 4); }},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(same_bytes(row.expected, written_by(row.write)));
}

TEST(FieldWriter, DatesCountFrom1904AndWrapAt32Bits)
{
    struct Row {
        std::uint32_t expected;
        std::time_t unix_seconds;
    };
    const Row rows[] = {
        {0x7C25B080u, 0},
        {0x7C25B081u, 1},
        {0xFFFFFFFFu, 2212122495},
        // 2040-02-06 06:28:16 UTC: the field wraps to zero.
        {0u, 2212122496},
        {0x00000001u, 2212122497},
        {0x7C25B07Fu, -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, palm_date(row.unix_seconds)) << row.unix_seconds;
}

TEST(FieldWriter, HeaderFieldsSitAtTheirOffsets)
{
    HeaderFields fields;
    std::memcpy(fields.name, "Notes\0\0", 7);
    fields.attributes = attribute_backup | attribute_read_only;
    std::memcpy(fields.type, "TXT\0", 4);
    std::memcpy(fields.creator, "ABCD", 4);
    const std::string header = written_by([&] { write_header(fields, 0x01020304u); });

    std::string expected("Notes", 5);
    expected.resize(32, '\0');
    expected += std::string("\x00\x0a" "\x00\x00" "\x01\x02\x03\x04" "\x01\x02\x03\x04", 12);
    expected += std::string(16, '\0');
    expected += std::string("TXT\0ABCD", 8);
    expected += std::string(8, '\0');
    ASSERT_EQ(76u, expected.size());
    EXPECT_TRUE(same_bytes(expected, header));
}

// The list's offsets are the running sum of the lengths before each record,
// from just past the gap; the unique ID is the record's index.
TEST(FieldWriter, RecordListPointsAtRecordsInOrder)
{
    struct Row {
        std::string expected;
        std::vector<std::uint64_t> record_lengths;
    };
    const Row rows[] = {
        {std::string("\x00\x00" "\x00\x00", 4), {}},
        {std::string("\x00\x01" "\x00\x00\x00\x58\x00\x00\x00\x00" "\x00\x00", 12), {7}},
        {std::string("\x00\x03"
                     "\x00\x00\x00\x68\x00\x00\x00\x00"
                     "\x00\x00\x00\x6a\x00\x00\x00\x01"
                     "\x00\x00\x00\x6b\x00\x00\x00\x02"
                     "\x00\x00",
                     28),
         {2, 1, 0x1'0000'0000u}},
    };
    for (const Row& row : rows) {
        const auto count = static_cast<std::uint32_t>(row.record_lengths.size());
        EXPECT_TRUE(same_bytes(row.expected,
                               written_by([&] { write_record_list(row.record_lengths.data(), count); })));
    }

    // Entries beyond one block of the writer's space carry on the sum.
    const std::vector<std::uint64_t> ones(9000, 1);
    const std::string list = written_by([&] { write_record_list(ones.data(), 9000); });
    ASSERT_EQ(2 + 9000 * 8 + 2u, list.size());
    const auto* last = reinterpret_cast<const unsigned char*>(list.data()) + 2 + 8999 * 8;
    EXPECT_EQ(78u + 9000 * 8 + 2 + 8999, std::uint32_t{last[0]} << 24 | std::uint32_t{last[1]} << 16 |
                                             std::uint32_t{last[2]} << 8 | last[3]);
}

TEST(FieldWriter, RecordListFitsWhileTheLastRecordStartsWithin32Bits)
{
    struct Row {
        bool expected;
        std::vector<std::uint64_t> record_lengths;
    };
    // One record starts at 80 + 8 = 88, two at 96 and 96 + the first's length.
    const Row rows[] = {
        {true, {}},
        {true, {0xFFFF'FFFF'FFu}},
        {true, {0xFFFF'FFFFu - 96, 5}},
        {false, {0xFFFF'FFFFu - 95, 5}},
        {false, {0x8000'0000u, 0x8000'0000u, 1}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, record_list_fits(row.record_lengths.data(),
                                                 static_cast<std::uint32_t>(row.record_lengths.size())))
            << ::testing::PrintToString(row.record_lengths);
}

/// What an output saw: every call's pieces, as they were handed over.
struct DrainLog final : FieldOutput {
    std::vector<std::vector<ByteSpan>> calls;
    std::string bytes;
    /// Calls accepted before the output starts to fail; negative for no failure.
    int accept = -1;

    bool take(const ByteSpan* pieces, int count) override
    {
        if (accept == 0)
            return false;
        if (accept > 0)
            accept--;
        calls.emplace_back(pieces, pieces + count);
        for (int i = 0; i < count; ++i)
            bytes.append(reinterpret_cast<const char*>(pieces[i].bytes), pieces[i].size);
        return true;
    }
};

bool points_into(const std::string& text, const ByteSpan& piece)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    return piece.bytes >= begin && piece.bytes + piece.size <= begin + text.size();
}

// Runs of bytes from the copy limit up are handed over where they lie, shorter
// ones are copied; no call takes more pieces than one writev can.
TEST(FieldWriter, GathersLongRunsInPlaceAndCopiesShortOnes)
{
    struct Row {
        const char* title;
        std::vector<std::size_t> run_lengths;
        /// A put_byte after each run, which then shares no piece with the next.
        bool byte_after_each;
    };
    const std::size_t limit = field_writer_copy_limit;
    const std::size_t max_pieces = static_cast<std::size_t>(field_writer_max_pieces);
    std::vector<std::size_t> mixed;
    for (std::size_t i = 0; i < 2 * max_pieces + 3; ++i)
        mixed.push_back(limit + i % 5);
    const Row rows[] = {
        {"one byte short of the limit", {limit - 1}, false},
        {"at the limit", {limit}, false},
        {"one past the limit", {limit + 1}, false},
        {"a long run for every piece", std::vector<std::size_t>(max_pieces + 1, limit), false},
        {"long runs with a byte after each", mixed, true},
        {"short runs past the staging buffer", std::vector<std::size_t>(300, limit - 1), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        std::vector<std::string> runs;
        std::string expected;
        for (std::size_t i = 0; i < row.run_lengths.size(); ++i) {
            runs.push_back(std::string(row.run_lengths[i], static_cast<char>('a' + i % 26)));
            expected += runs.back();
            if (row.byte_after_each)
                expected += '\0';
        }
        DrainLog log;
        field_writer_attach(log);
        for (const std::string& run : runs) {
            put_bytes(run.data(), run.size());
            if (row.byte_after_each)
                put_byte(0);
        }
        EXPECT_EQ(expected.size(), field_writer.written);
        ASSERT_TRUE(field_writer_flush());
        EXPECT_TRUE(log.bytes == expected) << "the bytes differ";
        std::size_t in_place = 0;
        for (const std::vector<ByteSpan>& call : log.calls) {
            EXPECT_LE(call.size(), static_cast<std::size_t>(field_writer_max_pieces));
            for (const ByteSpan& piece : call) {
                bool from_a_run = false;
                for (const std::string& run : runs)
                    from_a_run = from_a_run || points_into(run, piece);
                if (from_a_run) {
                    EXPECT_GE(piece.size, field_writer_copy_limit);
                    in_place++;
                }
            }
        }
        std::size_t long_runs = 0;
        for (const std::string& run : runs)
            long_runs += run.size() >= field_writer_copy_limit ? 1 : 0;
        EXPECT_EQ(long_runs, in_place);
    }
}

TEST(FieldWriter, NothingIsHandedOnAfterADrainFails)
{
    const std::string run(5000, 'r');
    DrainLog log;
    log.accept = 1;
    field_writer_attach(log);
    put_u32(1);
    EXPECT_TRUE(field_writer_flush());
    put_bytes(run.data(), run.size());
    EXPECT_FALSE(field_writer_flush());
    put_u32(2);
    put_bytes(run.data(), run.size());
    EXPECT_FALSE(field_writer_flush());
    EXPECT_EQ(1u, log.calls.size());
    EXPECT_EQ(std::string("\0\0\0\1", 4), log.bytes);
}

}  // namespace

