// Inputs read as what they hold (pseudo-files, pipes, FIFOs), their limits and memory, and the writer's edges.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// The wording for a stream, used with /dev/stdin. It says "more than" because reading stops once a
// 65536th line shows up, so the full count is never known. A regular file is counted to its end
// and gets a message with the exact number, as the 65536-line row of
// OutputNamesTheInputThroughADescriptor expects.
const std::string too_many_lines =
    "Input file /dev/stdin holds more than 65535 lines; a database holds at most 65535 records.\n";

// The bytes depend on the seed alone, since the standard fixes the output of mt19937, so a failure
// can be repeated. Each step of the generator gives one byte, its low eight bits. Unlike a
// constant fill, such data lets a chunk that was dropped, repeated or moved show up in the
// comparison.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

/// The lines joined with LF, CR LF and CR in turn, the last one ended too. An
/// empty line repeats the end before it, which could otherwise pair with it.
std::string joined(const std::vector<std::string>& lines)
{
    // A non-empty line steps to the next end before using it, so the first one gets CR LF, the
    // second CR and the third LF. For {"a", "", "b"} the result is a CR LF, CR LF, b CR. Had the
    // empty line moved on to a CR after an LF, or an LF after a CR, the two would read as a single
    // line end and a record would be lost.
    static const char* const ends[] = {"\n", "\r\n", "\r"};
    std::string input;
    std::size_t end = 0;
    for (const std::string& line : lines) {
        if (!line.empty())
            end = (end + 1) % 3;
        input += line + ends[end];
    }
    return input;
}

// An empty mode stands for binary, which has no option of its own. It is left out rather than
// passed on, because an empty string would reach kestrel as an argument.
std::vector<std::string> arguments(const std::string& mode, const std::string& input,
                                   const std::string& output)
{
    std::vector<std::string> args;
    if (!mode.empty())
        args.push_back(mode);
    args.push_back(input);
    args.push_back(output);
    return args;
}

/// Runs kestrel while a thread of the test reads what it writes into the FIFO at fifo.
RunResult run_into_fifo(const std::string& dir, const std::string& fifo,
                        const std::vector<std::string>& args, const RunOptions& options,
                        std::string& received)
{
    // The reader starts before kestrel does, since opening a FIFO for writing normally waits until
    // someone has it open for reading. The received bytes are taken after finish(), when the
    // thread no longer adds to them.
    FifoPeer reader;
    FifoPeer::read_from(reader, fifo);
    const RunResult result = run_kestrel(dir, args, options);
    reader.finish();
    received = reader.received;
    return result;
}


