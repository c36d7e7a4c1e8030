// Doc eBooks: texts through the writer and back, the decoder on hand-made records, and what the checker
// finds.
#include "ebook/doc_book.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// Decodes one record into a buffer of one record's text and returns only the decoded.length bytes
// the decoder reports. A damaged record therefore gives the text made before the damage, while
// decoded tells the caller what went wrong and at which offset of the record.
std::string decoded_text(const std::string& record, DocDecoded& decoded)
{
    // Left uninitialised: only the first decoded.length bytes are read back.
    unsigned char text[doc_record_text];
    decoded =
        doc_decompress_record(reinterpret_cast<const unsigned char*>(record.data()), record.size(), text);
    return std::string(reinterpret_cast<const char*>(text), decoded.length);
}

/// The records as one book back: the text of each record in turn, which must all decode.
std::string book_text(const DocRecords& records)
{
    std::string text;
    // Record 0 is the header, so the text starts after its length and the loop starts at record 1.
    std::size_t at = records.lengths[0];
    for (std::size_t k = 1; k < records.lengths.size(); ++k) {
        const std::string record(reinterpret_cast<const char*>(records.bytes.data()) + at,
                                 static_cast<std::size_t>(records.lengths[k]));
        DocDecoded decoded;
        // Runs before the expectations below, since it is what fills decoded.
        text += decoded_text(record, decoded);
        EXPECT_EQ(doc_record_sound, decoded.damage) << "record " << k;
        // Only the last record may hold less than a full record of text.
        EXPECT_TRUE(k + 1 == records.lengths.size() || decoded.length == doc_record_text) << "record " << k;
        at += static_cast<std::size_t>(records.lengths[k]);
    }
    // The lengths must account for all the bytes, with nothing left over after the last record.
    EXPECT_EQ(records.bytes.size(), at);
    return text;
}

// Builds a header record by hand, 2 + 2 + 4 + 2 + 2 + 4 = 16 bytes, without store_doc_header, so
// that a test can make one that contradicts its records. Compression 1 is plain text and 2 is
// compressed; the unused field and the reading position are zero.
std::string doc_header(unsigned compression, std::uint32_t length, unsigned count, unsigned size = 4096)
{
    return be16_bytes(static_cast<std::uint16_t>(compression)) + be16_bytes(0) + be32_bytes(length) +
           be16_bytes(static_cast<std::uint16_t>(count)) + be16_bytes(static_cast<std::uint16_t>(size)) + be32_bytes(0);
}

/// A database of type TEXt and creator REAd holding the records.
std::string book_of(const std::vector<std::string>& records)
{
    // The name takes 32 bytes and the zeroed fields after it 28, which puts the type at offset 60
    // and the creator at 64. Eight more zeros and the record count end the fixed part at 78 bytes.
    std::string bytes = std::string("Book").append(28, '\0') + std::string(28, '\0') + "TEXtREAd" +
                        std::string(8, '\0') + be16_bytes(static_cast<std::uint16_t>(records.size()));
    // The first record lies after the 78 bytes, 8 bytes of list for each record and 2 bytes of
    // padding: with two records, at 78 + 16 + 2 = 96.
    std::uint32_t offset = static_cast<std::uint32_t>(78 + 8 * records.size() + 2);
    for (std::size_t k = 0; k < records.size(); ++k) {
        // Each list entry is the record's offset, then its index as a number of its own.
        bytes += be32_bytes(offset) + be32_bytes(static_cast<std::uint32_t>(k));
        offset += static_cast<std::uint32_t>(records[k].size());
    }
    // The 2 bytes counted in the first offset; without them every offset would point 2 bytes too
    // far.
    bytes += std::string(2, '\0');
    for (const std::string& record : records)
        bytes += record;
    return bytes;
}

// Makes word-like text of exactly size bytes, cutting the last word if need be. The seed is fixed
// and no library distribution is used, so the text is the same on every run and platform, and a
// shorter text is the start of a longer one.
std::string english(std::size_t size)
{
    static const char* const words[] = {"the", "licence",  "of",   "program", "a",    "to",   "and",
                                        "you", "software", "free", "copy",    "Work", "this", "may",
                                        "GNU", "source",   "code", "any",     "is",   "in",   "with"};
    std::mt19937 random(4096);
    std::string text;
    while (text.size() < size) {
        text += words[random() % (sizeof words / sizeof *words)];
        text += random() % 11 == 0 ? ".\n" : " ";
    }
    text.resize(size);
    return text;
}

