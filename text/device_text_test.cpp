// A text on its way to the device: line ends, names fitted to 31 bytes, wrapped lines joined into paragraphs.
#include "text/device_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {

namespace {

using kestrel::DeviceText;

/// The text fed in chunks, then fed again with its bytes kept where it turned out to be in no Unicode form.
std::string gathered(const std::string& text, bool convert, std::size_t chunk)
{
    // One object serves both passes, so the second also shows that device_text_begin leaves
    // nothing of the first behind.
    DeviceText device;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // At most two passes: the second has again set and so ends the loop whatever
    // device_text_kept_as_it_is answers.
    for (bool again = false;; again = true) {
        // The limit is the largest 64-bit value, so no text here is cut short by it.
        kestrel::device_text_begin(device, convert && !again, ~std::uint64_t{0});
        // chunk must not be zero, or at would never advance. The last chunk takes what is left: 5
        // bytes in chunks of 2 come as 2, 2 and 1.
        for (std::size_t at = 0; at < text.size(); at += chunk)
            kestrel::device_text_feed(device, bytes + at, std::min(chunk, text.size() - at));
        kestrel::device_text_finish(device);
        if (again || !kestrel::device_text_kept_as_it_is(device))
            break;
    }
    // The same text through device_text_of, which decides by itself whether to read again; both
    // ways must give the same bytes.
    const std::string whole = [&] {
        DeviceText at_once;
        kestrel::device_text_of(bytes, text.size(), convert, ~std::uint64_t{0}, at_once);
        return std::string(at_once.bytes.begin(), at_once.bytes.end());
    }();
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a function
    // that returns a string.
    EXPECT_EQ(whole, std::string(device.bytes.begin(), device.bytes.end()));
    return whole;
}

TEST(DeviceText, CharactersAndLineEndsInChunksOfEverySize)
{
    struct Row {
        std::string expected;
        std::string text;
        bool convert;
    };
    // In the first row CR LF is one line end, LF CR another and the CR after it a third, so b is
    // followed by two LFs. The UTF-16 rows give their length because a literal with zero bytes
    // would otherwise end at the first. Literals are split where a following letter such as c or e
    // would be read as part of the hex escape.
    const Row rows[] = {
        {"a\nb\n\nc\nd\n\ne", "a\r\nb\n\r\rc\rd\n\ne", true},
        {"caf\xE9 \x80\n", "caf\xC3\xA9 \xE2\x82\xAC\r\n", true},
        {"caf\xE9\n", "\xEF\xBB\xBF" "caf\xC3\xA9\n", true},
        {"\xE9t\xE9\n", std::string("\xFF\xFE\xE9\0t\0\xE9\0\r\0\n\0", 12), true},
        {"\xE9t\xE9\n", std::string("\xFE\xFF\0\xE9\0t\0\xE9\0\n", 10), true},
        {"caf\xC3\xA9\n", "caf\xC3\xA9\r\n", false},
        // Neither UTF-8 nor UTF-16: Windows-1252 already, kept as it is.
        {"Gr\xFC\xDF" "e\n", "Gr\xFC\xDF" "e\r\n", true},
    };
    for (const Row& row : rows) {
        // Size 1 parts every CR from its LF and every character's bytes from each other, so the
        // state between calls is tested; the last size feeds the whole text at once.
        for (std::size_t chunk = 1; chunk <= row.text.size(); ++chunk)
            EXPECT_EQ(row.expected, gathered(row.text, row.convert, chunk)) << testing::PrintToString(row.text);
    }
}

TEST(DeviceText, NamesFromFilesTakeAtMost31BytesOnTheDevice)
{
    struct Row {
        std::string expected;
        bool cut;
        std::string file;
        bool convert;
    };
    const std::string e_acute = "\xC3\xA9";
    // Only the last extension goes, and a leading dot starts none. The expected names are UTF-8
    // even when converted, so the one of 31 accented characters is 62 bytes long here. Kept as
    // UTF-8, 15 characters take 30 bytes and a sixteenth would make 32.
    const Row rows[] = {
        {"notes", false, "dir/notes.txt", true},
        {"archive.tar", false, "archive.tar.gz", true},
        {".profile", false, ".profile", true},
        {std::string(31, 'a'), false, std::string(31, 'a') + ".txt", true},
        {std::string(31, 'a'), true, std::string(32, 'a') + ".txt", true},
        // Thirty-one characters of two UTF-8 bytes each are 31 bytes on the device, and 30 of them when kept.
        {[&] { std::string s; for (int k = 0; k < 31; ++k) s += e_acute; return s; }(), false,
         [&] { std::string s; for (int k = 0; k < 31; ++k) s += e_acute; return s + ".txt"; }(), true},
        {[&] { std::string s; for (int k = 0; k < 15; ++k) s += e_acute; return s; }(), true,
         [&] { std::string s; for (int k = 0; k < 31; ++k) s += e_acute; return s + ".txt"; }(), false},
    };
    for (const Row& row : rows) {
        bool cut = false;
        EXPECT_EQ(row.expected, kestrel::name_from_file(row.file, row.convert, cut)) << row.file;
        EXPECT_EQ(row.cut, cut) << row.file;
    }
}

std::string joined(const std::string& text)
{
    std::vector<unsigned char> bytes(text.begin(), text.end());
    kestrel::join_wrapped_lines(bytes);
    return std::string(bytes.begin(), bytes.end());
}

TEST(DeviceText, WrappedLinesJoinIntoParagraphs)
{
    // Lines wrapped at 40 columns; "Title" and "Yours," are short and keep their line ends.
    const std::string wrapped =
        "Title\n"
        "\n"
        "The first paragraph of a text that was\n"
        "wrapped by an editor at forty columns or\n"
        "so, and it goes on to its end here.\n"
        "\n"
        "\n"
        "   \n"
        "A second paragraph that is long enough\n"
        "to join --\n"
        "and a line that is short, then a list:\n"
        "- one item of the list that is long too\n"
        "* another item of that list, long again\n"
        "12. a numbered item that is long enough\n"
        "3) and one more, which ends the list now\n"
        "    an indented line.\n"
        "A line far past the width that was never wrapped by anything at all.\n"
        "An em dash ends this line of the text \x97\n"
        "here.\n"
        "Yours,\n";
    // "to join --" has 10 characters, far short of the width, so it keeps its line end despite the
    // dashes, while the em dash line has 39 and joins without a space. The line of 68 is too far
    // past the width to join. The blank run, one line of it only spaces, becomes one empty line.
    const std::string expected =
        "Title\n"
        "\n"
        "The first paragraph of a text that was wrapped by an editor at forty columns or so, and it goes on to its end here.\n"
        "\n"
        "A second paragraph that is long enough to join --\n"
        "and a line that is short, then a list:\n"
        "- one item of the list that is long too\n"
        "* another item of that list, long again\n"
        "12. a numbered item that is long enough\n"
        "3) and one more, which ends the list now\n"
        "    an indented line.\n"
        "A line far past the width that was never wrapped by anything at all.\n"
        "An em dash ends this line of the text \x97here.\n"
        "Yours,\n";
    EXPECT_EQ(expected, joined(wrapped));
    const kestrel::Wrapping wrapping =
        kestrel::find_wrapping(reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size());
    // Four lines have 39 characters, three have 38 and two have 40, so 39 is the most common
    // length though the text was wrapped at 40. The em dash counts as one character, being one
    // byte.
    EXPECT_EQ(39u, wrapping.width);
    EXPECT_TRUE(wrapping.hard_wrapped);
}

TEST(DeviceText, TextsThatAreNotWrappedKeepTheirLines)
{
    struct Row {
        std::string expected;
        std::string text;
    };
    // Runs of blank lines shrink to one even where no lines join, and a text without a final line
    // end gets none added.
    const Row rows[] = {
        {"", ""},
        {"one\ntwo\n", "one\ntwo\n"},
        // Verse and a table of contents: no long lines, no width.
        {"Roses are red,\nviolets are blue\n\n1. One\n2. Two", "Roses are red,\nviolets are blue\n\n\n1. One\n2. Two"},
        // A paragraph a line, as a word processor saves it, ends each where it ended.
        {"A paragraph of one long line that goes on and on and on well past any margin.\n\nAnother.\n",
         "A paragraph of one long line that goes on and on and on well past any margin.\n\n\nAnother.\n"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, joined(row.text)) << testing::PrintToString(row.text);
    // The lines have 88, 5, 150 and 33 characters: some are long, but no two lengths lie close
    // enough together to show a margin.
    const std::string unwrapped = "A line of some length here, " + std::string(60, 'x') + "\nshort\n" +
                                  std::string(150, 'y') + "\n" + std::string(33, 'z') + "\n";
    EXPECT_FALSE(kestrel::find_wrapping(reinterpret_cast<const unsigned char*>(unwrapped.data()), unwrapped.size())
                     .hard_wrapped);
}

}  // namespace

}  // namespace kestrel
