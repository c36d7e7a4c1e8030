// Runs the built kestrel in a scratch directory, one row per case.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// Rows for rejected options append this after their own message, so the whole of standard error is
// compared; -u prints it alone and ends with status 0.
const std::string& usage = expected_usage;

using Files = std::vector<std::pair<std::string, std::string>>;

// One case for run_row. The tables fill it by position, so the order of the fields is part of
// every row and a new field belongs at the end or in every table. An empty output selects the
// branch of run_row that expects no new file, and expected_bytes then goes unread.
struct Row {
    const char* title;
    std::vector<std::string> args;
    // Name and bytes of each file written into the scratch directory before the run; the names are
    // relative to it, as are those in args.
    Files inputs;
    std::string expected_err;
    int expected_status;
    /// The file the run must leave, or empty when it must leave none.
    std::string output;
    /// The output's bytes with both dates zero.
    std::string expected_bytes;
};

// Takes the database by value and changes only the four header fields, so the records built by
// binary_database or text_database stay as they were. The attributes are bits: the rows expect
// 0x0002 for -r, 0x0008 for -b, and 0x000A for -br, which is both together.
ExpectedDatabase named(ExpectedDatabase db, const std::string& name, std::uint16_t attributes,
                       const std::string& type, const std::string& creator)
{
    db.name = name;
    db.attributes = attributes;
    db.type = type;
    db.creator = creator;
    return db;
}

/// Rows that need what only POSIX systems have (FIFOs, /dev paths, modes, links), by title, with the
/// reason they cannot run against kestrel.exe; every row of today's tables runs there.
const std::vector<std::pair<std::string, std::string>> posix_only_rows = {};

// Gives the reason a row cannot run on Windows, or null when it can. The match is on the exact
// title, so renaming a row means renaming its entry too. The pointer reaches into the constant
// table above and stays valid after the return.
const char* posix_only(const std::string& title)
{
    for (const auto& [row_title, reason] : posix_only_rows) {
        if (title == row_title)
            return reason.c_str();
    }
    return nullptr;
}

// Runs one row in a scratch directory of its own: write the inputs, list the directory, run
// kestrel, then compare the streams, the status and the files left. The skip and the ASSERT return
// from this function only, so the caller's loop still goes on to the next row.
void run_row(const Row& row)
{
    SCOPED_TRACE(row.title);
    if (testing_windows_binary()) {
        const std::string reason = wine_unavailable();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        // Only a line is printed here, because GTEST_SKIP would report the whole test as skipped
        // although its other rows ran.
        if (const char* posix_reason = posix_only(row.title)) {
            std::printf("row \"%s\" skipped for kestrel.exe: %s\n", row.title, posix_reason);
            return;
        }
    }
    ScratchDir dir;
    std::vector<std::string> before;
    for (const auto& [name, bytes] : row.inputs)
        write_file(dir.path(name), bytes);
    // Must come after the inputs are written and before the run: a row without output then has to
    // end with exactly these names.
    before = dir.entries();

    // The two clock readings bracket the run, since the dates in the database differ from run to
    // run and can only be checked against a range.
    const std::time_t start = std::time(nullptr);
    const RunResult result = run_kestrel(dir.root, row.args);
    const std::time_t end = std::time(nullptr);

    EXPECT_EQ(as_written(row.expected_err), result.err);
    EXPECT_EQ(row.expected_status, result.status);
    // Usage text and errors alike belong on standard error; even -u must leave standard output
    // empty.
    EXPECT_EQ("", result.out);
    // This covers -u as well as the failures. The listing alone would miss an input that was
    // overwritten in place, so the bytes of each input are compared too.
    if (row.output.empty()) {
        EXPECT_EQ(before, dir.entries()) << "a failed run must leave no file behind";
        for (const auto& [name, bytes] : row.inputs)
            EXPECT_TRUE(same_bytes(bytes, read_file(dir.path(name)))) << name;
        return;
    }
    // A missing file ends the row here, before anything tries to read it.
    ASSERT_TRUE(file_exists(dir.path(row.output))) << row.output;
    std::string database = read_file(dir.path(row.output));
    // This has to precede the comparison: the expected bytes hold zero dates, so they can match
    // only after the dates in this copy have been cleared. That is why database is not const.
    EXPECT_TRUE(dates_within(database, start, end));
    EXPECT_TRUE(same_bytes(row.expected_bytes, database));
}

