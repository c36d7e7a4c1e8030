// kestrel.exe and kestrel-dump.exe under wine: the Linux build's bytes, messages and statuses, and Windows' own names and files.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

#define SKIP_WITHOUT_WINE()                                   \
    do {                                                      \
        const std::string reason = wine_unavailable();        \
        if (!reason.empty())                                  \
            GTEST_SKIP() << reason;                           \
    } while (false)

using Files = std::vector<std::pair<std::string, std::string>>;

/// What one build made of a case: its messages, status and the files it left.
struct Outcome {
    RunResult result;
    std::vector<std::string> entries;
    /// The output's bytes; empty when there is none.
    std::string database;
};

Outcome convert(const std::vector<std::string>& args, const Files& inputs, const std::string& output,
                const std::string& epoch, bool native)
{
    ScratchDir dir;
    for (const auto& [name, bytes] : inputs)
        write_file(dir.path(name), bytes);
    RunOptions options;
    options.native = native;
    // Wine hands the environment on to kestrel.exe.
    options.environment = {{"SOURCE_DATE_EPOCH", epoch}};
    Outcome outcome;
    outcome.result = run_kestrel(dir.root, args, options);
    outcome.entries = dir.entries();
    if (!output.empty() && file_exists(dir.path(output)))
        outcome.database = read_file(dir.path(output));
    return outcome;
}