TEST(DocBook, TextsComeBackWhole)
{
    std::string every_byte;
    // 20 rounds of 256 make 5120 bytes, rising and falling in turn. The pattern repeats every 512
    // bytes, well within the 2047 a copy can reach, so literal runs and copies both have a place
    // in it.
    for (int round = 0; round < 20; ++round)
        for (int byte = 0; byte < 256; ++byte)
            every_byte += static_cast<char>(round % 2 ? 255 - byte : byte);
    std::mt19937 random(27);
    std::string noise(9000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    // records counts the text records alone, without the header record.
    struct Row {
        std::size_t records;
        const char* title;
        std::string text;
    };
    // The counts are the sizes over 4096, rounded up: 10000 bytes take 3 records and 1000000 take
    // 245. The empty text has a header and no text record. The row of spaces sets a space before
    // 0x40 and 0x7F, the ends of the range that pairs with it, and before bytes outside that
    // range.
    const Row rows[] = {
        {0, "empty", ""},
        {1, "one byte", "x"},
        {1, "one byte that needs a literal run", "\xE9"},
        {1, "exactly one record", english(4096)},
        {2, "one byte more than a record", english(4097)},
        {3, "a run of one byte", std::string(10000, 'a')},
        {3, "a run of a byte that needs a literal run", std::string(10000, '\x85')},
        {3, "a run of spaces", std::string(9000, ' ')},
        {2, "every byte value, up and down", every_byte},
        {3, "bytes that do not compress", noise},
        {1, "spaces before every kind of byte", " @ \x7F \x80 \xC0 \x01 \t  ~ a"},
        {245, "a large text", english(1000000)},
    };
    for (const Row& row : rows) {
        DocRecords records;
        ASSERT_TRUE(make_doc_records(reinterpret_cast<const unsigned char*>(row.text.data()), row.text.size(),
                                     records))
            << row.title;
        // One more than the text records, for the header. It stops the test on a mismatch because
        // the lines below index into lengths.
        ASSERT_EQ(row.records + 1, records.lengths.size()) << row.title;
        DocHeader header;
        ASSERT_TRUE(read_doc_header(records.bytes.data(), records.lengths[0], header));
        EXPECT_EQ(doc_header_size, records.lengths[0]) << row.title;
        EXPECT_EQ(doc_compressed, header.compression) << row.title;
        EXPECT_EQ(0u, header.unused) << row.title;
        EXPECT_EQ(row.text.size(), header.text_length) << row.title;
        EXPECT_EQ(row.records, header.record_count) << row.title;
        EXPECT_EQ(doc_record_text, header.record_size) << row.title;
        EXPECT_EQ(0u, header.reading_position) << row.title;
        EXPECT_EQ(row.text, book_text(records)) << row.title;
        // doc_compress_record writes to a buffer of exactly this size, so even noise must stay
        // within it.
        for (std::size_t k = 1; k < records.lengths.size(); ++k)
            EXPECT_LE(records.lengths[k], doc_max_compressed) << row.title;
    }
}

TEST(DocBook, EnglishShrinksToAboutHalf)
{
    const std::string text = english(100000);
    DocRecords records;
    ASSERT_TRUE(make_doc_records(reinterpret_cast<const unsigned char*>(text.data()), text.size(), records));
    // The bound is 55000 bytes for a text of 100000, and the header record counts towards it.
    EXPECT_LT(records.bytes.size(), text.size() * 55 / 100);
}

TEST(DocBook, TheHeaderFieldsAreBigEndian)
{
    DocHeader header;
    // The fields together spell the bytes 1 to 16 in order, so a field that is swapped, misplaced
    // or of the wrong width shows up as a byte k that isn't k + 1.
    header.compression = 0x0102;
    header.unused = 0x0304;
    header.text_length = 0x05060708;
    header.record_count = 0x090A;
    header.record_size = 0x0B0C;
    header.reading_position = 0x0D0E0F10;
    unsigned char bytes[doc_header_size];
    store_doc_header(header, bytes);
    for (std::size_t k = 0; k < doc_header_size; ++k)
        EXPECT_EQ(k + 1, bytes[k]);
    DocHeader back;
    // One byte short of a header is refused; the exact size is enough.
    EXPECT_FALSE(read_doc_header(bytes, doc_header_size - 1, back));
    ASSERT_TRUE(read_doc_header(bytes, doc_header_size, back));
    EXPECT_EQ(0x05060708u, back.text_length);
    EXPECT_EQ(0x0D0E0F10u, back.reading_position);
}

TEST(DocBook, ATextPastWhatTheRecordsHoldIsRefused)
{
    // Only the size is looked at before the refusal: no text of that size is needed.
    const unsigned char byte = 'x';
    DocRecords records;
    // The pointer leads to a single byte, so the size has to be judged before the text is touched.
    EXPECT_FALSE(make_doc_records(&byte, doc_max_text + 1, records));
    EXPECT_TRUE(records.lengths.empty());
}

TEST(DocBook, TheDecoderOnEachCode)
{
    struct Row {
        std::string expected;
        const char* title;
        std::string record;
    };
    // In a copy code the low 3 bits are the length less 3 and the 11 above them the distance.
    // 0x8018 is 3 bytes from 3 back, 0x801C is 7 from 3 back and 0xBFF8 is 3 from 2047 back. A
    // byte from 0xC0 gives a space and itself with the top bit turned: 0xC1 is " A". Strings with
    // a zero inside carry their length, and the run of eight is split in two literals because a
    // hex escape would swallow the digits after it.
    const Row rows[] = {
        {"", "no codes", ""},
        {std::string("a\0\tZ\x7F", 5), "bytes that stand for themselves", std::string("a\0\tZ\x7F", 5)},
        {"\x01\x80\xFF", "a literal run of three", "\x03\x01\x80\xFF"},
        {"12345678", "a literal run of eight",
         "\x08"
         "12345678"},
        {" @", "a space and 0x40", "\xC0"},
        {" \x7F", "a space and 0x7F", "\xFF"},
        {" A B", "two space pairs", "\xC1\xC2"},
        {"abcabc", "a copy of 3 from 3 back", "abc\x80\x18"},
        {"abcabcabca", "a copy of 7 from 3 back, overlapping what it makes", "abc\x80\x1C"},
        {std::string(11, 'z'), "a copy of 10 from 1 back", "z\x80\x0F"},
        {std::string(2047, 'q') + std::string(2047, 'q').substr(0, 3), "a copy from 2047 back, the farthest",
         [] {
             // Exactly 2047 bytes come first, so the farthest copy begins at the first byte of the
             // text.
             std::string record;
             for (int k = 0; k < 2047; ++k)
                 record += 'q';
             return record + "\xBF\xF8";
         }()},
    };
    for (const Row& row : rows) {
        DocDecoded decoded;
        EXPECT_EQ(row.expected, decoded_text(row.record, decoded)) << row.title;
        EXPECT_EQ(doc_record_sound, decoded.damage) << row.title;
        // For a sound record, at is the end of the record: every byte was used.
        EXPECT_EQ(row.record.size(), decoded.at) << row.title;
    }
}

TEST(DocBook, TheDecoderOnEachDamage)
{
    struct Row {
        DocDamage expected;
        /// The offset of the code, and the text before it.
        std::size_t at;
        std::string before;
        const char* title;
        std::string record;
    };
    // One byte short of a full record, so one more byte still fits and anything longer does not.
    const std::string full(4095, 'a');
    // 4095 bytes: a byte and 409 copies of 10 and one of 4 from 1 back.
    std::string made_full = "a";
    // 1 + 409 * 10 + 4 = 4095 bytes of text from 1 + 409 * 2 + 2 = 821 bytes of codes.
    for (int k = 0; k < 409; ++k)
        made_full += "\x80\x0F";
    made_full += "\x80\x09";
    // A code that would pass 4096 adds nothing at all: the pair, the run and the copy leave the
    // text at 4095 bytes although one more would fit. In the row with "ab" the a fills the record
    // and the b, at offset 4096, is the damage.
    const Row rows[] = {
        {doc_copy_before_start, 2, "ab", "a copy from 3 back after 2 bytes", "ab\x80\x18"},
        {doc_copy_before_start, 0, "", "a copy as the first code", "\x80\x08"},
        {doc_copy_distance_zero, 1, "a", "a copy from 0 back", std::string("a\x80\x00", 3)},
        {doc_copy_cut, 3, "abc", "a copy code as the last byte", "abc\x80"},
        {doc_literals_cut, 1, "x", "a literal run of 3 with 2 bytes left", "x\x03\xE9\xE9"},
        {doc_literals_cut, 0, "", "a literal run code as the last byte", "\x08"},
        {doc_output_too_long, 4096, std::string(4096, 'a'), "a byte past 4096", full + "ab"},
        {doc_output_too_long, 4095, full, "a space pair past 4096", full + "\xC1"},
        {doc_output_too_long, 4095, full, "a literal run past 4096", full + "\x02\xE9\xE9"},
        {doc_output_too_long, 821, full, "a copy past 4096", made_full + "\x80\x08"},
    };
    for (const Row& row : rows) {
        DocDecoded decoded;
        const std::string text = decoded_text(row.record, decoded);
        EXPECT_EQ(row.expected, decoded.damage) << row.title;
        // The offset is in the record, not in the text: the copy past 4096 is reported at 821,
        // when 4095 bytes of text have been made.
        EXPECT_EQ(row.at, decoded.at) << row.title;
        EXPECT_EQ(row.before, text) << row.title;
    }
}

TEST(DocBook, WhatTheCheckerFinds)
{
    struct Row {
        // Compared as a list, so both the order and the repeats count: two damaged records give
        // two problems.
        std::vector<DocProblemKind> expected;
        /// text records, extra records, text held, short records
        std::vector<std::uint64_t> facts;
        const char* title;
        std::vector<std::string> records;
    };
    const std::string full(4096, 'a');
    // A copy from 3 back after only 2 bytes; the "ab" before it still counts as text held.
    const std::string damaged = "ab\x80\x18";
    // In the first row "a", a copy of 10 and 4085 more bytes make 4096, and "abcd" brings the text
    // to 4100. A text length that differs from what is held is no problem by itself, nor are short
    // records; the last record is not counted as short. Records past the header's count are extra,
    // and a record that is too long counts whole in the text held.
    const Row rows[] = {
        {{},
         {2, 0, 4100, 0},
         "a sound compressed book",
         {doc_header(2, 4100, 2), "a\x80\x0F" + std::string(4085, 'a'), "abcd"}},
        {{}, {1, 2, 6, 0}, "bookmarks after the text", {doc_header(1, 6, 1), "abcdef", "mark", "mark"}},
        {{},
         {3, 0, 9, 2},
         "short middle records and a text length that differs",
         {doc_header(1, 48845, 3), "abc", "def", "ghi"}},
        {{doc_header_not_16_bytes},
         {1, 0, 3, 0},
         "a header of 18 bytes",
         {doc_header(1, 3, 1) + "xx", "abc"}},
        {{doc_records_missing},
         {1, 0, 3, 0},
         "fewer records than the header counts",
         {doc_header(2, 8192, 3), "abc"}},
        {{doc_record_damaged}, {1, 0, 2, 0}, "a record that does not decode", {doc_header(2, 4, 1), damaged}},
        {{doc_record_too_long},
         {1, 0, 4097, 0},
         "an uncompressed record past 4096",
         {doc_header(1, 4097, 1), full + "b"}},
        {{doc_record_too_long},
         {1, 0, 4096, 0},
         "a record past the header's record size",
         {doc_header(1, 4096, 1, 1024), full}},
        {{doc_record_damaged, doc_record_damaged},
         {2, 0, 4098, 0},
         "damage past 4096 and a copy cut short",
         {doc_header(2, 8192, 2), full + "b", "ab\x80"}},
    };
    for (const Row& row : rows) {
        const std::string bytes = book_of(row.records);
        DatabaseImage db;
        ASSERT_TRUE(open_database(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), db));
        DocHeader header;
        // Every row, damaged or not, must still be recognised as a Doc book, so what is found
        // comes from the checker.
        ASSERT_TRUE(is_doc_book(db, header)) << row.title;
        DocFacts facts;
        std::vector<DocProblem> problems;
        check_doc_book(db, facts, problems);
        std::vector<DocProblemKind> kinds;
        for (const DocProblem& problem : problems)
            kinds.push_back(problem.kind);
        EXPECT_EQ(row.expected, kinds) << row.title;
        // In the order of the row's facts: text records, extra records, text held, short records.
        const std::vector<std::uint64_t> found = {facts.text_records, facts.extra_records, facts.text_held,
                                                  facts.short_records};
        EXPECT_EQ(row.facts, found) << row.title;
    }
}