// The overview's worked example, written out byte by byte.
const std::string notes_database = std::string(
    "Notes\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
    "\0\0" "\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0"
    "TEXT" "ABCD" "\0\0\0\0" "\0\0\0\0"
    "\0\x02"
    "\0\0\0\x60" "\0\0\0\0"
    "\0\0\0\x64" "\0\0\0\x01"
    "\0\0"
    "one\0two\0", 104);

// Without -a the whole input becomes one record, even when it is empty. The first two -w rows
// spell that record out as the plain input bytes, while rows without -w take theirs from
// binary_database. The table also fixes the defaults and how options and file names are told
// apart.
TEST(EndToEnd, BinaryMode)
{
    std::string all_bytes;
    // The cast keeps the low eight bits, and as 7 is odd, the first 256 steps give each byte value
    // once. The data therefore holds zeros, CR and LF, which binary mode must not treat specially.
    for (int i = 0; i < 1000; ++i)
        all_bytes += static_cast<char>(i * 7);
    // With one file name the output takes its stem, so data.bin gives data.pdb and a lone hyphen
    // gives -.pdb; a second name is used as it stands. In the notes.pdb row both are the same
    // file, so its old bytes must be read before they are replaced.
    const Row rows[] = {
        {"empty input", {"empty"}, {{"empty", ""}}, "", 0, "empty.pdb", layout_of(binary_database(""))},
        {"empty input, raw", {"-w", "empty"}, {{"empty", ""}}, "", 0, "empty.pdb",
         layout_of({"Database-Kstr", 0, "Kstr", "Kstr", {""}})},
        {"1000 bytes", {"data.bin"}, {{"data.bin", all_bytes}}, "", 0, "data.pdb",
         layout_of(binary_database(all_bytes))},
        {"line ends and zeros unchanged", {"-w", "crlf.txt", "out"},
         {{"crlf.txt", std::string("a\r\nb\0\n\r", 7)}}, "", 0, "out",
         layout_of({"Database-Kstr", 0, "Kstr", "Kstr", {std::string("a\r\nb\0\n\r", 7)}})},
        {"every option", {"-br", "-t", "TYP", "-cABCD", "-n", "My Database", "in", "out.db"},
         {{"in", "payload"}}, "", 0, "out.db",
         layout_of(named(binary_database("payload"), "My Database", 0x000A, "TYP", "ABCD"))},
        {"read-only only", {"-r", "in"}, {{"in", "x"}}, "", 0, "in.pdb",
         layout_of(named(binary_database("x"), "Database-Kstr", 0x0002, "Kstr", "Kstr"))},
        {"empty type and creator", {"-t", "", "-c", "", "in"}, {{"in", "x"}}, "", 0, "in.pdb",
         layout_of(named(binary_database("x"), "Database-Kstr", 0, "", ""))},
        {"31-character name", {"-n", std::string(31, 'N'), "in"}, {{"in", "x"}}, "", 0, "in.pdb",
         layout_of(named(binary_database("x"), std::string(31, 'N'), 0, "Kstr", "Kstr"))},
        {"input replaced by its own database", {"notes.pdb"}, {{"notes.pdb", "old"}}, "", 0,
         "notes.pdb", layout_of(binary_database("old"))},
        {"lone hyphen is a file", {"-"}, {{"-", "dash"}}, "", 0, "-.pdb", layout_of(binary_database("dash"))},
        {"double hyphen ends options", {"--", "-a"}, {{"-a", "x\ny"}}, "", 0, "-a.pdb",
         layout_of(binary_database("x\ny"))},
        {"--help is skipped", {"--help", "in.txt"}, {{"in.txt", "x"}}, "", 0, "in.pdb",
         layout_of(binary_database("x"))},
        {"-n takes -a as the name", {"-n", "-a", "in.txt"}, {{"in.txt", "x\n"}}, "", 0, "in.pdb",
         layout_of(named(binary_database("x\n"), "-a", 0, "Kstr", "Kstr"))},
        {"options stop at the input", {"in.txt", "-a"}, {{"in.txt", "x\n"}}, "", 0, "-a",
         layout_of(binary_database("x\n"))},
        {"third positional ignored", {"in", "out", "extra"}, {{"in", "x"}}, "", 0, "out",
         layout_of(binary_database("x"))},
    };
    for (const Row& row : rows)
        run_row(row);
}

