/*
 * Checks the command line from the bottom up: the scanner alone, then the fitting of arguments
 * into fixed-width fields and the naming of the output, then parse_command_line, which joins them.
 * Most tests are tables whose rows put the expected values before the input, and a failed row
 * prints its input. The helpers scan and parse build a fresh argument vector and scanner for each
 * call, so no row inherits a half-read cluster or an index from the one before. Messages are
 * captured in a stream and compared whole, which pins their wording and order.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// Rows append this where the usage text follows a message: after a scan error or a missing input
// name, but not after an over-long argument.
const std::string& usage = expected_usage;

// Each option the scanner returns, written as "letter" or "letter=argument".
struct ScanResult {
    std::vector<std::string> options;
    int next_index;
    std::string err;
};

// Runs next_option to option_end with one scanner and the same option string object throughout; a
// different pointer would make the scanner drop its place in a cluster.
ScanResult scan(const std::vector<std::string>& args)
{
    ArgVector vector(args);
    OptionScanner option_scanner;
    ScanResult result;
    std::FILE* err = open_capture();
    for (int option; (option = next_option(option_scanner, vector.argc(), vector.argv(), option_string, err)) !=
                     option_end;) {
        std::string text(1, static_cast<char>(option));
        // A rejected letter leaves current_argument as it was, so after '?' it may still point to
        // the argument of an earlier option. Null means the option takes none, while an empty
        // argument is not null and gives "t=".
        if (option != '?' && option_scanner.current_argument != nullptr)
            text += std::string("=") + option_scanner.current_argument;
        result.options.push_back(text);
    }
    result.next_index = option_scanner.next_index;
    result.err = close_capture(err);
    return result;
}

TEST(OptionScanner, ScansClustersArgumentsAndEnds)
{
    struct Row {
        std::vector<std::string> expected_options;
        // Counts from argv[0], the program name, so 1 means that no word was consumed.
        int expected_next_index;
        std::vector<std::string> args;
    };
    // Traced for -bc ABCD in: b leaves next_index at 1 because c is still unread; c ends its
    // cluster, moves to 2 to take ABCD, then steps to 3, where "in" stands.
    const Row rows[] = {
        {{}, 1, {}},
        {{}, 1, {"in"}},
        {{"a", "b", "w"}, 2, {"-abw", "in"}},
        {{"c=ABCD"}, 2, {"-cABCD", "in"}},
        {{"c=ABCD"}, 3, {"-c", "ABCD", "in"}},
        {{"b", "c=ABCD"}, 3, {"-bc", "ABCD", "in"}},
        // The rest of a cluster is the argument, option letters and all.
        {{"c=u"}, 2, {"-cu", "in"}},
        {{"n=-a"}, 3, {"-n", "-a", "in"}},
        {{"t="}, 3, {"-t", "", "in"}},
        {{}, 2, {"--", "-a"}},
        {{"a"}, 3, {"-a", "--help", "in"}},
        {{}, 1, {"-", "out"}},
        // Options end at the first positional argument.
        {{}, 1, {"notes.txt", "-a"}},
        {{"b", "r"}, 3, {"-b", "-r", "in", "-u"}},
        {{"a", "a"}, 3, {"-a", "-a", "in"}},
    };
    for (const Row& row : rows) {
        const ScanResult result = scan(row.args);
        EXPECT_EQ(row.expected_options, result.options) << ::testing::PrintToString(row.args);
        EXPECT_EQ(row.expected_next_index, result.next_index) << ::testing::PrintToString(row.args);
        EXPECT_EQ("", result.err);
    }
}

TEST(OptionScanner, RejectsUnknownLettersAndMissingArguments)
{
    struct Row {
        std::vector<std::string> expected_options;
        std::string expected_err;
        // The index moves past a word once its last letter is read, even a rejected one. A lone -n
        // also gives 2: looking for its argument raises next_index to argc, which is 2.
        int expected_next_index;
        std::vector<std::string> args;
    };
    // The colon needs its own row: it occurs in the option string as a marker, so a plain search
    // there would accept it as a letter.
    const Row rows[] = {
        {{"?"}, "kestrel: illegal option -- x\n", 2, {"-x", "in"}},
        {{"?"}, "kestrel: illegal option -- h\n", 2, {"-h"}},
        {{"?"}, "kestrel: illegal option -- ?\n", 2, {"-?"}},
        {{"?"}, "kestrel: illegal option -- A\n", 2, {"-A"}},
        {{"?"}, "kestrel: illegal option -- :\n", 2, {"-:"}},
        // Control bytes are written in octal, each in its own message; other
        // bytes stand as they are.
        {{"?"}, "kestrel: illegal option -- \\033\n", 2, {"-\x1b"}},
        {{"?", "?", "?"},
         "kestrel: illegal option -- \\015\nkestrel: illegal option -- \\007\n"
         "kestrel: illegal option -- \\177\n",
         2, {"-\r\a\x7f"}},
        {{"?"}, "kestrel: illegal option -- \\233\n", 2, {"-\x9b"}},
        // One byte at a time: the lead byte of U+009B is no control alone.
        {{"?", "?"}, "kestrel: illegal option -- \xc2\nkestrel: illegal option -- \\233\n", 2,
         {"-\xc2\x9b"}},
        {{"?"}, "kestrel: illegal option -- \xa0\n", 2, {"-\xa0"}},
        // A bad letter inside a cluster leaves the scanner on the same word.
        {{"a", "?", "b"}, "kestrel: illegal option -- x\n", 2, {"-axb"}},
        {{"?"}, "kestrel: option requires an argument -- n\n", 2, {"-n"}},
        {{"a", "?"}, "kestrel: option requires an argument -- c\n", 2, {"-ac"}},
    };
    for (const Row& row : rows) {
        const ScanResult result = scan(row.args);
        EXPECT_EQ(row.expected_options, result.options) << ::testing::PrintToString(row.args);
        EXPECT_EQ(row.expected_err, result.err) << ::testing::PrintToString(row.args);
        EXPECT_EQ(row.expected_next_index, result.next_index) << ::testing::PrintToString(row.args);
    }
}

TEST(OptionScanner, NewOptionStringRestartsAHalfReadCluster)
{
    ArgVector vector({"-ab", "-w"});
    OptionScanner scanner;
    std::FILE* err = open_capture();
    // This leaves the scanner before the b, with next_index still 1 because the word is
    // unfinished.
    EXPECT_EQ('a', next_option(scanner, vector.argc(), vector.argv(), option_string, err));
    // Same letters, another object: the scanner forgets its place inside "-ab".
    const std::string other_string = option_string;
    // The strings are compared by address, not by content, so the scanner starts argv[1] over and
    // yields a second time.
    EXPECT_EQ('a', next_option(scanner, vector.argc(), vector.argv(), other_string.c_str(), err));
    // The unmodified string returns the same pointer from each c_str() call, so this call carries
    // on inside the cluster instead of starting over.
    EXPECT_EQ('b', next_option(scanner, vector.argc(), vector.argv(), other_string.c_str(), err));
    EXPECT_EQ('w', next_option(scanner, vector.argc(), vector.argv(), other_string.c_str(), err));
    EXPECT_EQ(option_end, next_option(scanner, vector.argc(), vector.argv(), other_string.c_str(), err));
    EXPECT_EQ("", close_capture(err));
}

TEST(FitOptionArgument, PadsWithZerosOrRefuses)
{
    struct Row {
        std::string expected_field;
        std::string expected_err;
        char letter;
        std::string text;
        int width;
        int max_length;
    };
    // The name rows stand on both sides of the limit: 31 characters leave one zero in the 32
    // bytes, and 32 are refused although they would fill the field exactly. IDs may fill all 4
    // bytes, with no terminating zero.
    const Row rows[] = {
        {std::string("ABCD", 4), "", 'c', "ABCD", 4, 4},
        {std::string("TXT\0", 4), "", 't', "TXT", 4, 4},
        {std::string("u\0\0\0", 4), "", 'c', "u", 4, 4},
        {std::string(4, '\0'), "", 't', "", 4, 4},
        {"", "Argument to -c option exceeds 4 character maximum length.\n", 'c', "ABCDE", 4, 4},
        {"", "Argument to -t option exceeds 4 character maximum length.\n", 't', "TEXTS", 4, 4},
        {std::string(31, 'n') + '\0', "", 'n', std::string(31, 'n'), 32, 31},
        {"", "Argument to -n option exceeds 31 character maximum length.\n", 'n',
         std::string(32, 'n'), 32, 31},
    };
    for (const Row& row : rows) {
        // Filled with X beforehand, so that padding the function failed to write would show up in
        // the comparison.
        std::string field(static_cast<std::size_t>(row.width), 'X');
        std::FILE* err = open_capture();
        const bool fitted =
            fit_option_argument(row.letter, row.text.c_str(), row.width, row.max_length,
                                field.data(), err);
        EXPECT_EQ(row.expected_err, close_capture(err)) << row.text;
        EXPECT_EQ(row.expected_err.empty(), fitted) << row.text;
        // A refusal returns before the field is touched, so the refused rows have no expected
        // bytes to compare.
        if (fitted) {
            EXPECT_TRUE(same_bytes(row.expected_field, field)) << row.text;
        }
    }
}

TEST(DeriveOutputName, ReplacesTheLastDotOrAppends)
{
    // Each pair is the expected name, then the input. In archive.tar.gz the last dot is at index
    // 11, so archive.tar is kept; README has no dot and is kept whole.
    const std::pair<const char*, const char*> rows[] = {
        {"notes.pdb", "notes.txt"},        {"README.pdb", "README"},
        {"archive.tar.pdb", "archive.tar.gz"}, {"file.pdb", "file."},
        {".pdb", ".profile"},              {"dir.pdb", "dir.old/data"},
        {".pdb", "./file"},                {"notes.pdb", "notes.pdb"},
        {"-.pdb", "-"},                    {"/tmp/a b.pdb", "/tmp/a b.c"},
    };
    for (const auto& [expected, input] : rows)
        EXPECT_EQ(expected, derive_output_name(input)) << input;
}

struct Parsed {
    bool ok;
    // Means something only when ok is false: parse_command_line sets it to 2 before scanning and
    // leaves it so on success.
    int status;
    std::string err;
    ConversionSettings settings;
};

Parsed parse(const std::vector<std::string>& args)
{
    ArgVector vector(args);
    OptionScanner scanner;
    Parsed parsed{};
    std::FILE* err = open_capture();
    parsed.ok = parse_command_line(scanner, vector.argc(), vector.argv(), parsed.settings, parsed.status, err);
    parsed.err = close_capture(err);
    return parsed;
}

// Takes the width explicitly because header fields are zero-padded and may lack a terminator;
// building a string from the pointer alone would stop at the first zero or run on past the field.
std::string field(const void* bytes, std::size_t width)
{
    return std::string(static_cast<const char*>(bytes), width);
}

TEST(ParseCommandLine, FillsSettingsFromOptionsAndPositionals)
{
    const Parsed defaults = parse({"notes.txt"});
    ASSERT_TRUE(defaults.ok);
    EXPECT_EQ("", defaults.err);
    // The 13 characters of the default name and 19 zeros make up the 32-byte field.
    EXPECT_TRUE(same_bytes(field("Database-Kstr", 13) + std::string(19, '\0'),
                           field(defaults.settings.header.name, 32)));
    EXPECT_TRUE(same_bytes("Kstr", field(defaults.settings.header.type, 4)));
    EXPECT_TRUE(same_bytes("Kstr", field(defaults.settings.header.creator, 4)));
    EXPECT_EQ(0, defaults.settings.header.attributes);
    EXPECT_FALSE(defaults.settings.text_mode);
    EXPECT_FALSE(defaults.settings.raw);
    EXPECT_EQ("notes.txt", defaults.settings.input_path);
    EXPECT_EQ("notes.pdb", defaults.settings.output_path);

    // Mixes attached and separate arguments and gives -n twice: the later name replaces the
    // earlier one. Only two positionals are read, so a third has no effect.
    const Parsed all = parse({"-abrw", "-t", "TEXT", "-cABCD", "-n", "Notes", "-n", "Later",
                              "in", "out", "ignored"});
    ASSERT_TRUE(all.ok);
    EXPECT_TRUE(same_bytes(field("Later", 5) + std::string(27, '\0'), field(all.settings.header.name, 32)));
    EXPECT_TRUE(same_bytes("TEXT", field(all.settings.header.type, 4)));
    EXPECT_TRUE(same_bytes("ABCD", field(all.settings.header.creator, 4)));
    // Backup is 0x0008 and read only is 0x0002; each option ORs in its own bit, giving 0x000A.
    EXPECT_EQ(0x000A, all.settings.header.attributes);
    EXPECT_TRUE(all.settings.text_mode);
    EXPECT_TRUE(all.settings.raw);
    EXPECT_EQ("in", all.settings.input_path);
    EXPECT_EQ("out", all.settings.output_path);

    // Scanning stops at "file", so -u is taken as the output path and no usage is printed.
    const Parsed late_option = parse({"file", "-u"});
    ASSERT_TRUE(late_option.ok);
    EXPECT_EQ("", late_option.err);
    EXPECT_EQ("-u", late_option.settings.output_path);
}

TEST(ParseCommandLine, ReportsFailuresWithTheirStatus)
{
    struct Row {
        int expected_status;
        std::string expected_err;
        std::vector<std::string> args;
    };
    // Order decides the status: -u returns 0 before -x is seen, while -x first gives 2 and -u is
    // never reached. With -a and --, both words are consumed and next_index equals argc, so no
    // input name is left.
    const Row rows[] = {
        {0, usage, {"-u"}},
        {0, usage, {"-u", "-x"}},
        {0, usage, {"-b", "-u", "in"}},
        {2, "kestrel: illegal option -- x\n" + usage, {"-x", "-u"}},
        {2, "kestrel: illegal option -- h\n" + usage, {"-h", "in"}},
        {2, "kestrel: option requires an argument -- n\n" + usage, {"-n"}},
        {2, "No input file name specified.\n" + usage, {}},
        {2, "No input file name specified.\n" + usage, {"-a", "--"}},
        {2, "Argument to -c option exceeds 4 character maximum length.\n", {"-c", "ABCDE", "in"}},
        {2, "Argument to -n option exceeds 31 character maximum length.\n",
         {"-n", std::string(32, 'x'), "in"}},
        {2, "Argument to -n option exceeds 31 character maximum length.\n",
         {"-n", std::string(33, 'x'), "in"}},
        // The first failure ends the scan: the later over-long -t is never looked at.
        {2, "Argument to -c option exceeds 4 character maximum length.\n",
         {"-cABCDE", "-tTOOLONG", "in"}},
    };
    for (const Row& row : rows) {
        const Parsed parsed = parse(row.args);
        EXPECT_FALSE(parsed.ok) << ::testing::PrintToString(row.args);
        EXPECT_EQ(row.expected_status, parsed.status) << ::testing::PrintToString(row.args);
        EXPECT_EQ(row.expected_err, parsed.err) << ::testing::PrintToString(row.args);
    }
}

}  // namespace

}  // namespace kestrel