TEST(DocBook, WhatIsADocBook)
{
    struct Row {
        bool expected;
        const char* title;
        std::string bytes;
    };
    std::string other_type = book_of({doc_header(2, 0, 0)});
    // Offset 60 is where book_of puts the type; the creator and the header stay as they were, so
    // the type alone decides.
    other_type.replace(60, 4, "Kstr");
    // Compression 1 and 2 are accepted and 3 is not. A header may be longer than 16 bytes but not
    // shorter, and a database with no record has no header to read.
    const Row rows[] = {
        {true, "compression 2", book_of({doc_header(2, 0, 0)})},
        {true, "compression 1", book_of({doc_header(1, 0, 0)})},
        {true, "a longer header", book_of({doc_header(1, 0, 0) + "more"})},
        {false, "compression 3", book_of({doc_header(3, 0, 0)})},
        // What kestrel -a -t TEXt -c REAd makes of a text that begins with "no".
        {false, "a line in record 0",
         book_of({std::string("no line at all\0", 15), std::string("next\0", 5)})},
        {false, "a header of 15 bytes", book_of({doc_header(2, 0, 0).substr(0, 15)})},
        {false, "no records", book_of({})},
        {false, "another type", other_type},
    };
    for (const Row& row : rows) {
        DatabaseImage db;
        // Each row must open as a database, even the one with no records, so that a false below is
        // the answer of is_doc_book and not a failure to open.
        ASSERT_TRUE(
            open_database(reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size(), db));
        DocHeader header;
        EXPECT_EQ(row.expected, is_doc_book(db, header)) << row.title;
    }
}

}  // namespace

}  // namespace kestrel
