// kestrel-dump's text for a person: --text --utf8 in each of the device's character sets, and the hint of Shift-JIS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// A French device's strings: accented letters, curly quotes, the card suits of Palm Latin.
const std::vector<std::string> french_lines = {"Soci\xe9t\xe9 G\xe9n\xe9rale", "\x93" "Caf\xe9\x94 \x91l\xe8ve\x92",
                                               "\x8d\x8f \x85\x18 \x80"};
// A Japanese device's: "田中" 0x01 "たなか", "代表" with its 0x5C trail byte, half-width "ｺﾒﾝﾄ".
const std::vector<std::string> japanese_lines = {"\x93\x63\x92\x86\x01\x82\xbd\x82\xc8\x82\xa9",
                                                 "\x91\xe3\x95\x5c C:\\", "\xba\xd2\xdd\xc4"};

// An uncompressed Doc eBook of the given text records.
std::string plain_book(const std::vector<std::string>& records)
{
    // The header record states the length of the whole text, not of one record. The Japanese book
    // of the next test has records of 7 and 5 bytes, so it passes 12 and a record count of 2.
    std::uint32_t length = 0;
    for (const std::string& record : records)
        length += static_cast<std::uint32_t>(record.size());
    // The header goes in front of the text records and is left out of the count it carries.
    std::vector<std::string> all = {doc_header_record(1, length, static_cast<unsigned>(records.size()))};
    all.insert(all.end(), records.begin(), records.end());
    return doc_book(all);
}

// The hint is compared as the whole of the error output, so a row expecting it also proves that no
// warning of replaced bytes came with it.
const std::string hint = "kestrel-dump: the text reads as Japanese; --charset=shift-jis may be meant.\n";

// Each row writes one database, runs the dump on it and compares both outputs whole. The same
// bytes appear under several character sets, so a row differs from its neighbour mostly in the
// options.
TEST(DumpCharset, TextAsUtf8InEachCharacterSet)
{
    // Records from a text database each end in a newline in the output; the text of a book gets
    // none added, which is why the book rows end without one.
    const std::string french = dated_layout_of(text_database(french_lines));
    const std::string japanese = dated_layout_of(text_database(japanese_lines));
    // "代表" cut between two records of a book, and a lead byte at the book's very end.
    const std::string japanese_book = plain_book({"\x82\xa0\x82\xa2\x82\xa4\x91", "\xe3\x95\x5c\n\x82"});
    // A manual written on a device: its card suits in runs of literal bytes of Doc compression.
    const std::string manual = doc_book({doc_header_record(2, 14, 1), "Hearts \x02\x8f\x8d end\x01\x8f"});
    // An empty expected_err is a check too: neither a warning nor the hint may appear. The args
    // leave out the path, since the file exists only once the row runs.
    struct Row {
        const char* title;
        std::string expected_out;
        std::string expected_err;
        std::vector<std::string> args;
        std::string database;
    };
    // The counts follow from the bytes. In cp1252 the holes are 0x8D and 0x8F, so 2, while 0x18
    // passes through as a control character. In Shift-JIS the 4 are 0xE9 before a space, 0x92
    // before the newline, 0x85 before 0x18, and 0x80. A lead byte without a valid trail is
    // replaced alone, so the space, newline or 0x18 after it survives.
    const Row rows[] = {
        {"a French device's text, Palm Latin by default",
         "Soci\u00e9t\u00e9 G\u00e9n\u00e9rale\n\u201cCaf\u00e9\u201d \u2018l\u00e8ve\u2019\n"
         "\u2666\u2665 \u2026\u2026 \u20ac\n",
         "", {"--text", "--utf8"}, french},
        {"the same as plain Windows-1252, whose holes are counted",
         "Soci\u00e9t\u00e9 G\u00e9n\u00e9rale\n\u201cCaf\u00e9\u201d \u2018l\u00e8ve\u2019\n"
         "\ufffd\ufffd \u2026\x18 \u20ac\n",
         "kestrel-dump: warning: 2 bytes that cp1252 does not hold became U+FFFD.\n",
         {"--text", "--utf8", "--charset=cp1252"}, french},
        {"a Japanese device's text taken for Palm Latin gives the hint",
         "\u201cc\u2019\u2020\x01\u201a\u00bd\u201a\u00c8\u201a\u00a9\n\u2018\u00e3\u2022\\ C:\\\n"
         "\u00ba\u00d2\u00dd\u00c4\n",
         hint, {"--text", "--utf8"}, japanese},
        {"the same in Shift-JIS", "\u7530\u4e2d\x01\u305f\u306a\u304b\n\u4ee3\u8868 C:\\\n\uff7a\uff92\uff9d\uff84\n",
         "", {"--utf8", "--charset", "shift-jis", "--text"}, japanese},
        {"a French device's text taken for Shift-JIS is counted, and gives no hint",
         "Soci\u9a01\ufffd G\u99ed\u99fbale\n\u9f0eaf\u9ade \u9f20\u9481e\ufffd\n"
         "\u523b \ufffd\x18 \ufffd\n",
         "kestrel-dump: warning: 4 bytes that shift-jis does not hold became U+FFFD.\n",
         {"--text", "--utf8", "--charset=shift-jis"}, french},
        {"a book's character cut between two records is joined, a lead at its end counted",
         "\u3042\u3044\u3046\u4ee3\u8868\n\ufffd",
         "kestrel-dump: warning: 1 byte that shift-jis does not hold became U+FFFD.\n",
         {"--text", "--utf8", "--charset=shift-jis"}, japanese_book},
        {"a book's text taken for Palm Latin gives the hint",
         "\u201a\u00a0\u201a\u00a2\u201a\u00a4\u2018\u00e3\u2022\\\n\u201a", hint, {"--text", "--utf8"},
         japanese_book},
        {"a compressed book's card suits, which stop iconv -f CP1252", "Hearts \u2665\u2666 end\u2665", "",
         {"--text", "--utf8"}, manual},
        {"without --utf8 the device's bytes go out as they are, with no hint",
         "\x93\x63\x92\x86\x01\x82\xbd\x82\xc8\x82\xa9\n\x91\xe3\x95\x5c C:\\\n\xba\xd2\xdd\xc4\n", "",
         {"--text", "--charset=palm-latin"}, japanese},
    };
    // Here the replaced bytes and the hint are only messages: the status stays 0 in these rows as
    // well.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        const std::string path = dir.path("db.pdb");
        write_file(path, row.database);
        std::vector<std::string> args = row.args;
        // The path goes last, after a value given as a separate argument, as in the row with
        // "--charset" and "shift-jis".
        args.push_back(path);
        const RunResult result = run_dump_in_process(args);
        EXPECT_TRUE(same_bytes(row.expected_out, result.out));
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(0, result.status);
    }
}