// Each row names an input whose reported size says little about what it holds: 0 for a procfs
// file, a whole page for a sysfs file. The database must hold what reading to the end yields, and
// an input that really is empty must still give a valid database.
TEST(InputStreams, PseudoFilesAreReadToTheirEnd)
{
    struct Row {
        const char* title;
        std::vector<std::string> args;
        /// Read by the test first; the row is skipped when it does not exist.
        std::string pseudo_file;
        /// The database's records when the input holds data.
        ExpectedDatabase (*expected)(const std::string& data);
        /// The data, when it is known beforehand.
        std::string data;
    };
    // The length is given because the string has zeros inside; built from the literal alone it
    // would end after "kestrel". Here 8 + 19 + 8 = 35 bytes, each argument counted with its
    // closing zero. In raw mode "-w" is an argument too and adds 3, giving 38. A change to a row's
    // args must be repeated in these strings.
    const std::string cmdline("kestrel\0/proc/self/cmdline\0out.pdb\0", 35);
    const std::string raw_cmdline("kestrel\0-w\0/proc/self/cmdline\0out.pdb\0", 38);
    const Row rows[] = {
        // The record holds kestrel's own argument vector.
        {"procfs, binary", {"/proc/self/cmdline", "out.pdb"}, "", binary_database, cmdline},
        {"procfs, raw", {"-w", "/proc/self/cmdline", "out.pdb"}, "", raw_database, raw_cmdline},
        {"procfs, text: the zero cuts the one line", {"-a", "/proc/self/cmdline", "out.pdb"}, "",
         [](const std::string&) { return text_database({"kestrel"}); }, ""},
        {"procfs file of size 0", {"/proc/version", "out.pdb"}, "/proc/version", binary_database, ""},
        {"procfs file of size 0, text", {"-a", "/proc/version", "out.pdb"}, "/proc/version",
         [](const std::string& data) { return text_database({data.substr(0, data.find('\n'))}); }, ""},
        // sysfs reports a page for a file of a few bytes.
        {"sysfs", {"/sys/devices/system/cpu/online", "out.pdb"}, "/sys/devices/system/cpu/online",
         binary_database, ""},
        {"empty file", {"empty", "out.pdb"}, "", binary_database, ""},
        {"empty file, raw", {"-w", "empty", "out.pdb"}, "", raw_database, ""},
        {"empty file, text", {"-a", "empty", "out.pdb"}, "",
         [](const std::string&) { return text_database({}); }, ""},
        {"character device that reads empty", {"/dev/null", "out.pdb"}, "", binary_database, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        // A size of 0 reads as a stream anywhere; a made-up size of a page only Linux sees through.
        if (binary_is_portable() && std::string(row.title) == "sysfs") {
            std::printf("skipped %s: the portable build believes the reported size\n", row.title);
            continue;
        }
        // Data read from a pseudo-file replaces the row's own. The test and kestrel read the file
        // separately, so a file listed here must give the same bytes both times. The command line
        // does not qualify, as the test's own differs from kestrel's, which is why those rows
        // spell it out.
        std::string data = row.data;
        if (!row.pseudo_file.empty()) {
            if (!file_exists(row.pseudo_file)) {
                std::printf("skipped %s: no %s here\n", row.title, row.pseudo_file.c_str());
                continue;
            }
            data = read_file(row.pseudo_file);
            ASSERT_FALSE(data.empty());
        }
        ScratchDir dir;
        write_file(dir.path("empty"), "");
        const RunResult result = run_kestrel(dir.root, row.args);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ(layout_of(row.expected(data)), database_at(dir.path("out.pdb")));
    }
}

// The input has no end, so kestrel can only finish by giving up at the record limit; waiting for
// the end of the stream before counting would hang the test. The refusal must also leave no output
// file or temporary file behind.
TEST(InputStreams, YesIntoTextModeIsRefused)
{
    ScratchDir dir;
    RunOptions endless;
    endless.stdin_command = "yes";
    const RunResult result = run_kestrel(dir.root, {"-a", "/dev/stdin", "out.pdb"}, endless);
    EXPECT_EQ(too_many_lines, result.err);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ(std::vector<std::string>{}, dir.entries());
}

// The pieces arrive in reads of their own, so that a line end can fall across
// the boundary of two reads.
TEST(InputStreams, TextPipesAtTheRecordLimit)
{
    // These are 65534 lines, one short of the full 65535 with the last line still to come. The
    // head ends in CR: the ends go round in threes, and 65534 leaves a remainder of 2. The next
    // piece must therefore not begin with an LF, which would pair with that CR.
    std::vector<std::string> first_lines;
    for (int i = 0; i < 65534; ++i)
        first_lines.push_back(std::to_string(i % 1000));
    const std::string head = joined(first_lines);
    // Builds the expected bytes from a list of lines, not from the input text, so the different
    // line ends in the rows all lead to the same database.
    const auto with_last = [&](const std::string& last) {
        std::vector<std::string> lines = first_lines;
        lines.push_back(last);
        return layout_of(text_database(lines));
    };
    struct Row {
        const char* title;
        std::vector<std::string> pieces;
        /// Empty when the input must be refused.
        std::string expected_bytes;
    };
    // CR LF and LF CR each count as one line end even when split between two reads, while CR CR
    // and LF LF count as two. So "last" CR followed by LF stays at 65535 lines, but "last" CR
    // followed by CR adds an empty line, the 65536th, and is refused. Bytes after the last line
    // end also make a line, as the single "x" does.
    const Row rows[] = {
        {"65535 lines", {head + "last\n"}, with_last("last")},
        {"65535 lines, no last line end", {head + "last"}, with_last("last")},
        {"CR, then LF in the next read", {head + "last\r", "\n"}, with_last("last")},
        {"LF, then CR in the next read", {head + "last\n", "\r"}, with_last("last")},
        {"the last line in a read of its own", {head, "last\r\n"}, with_last("last")},
        {"a zero in the last line", {head + std::string("la\0st\r\n", 7)}, with_last("la")},
        {"CR LF across reads, then a 65536th line", {head + "last\r", "\nmore"}, ""},
        {"CR CR across reads: an empty 65536th line", {head + "last\r", "\r"}, ""},
        {"LF LF across reads", {head + "last\n", "\n"}, ""},
        {"CR LF then LF: an empty 65536th line", {head + "last\r\n\n"}, ""},
        {"65536 lines in one read", {head + "a\nb\n"}, ""},
        {"the 65536th line in a read of its own", {head + "last\r\n", "x"}, ""},
        {"far more lines", {head + joined(first_lines)}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        RunOptions piped;
        piped.stdin_pieces = row.pieces;
        const RunResult result = run_kestrel(dir.root, {"-a", "/dev/stdin", "out.pdb"}, piped);
        // An empty string can mark a refusal because even a database without records has a header,
        // so no accepted row has empty expected bytes.
        if (row.expected_bytes.empty()) {
            EXPECT_EQ(too_many_lines, result.err);
            EXPECT_EQ(2, result.status);
            EXPECT_EQ(std::vector<std::string>{}, dir.entries());
        } else {
            EXPECT_EQ("", result.err);
            EXPECT_EQ(0, result.status);
            EXPECT_TRUE(same_bytes(row.expected_bytes, database_at(dir.path("out.pdb"))));
        }
    }
}

TEST(InputStreams, FifoPastTheRecordLimitNamesItself)
{
    ScratchDir dir;
    ASSERT_EQ(0, mkfifo(dir.path("fifo").c_str(), 0600));
    std::string lines;
    for (int i = 0; i < 70000; ++i)
        lines += "line\r\n";
    // kestrel stops reading at the 65536th line; the rest meets a closed pipe.
    FifoPeer writer;
    // The writer works in a thread because a FIFO's two ends wait for each other to open, and
    // because its 420000 bytes exceed the usual pipe capacity. Writing them here before starting
    // kestrel would never return.
    FifoPeer::write_into(writer, dir.path("fifo"), lines);
    const RunResult result = run_kestrel(dir.root, {"-a", "fifo", "out.pdb"});
    EXPECT_TRUE(writer.finish()) << "kestrel never opened the FIFO";
    EXPECT_EQ("Input file fifo holds more than 65535 lines; a database holds at most 65535 records.\n",
              result.err);
    EXPECT_EQ(2, result.status);
    // The FIFO was there before the run and must survive it; what must be missing is out.pdb and
    // any temporary file.
    EXPECT_EQ(std::vector<std::string>{"fifo"}, dir.entries());
}

TEST(InputStreams, BinaryPipesPastSeveralCopyChunks)
{
    // Five copy chunks of 128 KiB and a bit.
    const std::string data = random_bytes(5 * 128 * 1024 + 77, 1);
    struct Row {
        const char* title;
        std::string mode;
        std::vector<std::string> pieces;
        /// Already at the output path; empty for none.
        std::string existing;
        std::string expected_bytes;
    };
    // The input comes to 655437 bytes, so the last chunk is a partial one. The row with a first
    // piece of 1000 bytes checks that a short read is not taken for the end of the stream. The
    // rows with an existing output expect the same bytes as those without, so nothing of the old
    // file may remain.
    const Row rows[] = {
        {"binary", "", {data}, "", layout_of(binary_database(data))},
        {"raw", "-w", {data}, "", layout_of(raw_database(data))},
        {"binary, a short first read", "", {data.substr(0, 1000), data.substr(1000)}, "",
         layout_of(binary_database(data))},
        {"binary over an existing output", "", {data}, "old database", layout_of(binary_database(data))},
        {"raw over an existing output", "-w", {data}, "old database", layout_of(raw_database(data))},
        {"binary, nothing", "", {""}, "", layout_of(binary_database(""))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        if (!row.existing.empty())
            write_file(dir.path("out.pdb"), row.existing);
        RunOptions piped;
        piped.stdin_pieces = row.pieces;
        const RunResult result = run_kestrel(dir.root, arguments(row.mode, "/dev/stdin", "out.pdb"), piped);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_TRUE(same_bytes(row.expected_bytes, database_at(dir.path("out.pdb"))));
        // The listing also catches a temporary file left beside the output, which comparing the
        // database alone would miss.
        EXPECT_EQ(std::vector<std::string>{"out.pdb"}, dir.entries());
    }
}

// One run for each mode over the same lines, shared by the tests that send a stream to unusual
// outputs. The expected bytes have zero dates, so a database taken straight from a pipe needs its
// dates cleared before it is compared.
struct ModeRow {
    const char* title;
    std::string mode;
    std::string expected_bytes;
};

std::vector<ModeRow> mode_rows(const std::vector<std::string>& lines)
{
    // Text mode is checked against the lines themselves, as its records do not hold the line ends.
    // Binary and raw keep the input as it is, so they are checked against the joined bytes and
    // depend on joined() giving the same result as in the test.
    const std::string input = joined(lines);
    return {
        {"text", "-a", layout_of(text_database(lines))},
        {"binary", "", layout_of(binary_database(input))},
        {"raw", "-w", layout_of(raw_database(input))},
    };
}

std::vector<std::string> many_lines()
{
    // The lengths vary with i % 40, so records begin at uneven offsets. With its line ends the
    // input comes to 913890 bytes, well past the usual capacity of a pipe and past several 128 KiB
    // copy chunks, while 30000 lines stay below the record limit of text mode.
    std::vector<std::string> lines;
    for (int i = 0; i < 30000; ++i)
        lines.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'x'));
    return lines;
}

// Neither takes a length afterwards, so a stream goes through a copy of its
// own, which must leave nothing in $TMPDIR.
TEST(InputStreams, StreamsIntoAFifo)
{
    const std::vector<std::string> lines = many_lines();
    for (const ModeRow& row : mode_rows(lines)) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        ASSERT_EQ(0, mkdir(dir.path("tmp").c_str(), 0700));
        ASSERT_EQ(0, mkfifo(dir.path("out.pdb").c_str(), 0600));
        RunOptions piped;
        piped.stdin_pieces = {joined(lines)};
        // TMPDIR points into the scratch directory, so a leftover copy can be seen in the listing
        // below and cannot be confused with other programs' files in the system's /tmp.
        piped.environment = {{"TMPDIR", dir.path("tmp")}};
        std::string received;
        const RunResult result = run_into_fifo(dir.root, dir.path("out.pdb"),
                                               arguments(row.mode, "/dev/stdin", "out.pdb"), piped, received);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        // This has to come before same_bytes: the expected bytes carry zero dates, while the bytes
        // from the FIFO carry the time of the run.
        EXPECT_TRUE(dates_within(received, 0, std::time(nullptr)));
        EXPECT_TRUE(same_bytes(row.expected_bytes, received));
        EXPECT_EQ(std::vector<std::string>{}, list_directory(dir.path("tmp")));
        EXPECT_EQ((std::vector<std::string>{"out.pdb", "tmp"}), dir.entries());
    }
}