// Options take effect from left to right: -u before -x prints usage with status 0, while -x before
// -u is an error with status 2. Errors in option syntax and a missing input name are followed by
// the usage text; overlong arguments and file errors are not.
TEST(EndToEnd, CommandLineAndInputFailures)
{
    // The 32-character name is one past the 31 that BinaryMode accepts. The byte 0x1b must appear
    // as the four characters \033. In the rows for the directory "." the message ends in two dots,
    // the name and then the full stop. The percent row shows that a file name is never used as a
    // format.
    const Row rows[] = {
        {"usage", {"-u"}, {}, usage, 0, "", ""},
        {"usage wins over later options", {"-u", "-x", "in"}, {{"in", "x"}}, usage, 0, "", ""},
        {"illegal option", {"-x", "in"}, {{"in", "x"}}, "kestrel: illegal option -- x\n" + usage,
         2, "", ""},
        {"illegal before usage", {"-x", "-u"}, {}, "kestrel: illegal option -- x\n" + usage, 2,
         "", ""},
        {"no help option", {"-h"}, {}, "kestrel: illegal option -- h\n" + usage, 2, "", ""},
        {"control byte as option", {"-\x1b", "in"}, {{"in", "x"}},
         "kestrel: illegal option -- \\033\n" + usage, 2, "", ""},
        {"missing argument at the end", {"-n"}, {},
         "kestrel: option requires an argument -- n\n" + usage, 2, "", ""},
        {"no input", {}, {}, "No input file name specified.\n" + usage, 2, "", ""},
        {"creator too long", {"-c", "ABCDE", "in"}, {{"in", "x"}},
         "Argument to -c option exceeds 4 character maximum length.\n", 2, "", ""},
        {"type too long", {"-tTYPES", "in"}, {{"in", "x"}},
         "Argument to -t option exceeds 4 character maximum length.\n", 2, "", ""},
        {"32-character name", {"-n", std::string(32, 'N'), "in"}, {{"in", "x"}},
         "Argument to -n option exceeds 31 character maximum length.\n", 2, "", ""},
        {"missing input", {"missing.txt"}, {},
         "Cannot open input file missing.txt.\n", 2, "", ""},
        {"missing output directory", {"in", "nodir/out.pdb"}, {{"in", "x"}},
         "Cannot create output file nodir/out.pdb.\n", 2, "", ""},
        {"output names a directory", {"in", "."}, {{"in", "x"}},
         "Cannot create output file ..\n", 2, "", ""},
        {"input is a directory", {".", "out.pdb"}, {}, "Cannot read input file ..\n", 2, "", ""},
        {"percent signs stay text", {"%s%n.txt"}, {}, "Cannot open input file %s%n.txt.\n", 2, "",
         ""},
    };
    for (const Row& row : rows)
        run_row(row);
}