// Wrong use of the options must end with status 2, a message that names the mistake, and nothing
// on standard output.
TEST(DumpCharset, CommandLine)
{
    // The rows share one well-formed database, so a refusal can only come from the arguments.
    ScratchDir dir;
    const std::string db = dir.path("db.pdb");
    write_file(db, dated_layout_of(text_database({"one"})));
    // This line follows the specific message in every row, and the comparison covers both.
    const std::string try_help = "Try 'kestrel-dump --help' for more information.\n";
    struct Row {
        const char* title;
        std::string expected_err;
        std::vector<std::string> args;
    };
    // Names of character sets are matched with their case. In the row with no character set the
    // option stands after the path, because in front of it the option would take the path as its
    // value.
    const Row rows[] = {
        {"an unknown character set",
         "kestrel-dump: --charset takes palm-latin, cp1252 or shift-jis, not \"latin1\".\n" + try_help,
         {"--text", "--utf8", "--charset=latin1", db}},
        {"a name in another case",
         "kestrel-dump: --charset takes palm-latin, cp1252 or shift-jis, not \"Shift-JIS\".\n" + try_help,
         {"--text", "--utf8", "--charset=Shift-JIS", db}},
        {"no character set", "kestrel-dump: --charset needs a character set: palm-latin, cp1252 or shift-jis.\n" +
                                 try_help,
         {"--text", "--utf8", db, "--charset"}},
        {"--utf8 alone", "kestrel-dump: --utf8 goes with --text.\n" + try_help, {"--utf8", db}},
        {"--utf8 with another mode", "kestrel-dump: --utf8 goes with --text.\n" + try_help, {"--utf8", "--raw", db}},
        {"--utf8 given a value", "kestrel-dump: --utf8 takes no argument.\n" + try_help, {"--utf8=yes", "--text", db}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const RunResult result = run_dump_in_process(row.args);
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(2, result.status);
        // Empty output shows that the arguments are refused before any text of the database is
        // printed.
        EXPECT_EQ("", result.out);
    }
    // The help is searched for the names alone, so its wording and layout can change without
    // breaking the test.
    const RunResult help = run_dump_in_process({"--help"});
    for (const char* option : {"--utf8", "--charset=SET", "palm-latin", "shift-jis"})
        EXPECT_NE(std::string::npos, help.out.find(option)) << option;
}

}  // namespace

}  // namespace kestrel