TEST(InputStreams, StreamsIntoAPrivateNullDevice)
{
    if (!running_as_root())
        GTEST_SKIP() << "making device nodes needs root";
    const std::vector<std::string> lines = many_lines();
    for (const ModeRow& row : mode_rows(lines)) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        ASSERT_EQ(0, mkdir(dir.path("tmp").c_str(), 0700));
        // Character device 1, 3 is the null device on Linux. The test runs as root, so a kestrel
        // that replaced or removed its output would harm the machine's real /dev/null; a node of
        // its own in the scratch directory takes that risk instead. The device keeps nothing, so
        // no bytes are compared.
        ASSERT_EQ(0, mknod(dir.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
        RunOptions piped;
        piped.stdin_pieces = {joined(lines)};
        piped.environment = {{"TMPDIR", dir.path("tmp")}};
        const RunResult result = run_kestrel(dir.root, arguments(row.mode, "/dev/stdin", "null"), piped);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ(std::vector<std::string>{}, list_directory(dir.path("tmp")));
        EXPECT_EQ((std::vector<std::string>{"null", "tmp"}), dir.entries());
    }
}

// A link to the process's own standard output is written through, and a
// pipe has no place for the length afterwards either.
TEST(InputStreams, StreamsToStandardOutput)
{
    const std::vector<std::string> lines = many_lines();
    for (const ModeRow& row : mode_rows(lines)) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        ASSERT_EQ(0, mkdir(dir.path("tmp").c_str(), 0700));
        // The link is resolved by the process that opens it, so /proc/self/fd/1 means kestrel's
        // standard output, not the test's. The database then arrives in result.out, and that
        // result is not const because its dates are cleared before the comparison.
        ASSERT_EQ(0, symlink("/proc/self/fd/1", dir.path("out.pdb").c_str()));
        RunOptions piped;
        piped.stdin_pieces = {joined(lines)};
        piped.environment = {{"TMPDIR", dir.path("tmp")}};
        RunResult result = run_kestrel(dir.root, arguments(row.mode, "/dev/stdin", "out.pdb"), piped);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_TRUE(dates_within(result.out, 0, std::time(nullptr)));
        EXPECT_TRUE(same_bytes(row.expected_bytes, result.out));
        EXPECT_EQ(std::vector<std::string>{}, list_directory(dir.path("tmp")));
    }
}