// Each line becomes a record. CR LF and LF CR count as one line end, a CR or LF without a partner
// also counts as one, and pairs are formed from the left. In "a\r\n\rb" the CR LF pair ends "a"
// and the remaining CR ends an empty line, which gives "a", "" and "b".
TEST(EndToEnd, TextMode)
{
    // There is no line end in it, so this one line is as long as the input itself.
    std::string long_line(5000, 'L');
    // The first row compares against bytes written by hand, not against layout_of, so an error in
    // that helper cannot hide there. In those bytes the records start at 0x60, or 96, and at 0x64,
    // or 100: "one" and its zero take four bytes, and the total is 104.
    const Row rows[] = {
        {"the worked example", {"-a", "-t", "TEXT", "-c", "ABCD", "-n", "Notes", "notes.txt"},
         {{"notes.txt", "one\r\ntwo\r\n"}}, "", 0, "notes.pdb", notes_database},
        {"empty input has no records", {"-a", "e.txt"}, {{"e.txt", ""}}, "", 0, "e.pdb",
         layout_of(text_database({}))},
        {"LF LF is two line ends", {"-a", "t"}, {{"t", "a\n\nb"}}, "", 0, "t.pdb",
         layout_of(text_database({"a", "", "b"}))},
        {"CR LF CR LF", {"-a", "t"}, {{"t", "\r\n\r\n"}}, "", 0, "t.pdb",
         layout_of(text_database({"", ""}))},
        {"x CR CR LF", {"-a", "t"}, {{"t", "x\r\r\n"}}, "", 0, "t.pdb", layout_of(text_database({"x", ""}))},
        {"LF CR is one line end", {"-a", "t"}, {{"t", "a\n\rb"}}, "", 0, "t.pdb",
         layout_of(text_database({"a", "b"}))},
        {"pairs from the left", {"-a", "t"}, {{"t", "a\r\n\rb"}}, "", 0, "t.pdb",
         layout_of(text_database({"a", "", "b"}))},
        {"single CR", {"-a", "t"}, {{"t", "\r"}}, "", 0, "t.pdb", layout_of(text_database({""}))},
        {"single LF", {"-a", "t"}, {{"t", "\n"}}, "", 0, "t.pdb", layout_of(text_database({""}))},
        {"last line end opens no line", {"-a", "t"}, {{"t", "abc\n"}}, "", 0, "t.pdb",
         layout_of(text_database({"abc"}))},
        {"no last line end", {"-a", "t"}, {{"t", "abc"}}, "", 0, "t.pdb", layout_of(text_database({"abc"}))},
        {"zero byte cuts the line", {"-a", "t"}, {{"t", std::string("a\0b\n\0c\nd", 8)}}, "", 0,
         "t.pdb", layout_of(text_database({"a", "", "d"}))},
        {"raw has no effect", {"-aw", "t"}, {{"t", "a\nb"}}, "", 0, "t.pdb",
         layout_of(text_database({"a", "b"}))},
        {"one line as long as the input", {"-a", "t"}, {{"t", long_line}}, "", 0, "t.pdb",
         layout_of(text_database({long_line}))},
        {"mixed line ends", {"-ab", "-n", "Mixed", "t", "m.pdb"},
         {{"t", "mac\runix\ndos\r\n\r\nlast"}}, "", 0, "m.pdb",
         layout_of(named(text_database({"mac", "unix", "dos", "", "last"}), "Mixed", 0x0008, "Kstr",
                         "Kstr"))},
    };
    for (const Row& row : rows)
        run_row(row);
}

// The record count takes two bytes in the header, so 65535 is the largest it can hold.
TEST(EndToEnd, RecordCountLimit)
{
    std::string lines_65535;
    // Neighbouring lines hold different digits, so a record lost or doubled in the middle shifts
    // the rest and shows up. The loop that fills records must produce the same digits in the same
    // order.
    for (int i = 0; i < 65535; ++i)
        lines_65535 += std::to_string(i % 10) + "\n";
    std::vector<std::string> records;
    for (int i = 0; i < 65535; ++i)
        records.push_back(std::to_string(i % 10));
    // The text already ends in a line end, so one more "\n" adds exactly one empty line and makes
    // 65536. The same bytes pass in binary mode, where they are a single record.
    const Row rows[] = {
        {"65535 lines fit", {"-a", "t"}, {{"t", lines_65535}}, "", 0, "t.pdb",
         layout_of(text_database(records))},
        {"65536 lines do not", {"-a", "t"}, {{"t", lines_65535 + "\n"}},
         "Input file t holds 65536 lines; a database holds at most 65535 records.\n", 2, "", ""},
        {"binary mode has no such limit", {"t"}, {{"t", lines_65535 + "\n"}}, "", 0, "t.pdb",
         layout_of(binary_database(lines_65535 + "\n"))},
    };
    for (const Row& row : rows)
        run_row(row);
}

