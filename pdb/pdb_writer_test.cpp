/*
 * Exercises the field writer: the bytes it lays down, and how it hands over gathered pieces when
 * its memory fills. TestMemory owns the buffers, the written_by helpers run a callback and join
 * what was taken into one string, and GatherLog also keeps the pieces so that their addresses can
 * be checked. Taken pieces may lie in the staging buffer, which the next put overwrites, so their
 * bytes are copied out at once, and a last take fetches what is left.
 */
#include "pdb/pdb_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

/// The writer's memory in a test: as large as the road's, or smaller, so that
/// a write is taken in several gathers.
struct TestMemory {
    // writer keeps raw pointers into staging and pieces, so neither vector may grow, and a copied
    // TestMemory would still put into the first one's buffers.
    explicit TestMemory(std::size_t staging_size = field_writer_staging_size,
                        int max_pieces = field_writer_max_pieces)
        : staging(staging_size), pieces(static_cast<std::size_t>(max_pieces))
    {
        field_writer_begin(writer, FieldMemory{staging.data(), staging.size(), pieces.data(), max_pieces});
    }
    FieldWriter writer;
    std::vector<unsigned char> staging;
    std::vector<ByteSpan> pieces;
};

void append_gathered(FieldWriter& writer, std::string& out)
{
    const FieldGather gathered = field_writer_take(writer);
    for (int i = 0; i < gathered.count; ++i)
        out.append(reinterpret_cast<const char*>(gathered.pieces[i].bytes), gathered.pieces[i].size);
}

/// What write puts, taken whenever it says the writer is full.
std::string written_by(const std::function<bool(FieldWriter&)>& write,
                       std::size_t staging_size = field_writer_staging_size)
{
    std::string out;
    TestMemory memory(staging_size);
    // A write that returns false is called again, so it must keep its own place, as a
    // RecordListCursor does. The memory must hold at least one step: with 4 bytes of staging an
    // 8-byte record entry would never fit and the loop would not end.
    while (!write(memory.writer))
        append_gathered(memory.writer, out);
    append_gathered(memory.writer, out);
    return out;
}

std::string written_by(const std::function<void(FieldWriter&)>& write)
{
    // Naming the type picks the overload above; a bare lambda returning bool converts to either
    // std::function, and the call would be ambiguous.
    return written_by(std::function<bool(FieldWriter&)>([&](FieldWriter& writer) {
        write(writer);
        return true;
    }));
}