// A directory that takes no temporary file: the database is built elsewhere
// and copied over the old file.
TEST(InputStreams, StreamsIntoAFileRewrittenInPlace)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run kestrel as the unprivileged user 65534";
    const std::vector<std::string> lines = many_lines();
    for (const ModeRow& row : mode_rows(lines)) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        LockedDirectory locked(dir, "locked");
        ASSERT_EQ(0, mkdir(dir.path("tmp").c_str(), 0777));
        // The umask can take bits away from the mode given to mkdir, so chmod sets it again. User
        // 65534 must be able to write here although root made the directory.
        chmod(dir.path("tmp").c_str(), 0777);
        // The old file is longer than the 913890 bytes of input. A rewrite that failed to cut the
        // file to its new length would leave a tail of "o" after a binary or raw database.
        locked.put("out.pdb", std::string(2000000, 'o'));
        locked.lock();
        // A FIFO of its own: the pipe of standard input would belong to root.
        ASSERT_EQ(0, mkfifo(dir.path("fifo").c_str(), 0666));
        const std::string input = joined(lines);
        FifoPeer writer;
        FifoPeer::write_into(writer, dir.path("fifo"), input);
        RunOptions nobody;
        nobody.unprivileged = true;
        nobody.environment = {{"TMPDIR", dir.path("tmp")}};
        // The rewrite's backup goes to a /var/tmp of the run's own.
        ASSERT_EQ(0, mkdir(dir.path("vartmp").c_str(), 01777));
        chmod(dir.path("vartmp").c_str(), 01777);
        nobody.var_tmp = dir.path("vartmp");
        const RunResult result = run_kestrel(dir.root, arguments(row.mode, "fifo", "locked/out.pdb"), nobody);
        EXPECT_TRUE(writer.finish()) << "kestrel never opened the FIFO";
        locked.unlock();
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_TRUE(same_bytes(row.expected_bytes, database_at(locked.at("out.pdb"))));
        EXPECT_EQ(std::vector<std::string>{"out.pdb"}, list_directory(locked.path));
        EXPECT_EQ(std::vector<std::string>{}, list_directory(dir.path("tmp")));
        // All three places are checked: the locked directory, TMPDIR for the new database and the
        // private /var/tmp for the backup. A successful rewrite leaves nothing in them but
        // out.pdb.
        EXPECT_EQ(std::vector<std::string>{}, list_directory(dir.path("vartmp")));
    }
}