// A writer on another thread feeds the FIFO, which has no length to ask for.
TEST(EndToEnd, InputsWithoutALength)
{
    // Wine hands kestrel.exe a FIFO as a pipe, the stream that Windows has.
    if (!wine_unavailable().empty())
        GTEST_SKIP() << wine_unavailable();
    for (const bool text_mode : {false, true}) {
        ScratchDir dir;
        ASSERT_EQ(0, mkfifo(dir.path("fifo").c_str(), 0600));
        std::string data;
        // This comes to 228890 bytes, more than a pipe usually holds at once, so the writer has to
        // wait for kestrel and the input arrives in several pieces.
        for (int i = 0; i < 20000; ++i)
            data += "line " + std::to_string(i) + "\r\n";
        FifoPeer writer;
        // The writer starts before kestrel and on its own thread, because opening a FIFO for
        // writing blocks until someone opens it for reading.
        FifoPeer::write_into(writer, dir.path("fifo"), data);
        // When -a is added it goes in front, since options stop at the first file name; after
        // "fifo" it would be taken for the output name.
        std::vector<std::string> args = {"fifo", "out.pdb"};
        if (text_mode)
            args.insert(args.begin(), "-a");
        const RunResult result = run_kestrel(dir.root, args);
        EXPECT_TRUE(writer.finish()) << "kestrel never opened the FIFO";
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        std::string database = read_file(dir.path("out.pdb"));
        // No start time is kept here, so any date from the epoch up to now passes; the call is
        // still needed to clear the dates before the comparison.
        EXPECT_TRUE(dates_within(database, 0, std::time(nullptr)));
        ExpectedDatabase expected = binary_database(data);
        if (text_mode) {
            std::vector<std::string> lines;
            for (int i = 0; i < 20000; ++i)
                lines.push_back("line " + std::to_string(i));
            expected = text_database(lines);
        }
        EXPECT_TRUE(same_bytes(layout_of(expected), database)) << (text_mode ? "text" : "binary");
    }
}

TEST(EndToEnd, StandardInputThroughAPipe)
{
    if (testing_windows_binary())
        GTEST_SKIP() << "/dev/stdin names standard input on POSIX systems only";
    for (const bool text_mode : {false, true}) {
        SCOPED_TRACE(text_mode ? "text" : "binary");
        ScratchDir dir;
        RunOptions piped;
        piped.stdin_from_pipe = true;
        // The two kinds of line end tell the modes apart: text mode drops both and gives two
        // records, binary mode keeps all 14 bytes in one.
        piped.stdin_bytes = "first\nsecond\r\n";
        std::vector<std::string> args = {"/dev/stdin", "out.pdb"};
        if (text_mode)
            args.insert(args.begin(), "-a");
        const RunResult result = run_kestrel(dir.root, args, piped);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        std::string database = read_file(dir.path("out.pdb"));
        EXPECT_TRUE(dates_within(database, 0, std::time(nullptr)));
        EXPECT_TRUE(same_bytes(
            layout_of(text_mode ? text_database({"first", "second"}) : binary_database(piped.stdin_bytes)), database));
    }
}

