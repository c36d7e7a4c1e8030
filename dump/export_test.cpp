// The export's names and lines: file names from memo titles, vCard and iCalendar folding and escaping.
#include "dump/export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {

namespace {

TEST(ExportNames, SanitisedFromTheDecodedTitle)
{
    struct Row {
        std::string expected;
        std::string title;
    };
    const std::vector<Row> rows{
        {"Work_ plans_ideas_", "Work: plans/ideas?"},
        {"a_b_c_d_e_f_g", "a\\b*c\"d<e>f|g"},
        {"one two", "  one \t\t two  "},
        {"hidden", "..hidden.  "},
        {"_CON", "CON"},
        {"_com1.txt", "com1.txt"},
        {"COM10", "COM10"},
        {"fallback", " . . "},
        {"fallback", ""},
        {"bell_", "bell\x07"},
        {"c1_", "c1\xc2\x85"},
        {"_", "\xff"},
        {std::string(80, 'x'), std::string(90, 'x')},
        // Characters of four bytes reach 240 bytes first: cut at 60, on a character.
        {[] { std::string s; for (int k = 0; k < 60; ++k) s += "\xf0\x9f\x98\x80"; return s; }(),
         [] { std::string s; for (int k = 0; k < 70; ++k) s += "\xf0\x9f\x98\x80"; return s; }()},
        // The yen sign a Shift-JIS 0x5C shows as is no separator once decoded.
        {"\xe4\xbb\xa3\xe8\xa1\xa8", "\xe4\xbb\xa3\xe8\xa1\xa8"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, kestrel::sanitized_name(row.title, "fallback")) << row.title;
}

TEST(ExportNames, UniqueWithoutRegardToCase)
{
    std::vector<std::string> taken;
    EXPECT_EQ("Memo.txt", kestrel::unique_name("Memo", ".txt", taken));
    EXPECT_EQ("MEMO (2).txt", kestrel::unique_name("MEMO", ".txt", taken));
    EXPECT_EQ("memo (3).txt", kestrel::unique_name("memo", ".txt", taken));
    // Capitals beyond ASCII that a case-insensitive system folds too: É, Ł, Я.
    EXPECT_EQ("\xc3\x89t\xc3\xa9 \xc5\x81\xd0\xaf.txt",
              kestrel::unique_name("\xc3\x89t\xc3\xa9 \xc5\x81\xd0\xaf", ".txt", taken));
    EXPECT_EQ("\xc3\xa9t\xc3\xa9 \xc5\x82\xd1\x8f (2).txt",
              kestrel::unique_name("\xc3\xa9t\xc3\xa9 \xc5\x82\xd1\x8f", ".txt", taken));
    EXPECT_EQ("MemoDB", kestrel::export_base_name("backup/one/MemoDB.PDB"));
    EXPECT_EQ("Address.book", kestrel::export_base_name("Address.book"));
}

TEST(ExportLines, FoldedAt75OctetsOnACharacter)
{
    // 74 ASCII bytes, then a character of two bytes that would end past 75.
    std::string out;
    kestrel::put_content_line(std::string(74, 'a') + "\xc3\xa9" + "b", out);
    EXPECT_EQ(std::string(74, 'a') + "\r\n \xc3\xa9" + "b\r\n", out);
    out.clear();
    kestrel::put_content_line(std::string(75, 'a'), out);
    EXPECT_EQ(std::string(75, 'a') + "\r\n", out);
    out.clear();
    kestrel::put_content_line(std::string(75 + 74 + 1, 'a'), out);
    EXPECT_EQ(std::string(75, 'a') + "\r\n " + std::string(74, 'a') + "\r\n a\r\n", out);
}

TEST(ExportLines, TextEscapedBackslashFirst)
{
    EXPECT_EQ("a\\\\n\\nb\\, c\\; d", kestrel::escape_text("a\\n\nb, c; d"));
    EXPECT_EQ("crlf\\nend", kestrel::escape_text("crlf\r\nend"));
    EXPECT_EQ("tab\tand bell ", kestrel::escape_text("tab\tand bell\x07"));
}

}  // namespace

}  // namespace kestrel