// Written through a descriptor that names the input itself, the input is
// copied first, and a regular file is still counted to its end.
TEST(InputStreams, OutputNamesTheInputThroughADescriptor)
{
    // One line too many for a database, in a regular file.
    std::string lines_65536;
    for (int i = 0; i < 65536; ++i)
        lines_65536 += "l\n";
    struct Row {
        const char* title;
        std::vector<std::string> args;
        std::string input;
        std::string expected_err;
        int expected_status;
        /// The file's bytes afterwards with both dates zero; the input itself when it must not change.
        std::string expected_bytes;
    };
    // The output link leads to standard input, which is in.txt, so a successful run turns in.txt
    // itself into the database. Truncating the output before the input has been read would destroy
    // the data. In the refused row the file must come through byte for byte.
    const Row rows[] = {
        {"text", {"-a", "in.txt", "out.pdb"}, "one\ntwo\r\n", "", 0, layout_of(text_database({"one", "two"}))},
        {"binary", {"in.txt", "out.pdb"}, "one\ntwo\r\n", "", 0, layout_of(binary_database("one\ntwo\r\n"))},
        {"65536 lines", {"-a", "in.txt", "out.pdb"}, lines_65536,
         "Input file in.txt holds 65536 lines; a database holds at most 65535 records.\n", 2, lines_65536},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("in.txt"), row.input);
        ASSERT_EQ(0, symlink("/proc/self/fd/0", dir.path("out.pdb").c_str()));
        RunOptions in_and_out;
        in_and_out.stdin_path = "in.txt";
        const RunResult result = run_kestrel(dir.root, row.args, in_and_out);
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(row.expected_status, result.status);
        std::string bytes = read_file(dir.path("in.txt"));
        // A refused run leaves plain text in the file, which has no dates to check or clear, so
        // this step is for databases alone.
        if (row.expected_status == 0) {
            EXPECT_TRUE(dates_within(bytes, 0, std::time(nullptr)));
        }
        EXPECT_TRUE(same_bytes(row.expected_bytes, bytes));
        EXPECT_EQ((std::vector<std::string>{"in.txt", "out.pdb"}), dir.entries());
    }
}

// The input is 512 MiB and the address space is limited to 256 MiB, so the run can succeed only if
// kestrel never holds the whole stream in memory. The stream's length is known only at its end,
// yet a binary database states it near the front.
TEST(InputStreams, LargePipeInLittleMemory)
{
    if (binary_is_sanitized())
        GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    const std::uint64_t size = 512ull << 20;
    for (const bool raw_mode : {false, true}) {
        SCOPED_TRACE(raw_mode ? "raw" : "binary");
        ScratchDir dir;
        RunOptions small_memory;
        small_memory.address_space_limit = 256L << 20;
        small_memory.stdin_command = "head -c " + std::to_string(size) + " /dev/zero";
        const RunResult result =
            run_kestrel(dir.root, arguments(raw_mode ? "-w" : "", "/dev/stdin", "out.pdb"), small_memory);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        struct stat info {};
        ASSERT_EQ(0, stat(dir.path("out.pdb").c_str(), &info));
        // The single record starts at offset 88. Raw mode puts the data right there, and binary
        // mode puts a 4-byte length first, hence 88 or 92 bytes more than the input.
        EXPECT_EQ(size + (raw_mode ? 88 : 92), static_cast<std::uint64_t>(info.st_size));
        std::ifstream in(dir.path("out.pdb"), std::ios::binary);
        std::string front(96, '\0');
        in.read(front.data(), static_cast<std::streamsize>(front.size()));
        // The record count is a 16-bit field at offset 76. Reading four bytes and shifting right
        // by 16 keeps the upper two, which are that field, and drops the two that belong to the
        // offset checked next. Reading just the front spares the test from loading half a
        // gigabyte.
        EXPECT_EQ(1u, get_be32(front, 76) >> 16);
        EXPECT_EQ(88u, get_be32(front, 78));
        if (!raw_mode) {
            EXPECT_EQ(size, get_be32(front, 88));
        }
    }
}