// Both builds convert the same inputs with SOURCE_DATE_EPOCH set: their
// databases, messages and statuses must agree byte for byte.
TEST(WindowsBuild, SameBytesAsTheLinuxBuild)
{
    SKIP_WITHOUT_WINE();
    // 2023-11-14 22:13:20 UTC, 0xE179A180 seconds after 1904.
    const std::string epoch = "1700000000";
    const std::string palm_date("\xe1\x79\xa1\x80\xe1\x79\xa1\x80", 8);
    std::string all_bytes;
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
        all_bytes += static_cast<char>(i * 7 + i / 251);
    std::string long_lines;
    for (int i = 0; i < 300; ++i)
        long_lines += std::string(500 + i * 37, static_cast<char>('a' + i % 26)) + "\r\n";
    struct Row {
        const char* title;
        std::vector<std::string> args;
        Files inputs;
        /// The file a successful run leaves; empty when the run must fail.
        std::string output;
        /// SOURCE_DATE_EPOCH for the run, when not the usual one.
        std::string other_epoch = "";
    };
    const Row rows[] = {
        {"defaults", {"in.bin"}, {{"in.bin", std::string("payload\r\n\x1a\0 end", 14)}}, "in.pdb"},
        {"every option", {"-br", "-t", "TYP", "-cABCD", "-n", "My Database", "in", "out.db"},
         {{"in", "x"}}, "out.db"},
        {"raw", {"-w", "in", "out.pdb"}, {{"in", std::string("\n\r\n\0\r", 5)}}, "out.pdb"},
        {"empty input", {"empty"}, {{"empty", ""}}, "empty.pdb"},
        {"empty input, text", {"-a", "empty"}, {{"empty", ""}}, "empty.pdb"},
        {"three megabytes", {"big", "out.pdb"}, {{"big", all_bytes}}, "out.pdb"},
        {"text, mixed line ends and zeros", {"-a", "t"},
         {{"t", std::string("mac\runix\ndos\r\n\r\nlf cr\n\rzero\0cut\nlast", 36)}}, "t.pdb"},
        {"text, records longer than a kilobyte", {"-a", "-n", "Long", "t", "t.pdb"},
         {{"t", long_lines}}, "t.pdb"},
        {"text, 65535 lines", {"-a", "t"}, {{"t", numbered_lines_mixed_ends(65535)}}, "t.pdb"},
        {"text, 65536 lines", {"-a", "t"}, {{"t", numbered_lines_mixed_ends(65536)}}, ""},
        {"input replaced by its own database", {"notes.pdb"}, {{"notes.pdb", "old\r\n"}}, "notes.pdb"},
        {"mapped text input replaced by its own database", {"-a", "t", "t"}, {{"t", "a\r\nb"}}, "t"},
        {"missing input", {"missing.txt"}, {}, ""},
        {"input is a directory", {".", "out.pdb"}, {}, ""},
        {"output in a missing directory", {"in", "nodir/out.pdb"}, {{"in", "x"}}, ""},
        {"usage", {"-u"}, {}, ""},
        {"illegal option", {"-x", "in"}, {{"in", "x"}}, ""},
        {"name too long", {"-n", std::string(32, 'N'), "in"}, {{"in", "x"}}, ""},
        {"SOURCE_DATE_EPOCH not a number", {"in"}, {{"in", "x"}}, "", "soon"},
        {"SOURCE_DATE_EPOCH at 1970", {"in"}, {{"in", "x"}}, "in.pdb", "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const std::string row_epoch = row.other_epoch.empty() ? epoch : row.other_epoch;
        const Outcome linux_build = convert(row.args, row.inputs, row.output, row_epoch, true);
        const Outcome windows_build = convert(row.args, row.inputs, row.output, row_epoch, false);
        EXPECT_EQ(as_written(linux_build.result.err), windows_build.result.err);
        EXPECT_EQ(linux_build.result.status, windows_build.result.status);
        EXPECT_EQ("", windows_build.result.out);
        EXPECT_EQ(linux_build.entries, windows_build.entries);
        EXPECT_EQ(row.output.empty(), linux_build.database.empty());
        if (!row.output.empty() && row.other_epoch.empty()) {
            EXPECT_EQ(palm_date, windows_build.database.substr(36, 8));
        }
        EXPECT_TRUE(same_bytes(linux_build.database, windows_build.database));
    }
}

// Positions past 2 GiB do not fit the 32 bits of a Windows long: a sparse
// text of 3 GiB with a line at the start of each GiB must give both builds
// all four records.
TEST(WindowsBuild, TextPastTwoGiBKeepsEveryRecord)
{
    SKIP_WITHOUT_WINE();
    const std::uint64_t gib = std::uint64_t{1} << 30;
    std::string databases[2];
    for (const bool native : {true, false}) {
        ScratchDir dir;
        const int fd = open(dir.path("big.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const char* const lines[] = {"one\n", "two\r\n", "three\r", "four"};
        for (std::uint64_t k = 0; k < 4; ++k) {
            const std::string line = lines[k];
            ASSERT_EQ(static_cast<ssize_t>(line.size()),
                      pwrite(fd, line.data(), line.size(), static_cast<off_t>(k * gib - (k == 3 ? 4 : 0))));
        }
        close(fd);
        RunOptions options;
        options.native = native;
        options.environment = {{"SOURCE_DATE_EPOCH", "1700000000"}};
        const RunResult result = run_kestrel(dir.root, {"-a", "big.txt", "big.pdb"}, options);
        EXPECT_EQ(0, result.status) << result.err;
        if (file_exists(dir.path("big.pdb")))
            databases[native ? 0 : 1] = read_file(dir.path("big.pdb"));
    }
    ASSERT_GE(databases[0].size(), 78u);
    EXPECT_EQ(std::string("\x00\x04", 2), databases[0].substr(76, 2));
    EXPECT_TRUE(same_bytes(databases[0], databases[1]));
}

// Names reach the system as UTF-16: a name outside ASCII, and outside any
// one code page, is read, named after and written.
TEST(WindowsBuild, NamesOutsideAscii)
{
    SKIP_WITHOUT_WINE();
    const std::string input = "Gr\xc3\xbc\xc3\x9f" "e \xe6\x9d\xb1\xe4\xba\xac.txt";
    const std::string output = "Gr\xc3\xbc\xc3\x9f" "e \xe6\x9d\xb1\xe4\xba\xac.pdb";
    ScratchDir dir;
    write_file(dir.path(input), "one\r\ntwo\r\n");
    const RunResult result = run_kestrel(dir.root, {"-a", input});
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    ExpectedDatabase expected;
    expected.records = {std::string("one\0", 4), std::string("two\0", 4)};
    ASSERT_TRUE(file_exists(dir.path(output)));
    std::string database = read_file(dir.path(output));
    EXPECT_TRUE(dates_within(database, 0, std::time(nullptr)));
    EXPECT_EQ(layout_of(expected), database);
    EXPECT_EQ((std::vector<std::string>{output, input}), dir.entries());

    // The message gives the name in the console's code page: wine's follows
    // the locale, UTF-8 or Windows-1252 here.
    const RunResult missing = run_kestrel(dir.root, {"n\xc3\xb6pe.txt"});
    EXPECT_EQ(2, missing.status);
    EXPECT_TRUE(missing.err == "Cannot open input file n\xc3\xb6pe.txt.\n" ||
                missing.err == "Cannot open input file n\xf6pe.txt.\n")
        << missing.err;
}

// An existing output is replaced whole, whatever it held and however long it
// was, and nothing else is left in the directory.
TEST(WindowsBuild, ExistingOutputReplaced)
{
    SKIP_WITHOUT_WINE();
    struct Row {
        const char* title;
        std::string old_bytes;
    };
    const Row rows[] = {
        {"longer old file", std::string(100000, 'o')},
        {"shorter old file", "o"},
        {"empty old file", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("in"), "new\r\n");
        write_file(dir.path("out.pdb"), row.old_bytes);
        const RunResult result = run_kestrel(dir.root, {"in", "out.pdb"});
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        std::string database = read_file(dir.path("out.pdb"));
        EXPECT_TRUE(dates_within(database, 0, std::time(nullptr)));
        EXPECT_EQ(binary_layout_of("new\r\n"), database);
        EXPECT_EQ((std::vector<std::string>{"in", "out.pdb"}), dir.entries());
    }
}

// A run that fails, before or after its temporary file exists, leaves the old
// output as it was and no temporary behind.
TEST(WindowsBuild, FailureKeepsTheOldFile)
{
    SKIP_WITHOUT_WINE();
    struct Row {
        const char* title;
        std::vector<std::string> args;
        Files inputs;
        std::string expected_err;
        /// The old output is marked read-only, which wine gives kestrel.exe as FILE_ATTRIBUTE_READONLY.
        bool read_only;
        /// A file-size limit for the run, which wine's writes meet as a full disk; negative for none.
        long file_size_limit;
    };
    const Row rows[] = {
        {"too many lines, found after the temporary was made", {"-a", "t", "out.pdb"},
         {{"t", numbered_lines_mixed_ends(65536)}},
         "Input file t holds 65536 lines; a database holds at most 65535 records.\n", false, -1},
        {"input is a directory", {"sub", "out.pdb"}, {},
         "Cannot read input file sub.\n", false, -1},
        {"read-only output", {"in", "out.pdb"}, {{"in", "x"}},
         "Cannot create output file out.pdb.\n", true, -1},
        {"disk full halfway through the temporary", {"in", "out.pdb"},
         {{"in", std::string(200000, 'd')}}, "Error writing output file out.pdb.\n", false, 70000},
        {"disk full in the header", {"-a", "in", "out.pdb"}, {{"in", "one\ntwo\n"}},
         "Error writing output file out.pdb.\n", false, 50},
    };
    const std::string old_bytes = "old database\r\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        ASSERT_EQ(0, mkdir(dir.path("sub").c_str(), 0755));
        for (const auto& [name, bytes] : row.inputs)
            write_file(dir.path(name), bytes);
        write_file(dir.path("out.pdb"), old_bytes);
        if (row.read_only)
            chmod(dir.path("out.pdb").c_str(), 0444);
        const std::vector<std::string> before = dir.entries();
        RunOptions options;
        options.file_size_limit = row.file_size_limit;
        const RunResult result = run_kestrel(dir.root, row.args, options);
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(2, result.status);
        EXPECT_EQ(old_bytes, read_file(dir.path("out.pdb")));
        EXPECT_EQ(before, dir.entries());
    }
}

// Binary mode everywhere: no CR LF becomes LF on the way in, no LF becomes
// CR LF on the way out, and Ctrl-Z does not end the input.
TEST(WindowsBuild, LineEndsInABinaryInputSurvive)
{
    SKIP_WITHOUT_WINE();
    struct Row {
        const char* title;
        std::vector<std::string> args;
        std::string input;
        std::string expected;
    };
    // Ten bytes make the length field 0x0000000A, an LF in the header itself.
    const std::string ten("a\r\nb\r\n\x1a\r\n\n", 10);
    const std::string crlf_only = "\r\n\r\n\r\n";
    ExpectedDatabase raw;
    raw.records = {crlf_only};
    ExpectedDatabase lines;
    lines.records = {std::string("a\0", 2), std::string("b\0", 2), std::string("\x1a\0", 2),
                     std::string("\0", 1)};
    const Row rows[] = {
        {"length field holding LF", {"in", "out.pdb"}, ten, binary_layout_of(ten)},
        {"raw CR LF only", {"-w", "in", "out.pdb"}, crlf_only, layout_of(raw)},
        {"text mode sees every CR", {"-a", "in", "out.pdb"}, ten, layout_of(lines)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("in"), row.input);
        const RunResult result = run_kestrel(dir.root, row.args);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        std::string database = read_file(dir.path("out.pdb"));
        EXPECT_TRUE(dates_within(database, 0, std::time(nullptr)));
        EXPECT_EQ(row.expected, database);
    }
}

// A device is written as it stands: no temporary beside it, nothing renamed over it.
TEST(WindowsBuild, DevicesAreWrittenThrough)
{
    SKIP_WITHOUT_WINE();
    for (const bool text_mode : {false, true}) {
        SCOPED_TRACE(text_mode ? "text" : "binary");
        ScratchDir dir;
        write_file(dir.path("in"), "one\r\ntwo");
        std::vector<std::string> args = {"in", "NUL"};
        if (text_mode)
            args.insert(args.begin(), "-a");
        const RunResult result = run_kestrel(dir.root, args);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ(std::vector<std::string>{"in"}, dir.entries());
    }
}

bool temporary_present(const ScratchDir& dir)
{
    for (const std::string& name : dir.entries()) {
        if (name.rfind(".kestrel-", 0) == 0)
            return true;
    }
    return false;
}

// Ctrl-C, which wine delivers to the console handler on SIGINT, must take the
// half-written temporary away. The input is a FIFO that wine reads like a
// pipe, held open so that the run waits in the middle.
TEST(WindowsBuild, CtrlCRemovesTheTemporary)
{
    SKIP_WITHOUT_WINE();
    ScratchDir dir;
    ASSERT_EQ(0, mkfifo(dir.path("fifo").c_str(), 0600));
    write_file(dir.path("out.pdb"), "old");
    const pid_t child = start_kestrel(dir.root, {"fifo", "out.pdb"});
    std::ofstream writer(dir.path("fifo"), std::ios::binary);
    writer << "the first bytes" << std::flush;
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = temporary_present(dir);
    }
    kill(child, SIGINT);
    wait_for(child);
    writer.close();
    ASSERT_TRUE(seen) << "kestrel.exe made no temporary file within 10 s";
    EXPECT_EQ((std::vector<std::string>{"fifo", "out.pdb"}), dir.entries());
    EXPECT_EQ("old", read_file(dir.path("out.pdb")));
}

// ---- kestrel-dump.exe

/// One of the two builds of kestrel-dump run in dir: the Linux one or the exe under wine.
RunResult run_dump_build(const std::string& dir, const std::vector<std::string>& args, bool native,
                         RunOptions options = RunOptions{})
{
    options.native = native;
    return run_kestrel_dump(dir, args, options);
}

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

void expect_same_run(const RunResult& linux_build, const RunResult& windows_build)
{
    EXPECT_TRUE(same_bytes(linux_build.out, windows_build.out));
    EXPECT_EQ(linux_build.err, windows_build.err);
    EXPECT_EQ(linux_build.status, windows_build.status);
}

// Every mode on a table of databases, sound and damaged, and the command
// line's own failures: the exe writes what the Linux build writes, byte for
// byte, on both streams, and ends with the same status.
TEST(WindowsDump, SameOutputAsTheLinuxBuild)
{
    SKIP_WITHOUT_WINE();
    ExpectedDatabase text;
    text.name = "Notes \"1\"";
    text.attributes = 0x000a;
    text.type = "T\tX";
    text.records = {std::string("one\0", 4), std::string("two\r\0", 5),
                    std::string("\x01\xff bytes\0", 9), std::string(40, 'l') + '\0',
                    std::string("zero\0cut\0", 9)};
    ExpectedDatabase binary;
    binary.records = {with_length(std::string("a\r\nb\r\n\x1a\r\n\n", 10))};
    std::string large_payload;
    for (int i = 0; i < 300000; ++i)
        large_payload += static_cast<char>("\r\n\0\x1a"[i % 4] + i % 7);
    ExpectedDatabase large;
    large.records = {with_length(large_payload)};
    ExpectedDatabase raw;
    raw.records = {std::string("\r\n\r\n\0\r", 6)};
    ExpectedDatabase wrong_length;
    wrong_length.records = {std::string("\0\0\0\x05" "abc", 7)};
    // Larger than one write to standard output, and than the buffer that gathers text lines.
    ExpectedDatabase nine_megabytes;
    nine_megabytes.records = {with_length(std::string(9 * 1024 * 1024 + 5, '\n') + "\r\n")};
    ExpectedDatabase many_lines;
    for (int i = 0; i < 30000; ++i)
        many_lines.records.push_back(std::string(60 + i % 90, static_cast<char>('a' + i % 26)) + "\r" + '\0');
    std::string damaged = dated_layout_of(text);
    damaged.replace(0, 32, std::string(32, 'N'));
    store_be32(damaged, 78 + 8, 5000);
    store_be32(damaged, 52, 9999);
    // Merely odd, so shown: a record past the end, a wrapped date, application info out of place.
    std::string odd = dated_layout_of(text);
    store_be32(odd, 78 + 32, 70000);
    store_be32(odd, 40, 5);
    store_be32(odd, 52, 80);
    // No database: the counts and sizes of its one line go through the C runtime's printf.
    std::string noise(3000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const Files databases = {
        {"text.pdb", dated_layout_of(text)},
        {"undated.pdb", layout_of(text)},
        {"binary.pdb", dated_layout_of(binary)},
        {"large.pdb", dated_layout_of(large)},
        {"raw.pdb", dated_layout_of(raw)},
        {"nine-megabytes.pdb", dated_layout_of(nine_megabytes)},
        {"many-lines.pdb", dated_layout_of(many_lines)},
        {"wrong-length.pdb", dated_layout_of(wrong_length)},
        {"damaged.pdb", damaged},
        {"odd.pdb", odd},
        {"noise.pdb", noise},
        {"list-cut-short.pdb", dated_layout_of(text).substr(0, 90)},
        {"short.pdb", std::string(77, '\0')},
        {"empty.pdb", ""},
    };
    ScratchDir dir;
    ASSERT_EQ(0, mkdir(dir.path("sub").c_str(), 0755));
    for (const auto& [name, bytes] : databases)
        write_file(dir.path(name), bytes);
    const std::vector<std::string> before = dir.entries();

    std::vector<std::vector<std::string>> runs;
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--json"}, {"--check"}, {"--binary"}, {"--raw"}, {"--text"},
        {"--extract", "0"}, {"--extract=1"}, {"-x", "7"},
    };
    for (const auto& [name, bytes] : databases) {
        for (std::vector<std::string> args : modes) {
            args.push_back(name);
            runs.push_back(args);
        }
    }
    const std::vector<std::vector<std::string>> command_lines = {
        {"missing.pdb"}, {"--check", "sub"}, {"--binary", "sub"}, {"--check", "text.pdb", "--json"},
        {"text.pdb", "--check"}, {"--json=yes", "text.pdb"}, {"text.pdb", "--extract"},
        {"-x", "-1", "text.pdb"}, {"-q", "text.pdb"}, {"--json", "-jq", "text.pdb"},
        {"--dump", "text.pdb"}, {"a.pdb", "b.pdb"}, {}, {"--help"}, {"-V"},
    };
    runs.insert(runs.end(), command_lines.begin(), command_lines.end());
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(joined(args));
        expect_same_run(run_dump_build(dir.root, args, true), run_dump_build(dir.root, args, false));
    }
    EXPECT_EQ(before, dir.entries());
}