TEST(FieldWriter, WritesMostSignificantByteFirst)
{
    struct Row {
        std::string expected;
        std::function<void(FieldWriter&)> write;
    };
    // put_byte keeps the low eight bits, so 0x17f leaves 0x7f. A run of 0 bytes adds nothing, and
    // "abc" in width 4 has room for just its terminating zero.
    const Row rows[] = {
        {std::string("\x7f", 1), [](FieldWriter& w) { put_byte(w, 0x17f); }},
        {std::string("\x12\x34", 2), [](FieldWriter& w) { put_u16(w, 0x1234); }},
        {std::string("\x00\x0a", 2), [](FieldWriter& w) { put_u16(w, attribute_backup | attribute_read_only); }},
        {std::string("\x00\x00\x03\xe8", 4), [](FieldWriter& w) { put_u32(w, 1000); }},
        {std::string("\xff\xff\xff\xfe", 4), [](FieldWriter& w) { put_u32(w, 0xfffffffeu); }},
        {std::string("", 0), [](FieldWriter& w) { put_bytes(w, "abc", 0); }},
        {std::string("a\0b", 3), [](FieldWriter& w) { put_bytes(w, "a\0b", 3); }},
        {std::string("Kstr\0\0\0\0", 8), [](FieldWriter& w) { put_padded_string(w, "Kstr", 8); }},
        {std::string("\0\0\0\0", 4), [](FieldWriter& w) { put_padded_string(w, "", 4); }},
        {std::string("abc\0", 4), [](FieldWriter& w) { put_padded_string(w, "abc", 4); }},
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
    // 0x7C25B080 is 2082844800. Added to 2212122495 it gives 4294967295, the largest field value;
    // one second more wraps to 0.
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
    // The default name is longer, so after this copy "e-Kstr" still stands at 7 to 12, behind the
    // zeros. The header must show zeros there, because put_padded_string stops at the first zero
    // and pads from it.
    std::memcpy(fields.name, "Notes\0\0", 7);
    fields.attributes = attribute_backup | attribute_read_only;
    std::memcpy(fields.type, "TXT\0", 4);
    std::memcpy(fields.creator, "ABCD", 4);
    const std::string header = written_by([&](FieldWriter& w) { write_header(w, fields, 0x01020304u); });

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
    // Three records start at 78 + 3 * 8 + 2 = 104, or 0x68; lengths 2 and 1 move the next two to
    // 0x6a and 0x6b. The last length enters no offset, so even 2^32 bytes is allowed there.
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
        RecordListCursor at;
        EXPECT_TRUE(same_bytes(row.expected, written_by(std::function<bool(FieldWriter&)>([&](FieldWriter& w) {
                                   return write_record_list(w, row.record_lengths.data(), count, at);
                               }))));
    }

    // A list taken in many gathers carries on the sum from one to the next.
    const std::vector<std::uint64_t> ones(9000, 1);
    // With 1000 bytes of staging the first gather takes the count and 124 entries, 994 bytes, and
    // the 6 left hold no entry. The next ones take 125 each, and the last has one entry and the
    // gap.
    RecordListCursor at;
    const std::string list =
        written_by(std::function<bool(FieldWriter&)>(
                       [&](FieldWriter& w) { return write_record_list(w, ones.data(), 9000, at); }),
                   1000);
    ASSERT_EQ(2 + 9000 * 8 + 2u, list.size());
    EXPECT_EQ(78u + 9000 * 8 + 2 + 8999, get_be32(list, 2 + 8999 * 8));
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

/// Every gather's pieces, as they were taken.
struct GatherLog {
    // The spans are copied because the writer reuses its piece array. Their addresses and sizes
    // stay good for comparison, but staged contents do not, which is why bytes holds the text.
    std::vector<std::vector<ByteSpan>> calls;
    std::string bytes;

    void take(FieldWriter& writer)
    {
        const FieldGather gathered = field_writer_take(writer);
        calls.emplace_back(gathered.pieces, gathered.pieces + gathered.count);
        for (int i = 0; i < gathered.count; ++i)
            bytes.append(reinterpret_cast<const char*>(gathered.pieces[i].bytes), gathered.pieces[i].size);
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
    // Each run takes one piece and the byte after it another, so these need 4 * max_pieces + 6
    // pieces and cannot go in one gather.
    for (std::size_t i = 0; i < 2 * max_pieces + 3; ++i)
        mixed.push_back(limit + i % 5);
    // The 300 short runs come to 306900 bytes against 262144 of staging: 256 fit, and the next
    // forces a take.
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
        // All runs exist before the first put and outlive the last check, since the writer refers
        // to long ones where they lie. The changing letter makes swapped neighbours show.
        for (std::size_t i = 0; i < row.run_lengths.size(); ++i) {
            runs.push_back(std::string(row.run_lengths[i], static_cast<char>('a' + i % 26)));
            expected += runs.back();
            if (row.byte_after_each)
                expected += '\0';
        }
        GatherLog log;
        TestMemory memory;
        for (const std::string& run : runs) {
            const bool in_place = run.size() >= limit;
            // A run in place uses no staging, only pieces; the byte after it does. Room is asked
            // for both puts at once, so no take falls between them.
            const std::size_t staged = (in_place ? 0 : run.size()) + (row.byte_after_each ? 1 : 0);
            if (!field_writer_room(memory.writer, staged, in_place ? 1 : 0))
                log.take(memory.writer);
            put_bytes(memory.writer, run.data(), run.size());
            if (row.byte_after_each)
                put_byte(memory.writer, 0);
        }
        EXPECT_EQ(expected.size(), memory.writer.written);
        log.take(memory.writer);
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
        // Equal only if each long run went out whole and once: one copied to staging would lower
        // the count, one split in two would raise it.
        EXPECT_EQ(long_runs, in_place);
    }
}

// The writer says it is full before a put would run past its staging buffer
// or leave a gather more pieces than its memory holds; a take empties it.
TEST(FieldWriter, RoomEndsAtTheCallersMemory)
{
    struct Row {
        bool expected;
        const char* title;
        /// Staged bytes and runs in place put first, then what is asked.
        std::size_t staged;
        int runs;
        std::size_t asked;
        int asked_runs;
    };
    // In the last row ten staged bytes and four runs have used five of six pieces. One more run is
    // counted as two, for staged bytes it might close, plus one for what follows: 5 + 2 + 1 is
    // more than 6.
    const Row rows[] = {
        {true, "the whole staging buffer", 0, 0, 64, 0},
        {false, "a byte past it", 0, 0, 65, 0},
        {true, "the rest of it", 40, 0, 24, 0},
        {false, "a byte past the rest", 40, 0, 25, 0},
        {true, "a run beside staged bytes", 10, 0, 0, 1},
        {true, "a second run", 10, 1, 1, 1},
        {false, "a run and a byte after it, with no piece left for the byte", 10, 4, 1, 1},
    };
    const std::string run(field_writer_copy_limit, 'r');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        TestMemory memory(64, 6);
        if (row.staged > 0)
            put_space(memory.writer, row.staged);
        for (int k = 0; k < row.runs; ++k)
            put_bytes(memory.writer, run.data(), run.size());
        EXPECT_EQ(row.expected, field_writer_room(memory.writer, row.asked, row.asked_runs));
        const FieldGather gathered = field_writer_take(memory.writer);
        EXPECT_EQ(row.runs + (row.staged > 0 ? 1 : 0), gathered.count);
        EXPECT_TRUE(field_writer_room(memory.writer, 64));
        // With nothing staged, a take closes no empty piece.
        EXPECT_EQ(0, field_writer_take(memory.writer).count);
    }
}

}  // namespace

}  // namespace kestrel