// The writer copies runs of bytes shorter than its copy limit and hands longer
// ones to the system in place, at most field_writer_max_pieces at a time; the
// rows sit on both sides of each of these edges.
TEST(GatherWriter, TextRecordsAtTheWritersEdges)
{
    // The lengths run from the given one up to 6 more, so with 1024 each line lies at or above
    // that edge. The changing lengths and letters make two swapped or repeated records visible.
    const auto long_lines = [](std::size_t count, std::size_t length) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < count; ++i)
            lines.push_back(std::string(length + i % 7, static_cast<char>('a' + i % 26)));
        return lines;
    };
    // Even places get 1024 bytes and odd ones 1023, so the two ways of writing a record take turns
    // and their order in the file is put to the test.
    const auto alternating = [](std::size_t count) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < count; ++i)
            lines.push_back(std::string(i % 2 ? 1023 : 1024, static_cast<char>('A' + i % 26)));
        return lines;
    };
    // The fixed seed gives the same 3000 lengths on each run, between 1000 and 1049, on both sides
    // of 1024 in no regular order.
    std::mt19937 generator(7);
    std::vector<std::string> around_the_limit;
    for (int i = 0; i < 3000; ++i)
        around_the_limit.push_back(std::string(1000 + generator() % 50, 'r'));
    std::vector<std::string> short_ones;
    for (int i = 0; i < 65535; ++i)
        short_ones.push_back(std::to_string(i));
    struct Row {
        const char* title;
        std::vector<std::string> lines;
    };
    // The counts of long records lie around 512 and 1024 and one past 2048, where a batch of
    // pieces may be exactly full or have one left over. Empty lines between long ones give records
    // without text of their own, which must not shift or drop their neighbours.
    const Row rows[] = {
        {"empty input", {}},
        {"a line of 1023 bytes", {std::string(1023, 'x')}},
        {"a line of 1024 bytes", {std::string(1024, 'x')}},
        {"a line of 1025 bytes", {std::string(1025, 'x')}},
        {"1023, 1024 and 1025 bytes",
         {std::string(1023, 'a'), std::string(1024, 'b'), std::string(1025, 'c')}},
        {"511 long records", long_lines(511, 1024)},
        {"512 long records", long_lines(512, 1024)},
        {"1023 long records", long_lines(1023, 1024)},
        {"1024 long records", long_lines(1024, 1024)},
        {"1025 long records", long_lines(1025, 1024)},
        {"2049 long records", long_lines(2049, 1024)},
        {"long and short records in turn", alternating(2100)},
        {"lengths around the copy limit", around_the_limit},
        {"65535 short records, far past the staging buffer", short_ones},
        {"one huge line", {std::string(20u << 20, 'h')}},
        {"empty lines between long ones", {std::string(5000, 'x'), "", "", std::string(1024, 'y'), ""}},
    };
    for (const Row& row : rows) {
        // Each row runs from a regular file and from a pipe and must give the same database,
        // because the two kinds of input reach the writer by different ways.
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string(row.title) + (piped ? ", through a pipe" : ", a file"));
            ScratchDir dir;
            const std::string input = joined(row.lines);
            RunOptions options;
            if (piped)
                options.stdin_pieces = {input};
            else
                write_file(dir.path("in.txt"), input);
            const RunResult result =
                run_kestrel(dir.root, {"-a", piped ? "/dev/stdin" : "in.txt", "out.pdb"}, options);
            EXPECT_EQ("", result.err);
            EXPECT_EQ(0, result.status);
            EXPECT_TRUE(same_bytes(layout_of(text_database(row.lines)), database_at(dir.path("out.pdb"))));
        }
    }
}