// A pipe has no size: the exe copies it to a temporary file of its own
// first, which goes with the run.
TEST(WindowsDump, StandardInputThroughAPipe)
{
    SKIP_WITHOUT_WINE();
    ExpectedDatabase binary;
    binary.records = {with_length("piped\r\npayload\n")};
    struct Row {
        std::vector<std::string> args;
        std::string input;
    };
    const Row rows[] = {
        {{"--binary", "-"}, dated_layout_of(binary)},
        {{"-"}, dated_layout_of(binary)},
        {{"-c", "-"}, "too short"},
        {{"-"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        ScratchDir dir;
        RunOptions piped;
        piped.stdin_from_pipe = true;
        piped.stdin_bytes = row.input;
        expect_same_run(run_dump_build(dir.root, row.args, true, piped),
                        run_dump_build(dir.root, row.args, false, piped));
        EXPECT_EQ(std::vector<std::string>{}, dir.entries());
    }
    ScratchDir dir;
    RunOptions piped;
    piped.stdin_from_pipe = true;
    piped.stdin_bytes = dated_layout_of(binary);
    EXPECT_EQ("piped\r\npayload\n", run_dump_build(dir.root, {"--binary", "-"}, false, piped).out);
}

// A name outside ASCII, and outside any one code page, is opened; --check
// names it on standard output in the bytes the Linux build writes.
TEST(WindowsDump, NamesOutsideAscii)
{
    SKIP_WITHOUT_WINE();
    const std::string name = "Gr\xc3\xbc\xc3\x9f" "e \xe6\x9d\xb1\xe4\xba\xac.pdb";
    ExpectedDatabase binary;
    binary.records = {with_length("inside")};
    ScratchDir dir;
    // A creation date with its top bit clear that is no "never": a problem under the file's name.
    std::string bytes = layout_of(binary);
    store_be32(bytes, 36, 0x00100000u);
    write_file(dir.path(name), bytes);
    const RunResult shown = run_dump_build(dir.root, {"--binary", name}, false);
    EXPECT_EQ("", shown.err);
    EXPECT_EQ(0, shown.status);
    EXPECT_EQ("inside", shown.out);
    const RunResult checked = run_dump_build(dir.root, {"--check", name}, false);
    EXPECT_EQ(1, checked.status);
    EXPECT_EQ(0u, checked.out.find(name + ": creation date 0x00100000")) << checked.out;
    expect_same_run(run_dump_build(dir.root, {"--check", name}, true), checked);

    // Messages give the name in the console's code page: wine's follows the
    // locale, UTF-8 or Windows-1252 here.
    const RunResult missing = run_dump_build(dir.root, {"n\xc3\xb6pe.pdb"}, false);
    EXPECT_EQ(2, missing.status);
    EXPECT_TRUE(missing.err == "kestrel-dump: cannot open n\xc3\xb6pe.pdb: No such file or directory.\n" ||
                missing.err == "kestrel-dump: cannot open n\xf6pe.pdb: No such file or directory.\n")
        << missing.err;
}

// Binary mode on standard output: CR LF, a lone LF and Ctrl-Z in a record
// come back as they went in, and --text ends its lines in LF alone.
TEST(WindowsDump, LineEndsComeBackUnchanged)
{
    SKIP_WITHOUT_WINE();
    const std::string ten("a\r\nb\r\n\x1a\r\n\n", 10);
    ExpectedDatabase binary;
    binary.records = {with_length(ten)};
    ExpectedDatabase raw;
    raw.records = {"\r\n\r\n"};
    ExpectedDatabase lines;
    lines.records = {std::string("a\0", 2), std::string("b\r\0", 3), std::string("\0", 1)};
    struct Row {
        const char* title;
        std::string option;
        std::string database;
        std::string expected_out;
    };
    const Row rows[] = {
        {"binary", "--binary", layout_of(binary), ten},
        {"raw", "--raw", layout_of(raw), "\r\n\r\n"},
        {"record", "--extract=0", layout_of(binary), with_length(ten)},
        {"text", "--text", layout_of(lines), "a\nb\r\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("db.pdb"), row.database);
        const RunResult result = run_dump_build(dir.root, {row.option, "db.pdb"}, false);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_TRUE(same_bytes(row.expected_out, result.out));
    }
}

}  // namespace

}  // namespace kestrel