// Runs a shell command line in dir, with the built kestrel first on the PATH;
// gives its status, and in err all it wrote to standard output and error.
RunResult run_with_kestrel_on_path(const std::string& dir, const std::string& command)
{
    // The command calls kestrel by its bare name, so the directory of the binary goes ahead of the
    // existing PATH; an installed copy elsewhere is then not picked up.
    const std::string bin = std::filesystem::path(KESTREL_BINARY).parent_path().string();
    const std::string line =
        "cd '" + dir + "' && PATH='" + bin + "':\"$PATH\" && export PATH && " + command + " 2>&1";
    RunResult result;
    std::FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    std::size_t got;
    // Reads to the end before pclose, so the command is never cut off while it still writes.
    // Appending by count keeps zero bytes.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.err.append(buffer, got);
    const int status = pclose(pipe);
    // For a pipeline the shell reports the status of its last command, here kestrel. A shell
    // killed by a signal gives -1, which no exit status can equal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The guide's recipe for text a Palm device shows right: the records hold
// Windows-1252 bytes, and what that charset lacks is spelled out.
TEST(EndToEnd, TextConvertedToCp1252ThroughAPipe)
{
    if (testing_windows_binary())
        GTEST_SKIP() << "a shell pipe into /dev/stdin is POSIX";
    // Tries a real conversion, so an iconv that is present but does not know CP1252 also leads to
    // a skip.
    if (std::system("printf x | iconv -f UTF-8 -t CP1252 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "iconv is missing or cannot convert to CP1252";
    ScratchDir dir;
    // The literal is split before the 5 because a hex escape takes in every hex digit that
    // follows; "\xac5" would be read as one escape. The expected text below is split after \x80
    // for the same reason.
    write_file(dir.path("notes.txt"), "Caf\xc3\xa9 \xe2\x82\xac" "5\n"
                                      "\xe2\x80\x9cna\xc3\xafve\xe2\x80\x9d \xe2\x80\x93 \xe2\x86\x92\r\n");
    const std::time_t start = std::time(nullptr);
    const RunResult result = run_with_kestrel_on_path(
        dir.root, "iconv -f UTF-8 -t CP1252//TRANSLIT notes.txt | kestrel -a /dev/stdin notes.pdb");
    const std::time_t end = std::time(nullptr);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ((std::vector<std::string>{"notes.pdb", "notes.txt"}), dir.entries());
    std::string database = read_file(dir.path("notes.pdb"));
    EXPECT_TRUE(dates_within(database, start, end));
    // The accented letters, the euro sign, the curly quotes and the dash each become one byte. The
    // arrow has no place in CP1252, so //TRANSLIT spells it "->".
    EXPECT_TRUE(same_bytes(layout_of(text_database({"Caf\xe9 \x80" "5", "\x93na\xefve\x94 \x96 ->"})),
                           database));
}

// A sparse file: large on paper, no disk or memory used.
std::string make_sparse(const ScratchDir& dir, const std::string& name, off_t size)
{
    const std::string path = dir.path(name);
    // The file has to exist first, as truncate does not create one. It then stretches the empty
    // file to the wanted length without writing data; the empty string returned on failure tells
    // the caller to skip.
    write_file(path, "");
    if (truncate(path.c_str(), size) != 0)
        return "";
    return path;
}

TEST(EndToEnd, InputsTooLargeForADatabase)
{
    if (binary_is_sanitized())
        GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    if (!wine_unavailable().empty())
        GTEST_SKIP() << wine_unavailable();
#ifdef __APPLE__
    GTEST_SKIP() << "macOS accepts an address-space limit but does not enforce it";
#endif
    ScratchDir dir;
    // 4294967296 is 2 to the power 32, one more than the four-byte record offsets can express.
    if (make_sparse(dir, "huge", 4294967296L).empty())
        GTEST_SKIP() << "this file system has no sparse files";
    // The limit set below is 512 MiB, an eighth of the file's length, so a buffer for the whole
    // file cannot be allocated however much memory the machine has.
    RunOptions small_memory;
    // Wine itself would not start under the limit; the binary case needs no memory anyway.
    if (!testing_windows_binary())
        small_memory.address_space_limit = 512L << 20;

    RunResult result = run_kestrel(dir.root, {"huge", "out.pdb"}, small_memory);
    EXPECT_EQ("Input file huge is too large for a database.\n", result.err);
    EXPECT_EQ(2, result.status);
    EXPECT_FALSE(file_exists(dir.path("out.pdb")));
    if (testing_windows_binary()) {
        std::printf("text mode skipped for kestrel.exe: an address-space limit (setrlimit) is POSIX\n");
        return;
    }

    // Text mode needs the whole image in memory, and there is not enough of it.
    result = run_kestrel(dir.root, {"-a", "huge", "out.pdb"}, small_memory);
    EXPECT_EQ("Unable to allocate 4294967296 byte I/O buffer.\n", result.err);
    // Running out of memory ends with status 1, unlike the status 2 of the bad inputs and failed
    // writes in these tests.
    EXPECT_EQ(1, result.status);
    EXPECT_FALSE(file_exists(dir.path("out.pdb")));
}

// A file size limit makes the writes fail partway. The header and index for one record take 88
// bytes, so a limit of 50 stops even the 10-byte input, while 200000 bytes against 70000 fails
// after much has already been written.
TEST(EndToEnd, WriteErrorsAreFailures)
{
    struct Case {
        const char* title;
        long input_size;
        long file_size_limit;
    };
    if (testing_windows_binary()) {
        // The limit must find wine's server running, or the server would inherit it too.
        const std::string reason = wine_unavailable();
        if (!reason.empty())
            GTEST_SKIP() << reason;
    }
    // The small database fits the stdio buffer and fails only at flush.
    const Case cases[] = {{"small database", 10, 50}, {"large database", 200000, 70000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir dir;
        write_file(dir.path("in"), std::string(static_cast<std::size_t>(c.input_size), 'x'));
        RunOptions limited;
        limited.file_size_limit = c.file_size_limit;
        const RunResult result = run_kestrel(dir.root, {"in", "out.pdb"}, limited);
        // The message is the same whether a write or the final flush fails.
        EXPECT_EQ("Error writing output file out.pdb.\n", result.err);
        EXPECT_EQ(2, result.status);
        // Only the input may remain: the partly written out.pdb has to be gone after the failure.
        EXPECT_EQ(std::vector<std::string>{"in"}, dir.entries());
    }
}

}  // namespace

}  // namespace kestrel