// A zero byte cuts a record short: what is written in place is only the part before it.
TEST(GatherWriter, ZeroBytesInLongLines)
{
    const std::string long_head(3000, 'k');
    // Three lines come out of this. The first is cut from 8001 bytes to 3000, the second loses
    // just its final zero and keeps 1024, and the third begins with a zero and becomes an empty
    // record. The zeros are built as one-character strings because appending the literal "\0"
    // would add nothing.
    const std::string input = long_head + std::string(1, '\0') + std::string(5000, 'd') + "\n" +
                              std::string(1024, 'e') + std::string(1, '\0') + "\r\n" +
                              std::string(1, '\0') + std::string(2000, 'z');
    ScratchDir dir;
    write_file(dir.path("in.txt"), input);
    const RunResult result = run_kestrel(dir.root, {"-a", "in.txt", "out.pdb"});
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_TRUE(same_bytes(layout_of(text_database({long_head, std::string(1024, 'e'), ""})),
                           database_at(dir.path("out.pdb"))));
}

// The limit falls inside one gathered write, which the system cuts short
// before the next one fails.
TEST(GatherWriter, FileSizeLimitCutsAWriteMidway)
{
    // Lines of 4000 to 4299 bytes are all long enough to be written in place, and the input comes
    // to 1245250 bytes, so a limit of 600001 falls about halfway.
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i)
        lines.push_back(std::string(4000 + i, static_cast<char>('a' + i % 26)));
    const std::string input = joined(lines);
    const std::size_t total = layout_of(text_database(lines)).size();
    struct Row {
        const char* title;
        long limit;
        bool piped;
        std::string existing;
    };
    // At 4000 the limit lies past the index, which takes 8 bytes for each of the 300 records, but
    // before the end of the first line's 4000 bytes. One byte below the full size, just the end of
    // the last write fails, so a short count there must not pass for success.
    const Row rows[] = {
        {"inside the header", 50, false, ""},
        {"inside the first long record", 4000, false, ""},
        {"midway", 600001, false, ""},
        {"one byte short", static_cast<long>(total) - 1, false, ""},
        {"midway, over an existing output", 600001, false, "old database"},
        // The copy of the stream fits; the database, a little longer, does not.
        {"near the end, through a pipe", static_cast<long>(input.size()) + 1000, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        RunOptions limited;
        limited.file_size_limit = row.limit;
        // By default SIGXFSZ ends a process that writes past its file-size limit. Expecting a
        // message and status 2 with the signal left alone means kestrel must outlive it and see
        // the failed write.
        limited.ignore_file_size_signal = false;
        if (row.piped) {
            limited.stdin_pieces = {input};
        } else {
            write_file(dir.path("in.txt"), input);
        }
        if (!row.existing.empty())
            write_file(dir.path("out.pdb"), row.existing);
        // Taken after the input and any old output are in place, so the later comparison shows
        // both that a partial database is gone and that an existing file is still there.
        const std::vector<std::string> before = dir.entries();
        const RunResult result =
            run_kestrel(dir.root, {"-a", row.piped ? "/dev/stdin" : "in.txt", "out.pdb"}, limited);
        EXPECT_EQ("Error writing output file out.pdb.\n", result.err);
        EXPECT_EQ(2, result.status);
        EXPECT_EQ(before, dir.entries());
        if (!row.existing.empty()) {
            // A failed run must leave the old output's contents untouched, not merely a file of
            // that name.
            EXPECT_EQ(row.existing, read_file(dir.path("out.pdb")));
        }
    }
}

