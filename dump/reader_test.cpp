// A mapped file's jobs read its records through a small window: every output is what they give over the whole file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dump_outputs.h"
#include "tests/test_support.h"

namespace kestrel {
namespace {

// A piece passed as a string literal is converted to std::string at the call, and that conversion
// ends at the literal's first zero byte; a count of 0 gives an empty string.
std::string repeated(const std::string& piece, std::size_t count)
{
    std::string text;
    for (std::size_t k = 0; k < count; ++k)
        text += piece;
    return text;
}

/// Databases whose first character beyond ASCII starts on each of the 3
/// bytes before an edge of the reads, 64 bytes into a line, and on the edge.
std::vector<std::string> lines_across_edges()
{
    std::vector<std::string> lines;
    for (const std::string sequence : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        // With 61 bytes before it, the 4-byte sequence fills bytes 61 to 64 and straddles the edge
        // at 64, while the 2-byte one straddles it only from 63. At 64 each sequence starts just
        // past the edge.
        for (std::size_t before = 61; before <= 64; ++before)
            lines.push_back(std::string(before, 'a') + sequence + std::string(70, 'b'));
    }
    return lines;
}

TEST(DumpReader, EveryJobReadsThroughTheWindowAsOverTheWholeFile)
{
    struct Row {
        const char* what;
        ExpectedDatabase db;
    };
    ExpectedDatabase not_text = raw_database("x");
    // The lengths are spelled out because a literal without one would end at its first zero:
    // "bi\0nary\0" would shrink from 8 bytes to 2.
    not_text.records = {std::string("line\0", 5), std::string("bi\0nary\0", 8), repeated("z", 300)};
    ExpectedDatabase utf16 = text_database({"\xFF\xFE", "a", "b", "c"});
    std::vector<Row> rows = {
        {"ASCII, then UTF-8 after 1000 bytes", text_database({repeated("ascii ", 170) + "\xC3\xA9", "end"})},
        {"Latin and Shift-JIS bytes", text_database({"caf\xE9", repeated("\x82\xA0\x83\x41", 40), "\x81"})},
        {"a line with no zero", raw_database(repeated("0123456789", 50))},
        {"a binary database", binary_database(repeated("\x01\x02\x00", 100))},
        {"records that are no text", not_text},
        {"UTF-16 cut at zeros", utf16},
        {"empty lines", text_database({"", "", "x", ""})},
    };
    for (const std::string& line : lines_across_edges())
        rows.push_back({"UTF-8 about an edge", text_database({"plain", line})});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows about an edge share one description, so the start of the last record tells them
        // apart on a failure; 80 bytes reach past the 64 plain bytes and the sequence.
        SCOPED_TRACE(row.db.records.back().substr(0, 80));
        const std::string file = layout_of(row.db);
        DatabaseImage whole;
        ASSERT_TRUE(open_database(reinterpret_cast<const unsigned char*>(file.data()), file.size(), whole));
        const std::string expected = dump_outputs::every_output(whole, file);

        const std::vector<unsigned char> image = dump_outputs::image_without_records(file, whole.list_end);
        dump_outputs::Window window;
        window.file = &file;
        // The lead lengths in lines_across_edges are picked around this size, so the two must
        // change together.
        window.bytes.resize(64);
        window.reader = ImageReader{dump_outputs::read_window, &window, window.bytes.size()};
        DatabaseImage windowed;
        // The database keeps using the reader, so window and file have to outlive windowed; all
        // three end with this pass of the loop.
        ASSERT_TRUE(open_database(image.data(), image.size(), windowed, &window.reader));
        EXPECT_EQ(expected, dump_outputs::every_output(windowed, file));
        EXPECT_FALSE(window.asked_too_much);
    }
}

}  // namespace
}  // namespace kestrel