// copy_file_range fails with EXDEV between two filesystems; the plain copy must take over.
TEST(InputStreams, CopyAcrossFilesystems)
{
    ScratchDir dir;
    const PrivateTmpfs tmpfs(dir.path("disk"), "size=32m");
    if (!tmpfs.mounted)
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    const std::string& disk = tmpfs.path;
    const std::string data = random_bytes(5 * 128 * 1024 + 3, 2);
    struct Row {
        const char* title;
        std::string mode;
        std::string input;
        std::string output;
        std::string existing;
        std::string expected_bytes;
    };
    // The copy is tried in both directions, since either the source or the target may be on the
    // other filesystem. The data spans five full chunks of 128 KiB and 3 bytes more.
    const Row rows[] = {
        {"binary, onto the tmpfs", "", "in", "disk/out.pdb", "", layout_of(binary_database(data))},
        {"raw, onto the tmpfs", "-w", "in", "disk/out.pdb", "", layout_of(raw_database(data))},
        {"binary, over a file on the tmpfs", "", "in", "disk/out.pdb", "old", layout_of(binary_database(data))},
        {"binary, off the tmpfs", "", "disk/in", "out.pdb", "", layout_of(binary_database(data))},
        {"raw, off the tmpfs", "-w", "disk/in", "out.pdb", "", layout_of(raw_database(data))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        write_file(dir.path(row.input), data);
        if (!row.existing.empty())
            write_file(dir.path(row.output), row.existing);
        const RunResult result = run_kestrel(dir.root, arguments(row.mode, row.input, row.output));
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_TRUE(same_bytes(row.expected_bytes, database_at(dir.path(row.output))));
        // All rows share one scratch directory, so both files are removed before the next row,
        // which may expect no output to exist. It also means that anything still on the tmpfs
        // after the loop is a leftover of kestrel's.
        unlink(dir.path(row.input).c_str());
        unlink(dir.path(row.output).c_str());
    }
    EXPECT_EQ(std::vector<std::string>{}, list_directory(disk));
}

// A copy that cannot be written is an allocation that failed, whatever the
// bytes it had taken by then. A text stream is held in memory, not copied: a
// full disk or a file-size limit meets only the output's own writes.
TEST(InputStreams, NoRoomForTheCopyOfAStream)
{
    ScratchDir dir;
    const PrivateTmpfs tmpfs(dir.path("full"), "size=64k");
    if (!tmpfs.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    const std::string& full = tmpfs.path;
    const std::vector<std::string> lines = many_lines();
    const std::string input = joined(lines);
    struct Row {
        const char* title;
        std::string mode;
        /// "fifo", or a path under the scratch directory.
        std::string output;
        /// RLIMIT_FSIZE; negative for none.
        long file_size_limit;
        /// The bytes the copy could have taken at most; 0 where no copy is made.
        unsigned long room;
        /// Where no copy is made: the message and status, "" and 0 for a database.
        std::string expected_err;
        int expected_status;
    };
    // The input is 913890 bytes, far more than the 64 KiB disk and the limit of 100000, so no copy
    // of it could succeed in any row. Text into a FIFO can still succeed as it needs no disk at
    // all, while the two text rows with a file as output fail on the output itself, with status 2
    // instead of 1.
    const Row rows[] = {
        {"binary into a FIFO", "", "fifo", -1, 64 * 1024, "", 1},
        {"text into a FIFO", "-a", "fifo", -1, 0, "", 0},
        {"text beside an output on the full disk", "-a", "full/out.pdb", -1, 0,
         "Error writing output file full/out.pdb.\n", 2},
        {"text beside the output, past a file-size limit", "-a", "out.pdb", 100000, 0,
         "Error writing output file out.pdb.\n", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ASSERT_EQ(0, mkfifo(dir.path("fifo").c_str(), 0600));
        RunOptions piped;
        piped.stdin_pieces = {input};
        piped.environment = {{"TMPDIR", full}};
        piped.file_size_limit = row.file_size_limit;
        std::string received;
        const std::vector<std::string> args = arguments(row.mode, "/dev/stdin", row.output);
        const RunResult result = row.output == "fifo"
                                     ? run_into_fifo(dir.root, dir.path("fifo"), args, piped, received)
                                     : run_kestrel(dir.root, args, piped);
        // The portable build has no memory of its own to read a text stream
        // into: text goes through the copy, as a binary stream does.
        unsigned long room = row.room;
        int expected_status = row.expected_status;
        if (room == 0 && !row.mode.empty() && binary_is_portable()) {
            // The copy stops at whichever bound the row sets: 100000 bytes under the file-size
            // limit, otherwise the 65536 of the tmpfs. A positive room then sends the row to the
            // checks for a failed copy below.
            room = row.file_size_limit > 0 ? static_cast<unsigned long>(row.file_size_limit) : 64 * 1024;
            expected_status = 1;
        }
        if (room > 0) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(result.err, match,
                                         std::regex("Unable to allocate ([0-9]+) byte I/O buffer.\n")))
                << result.err;
            const unsigned long needed = std::stoul(match[1]);
            // The number in the message must exceed the room there was, or the copy would have
            // fitted, and cannot exceed the 913890 bytes of the input. The exact value depends on
            // how much had been read when the write failed, so a range is checked.
            EXPECT_GT(needed, room);
            EXPECT_LE(needed, input.size());
            EXPECT_EQ(expected_status, result.status);
            EXPECT_EQ("", received);
        } else {
            EXPECT_EQ(row.expected_err, result.err);
            EXPECT_EQ(row.expected_status, result.status);
            if (row.expected_status == 0) {
                // The dates are cleared in a copy, which leaves the received bytes as they came.
                std::string database = received;
                EXPECT_TRUE(dates_within(database, 0, std::time(nullptr)));
                EXPECT_TRUE(same_bytes(layout_of(text_database(lines)), database));
            } else {
                EXPECT_EQ("", received);
            }
        }
        EXPECT_EQ(std::vector<std::string>{}, list_directory(full));
        EXPECT_EQ((std::vector<std::string>{"fifo", "full"}), dir.entries());
        // Each row makes the FIFO again, even one that writes elsewhere, and mkfifo fails if the
        // name is taken.
        unlink(dir.path("fifo").c_str());
    }
}

}  // namespace

}  // namespace kestrel
