// Faults while writing the output: no run may lose an existing file or leave a stray one behind.
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// The message repeats the output name as it was given on the command line, so it fits only runs
// whose second argument is out.pdb.
const std::string write_error = "Error writing output file out.pdb.\n";

// Uses lstat, so a symbolic link reports itself and not its target. The zeroed struct makes a
// missing path give 0, which matches no file type.
mode_t mode_of(const std::string& path)
{
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode;
}

// C1 controls steer a terminal as C0 ones do (0x9B, or U+009B in UTF-8, is CSI).
TEST(OutputSafety, ControlBytesOfNamesInMessagesAreEscaped)
{
    struct Row {
        std::string expected_shown;
        std::string name;
    };
    // Escapes are a backslash and three octal digits per byte, so 0x9b shows as 233 and U+009B as
    // the pair 302, 233. The third row adds escape, U+0085, U+009F and delete. The last row must
    // stay as it is: its characters, among them U+00A0 just past the C1 range, and its lone 0xE9
    // byte are no controls.
    const Row rows[] = {
        {"in\\233", "in\x9b"},
        {"in\\302\\233[2J", "in\xc2\x9b[2J"},
        {"in\\033\\302\\205\\302\\237\\177", "in\033\xc2\x85\xc2\x9f\x7f"},
        {"caf\xc3\xa9\xc2\xa0\xe2\x82\xac\xe9", "caf\xc3\xa9\xc2\xa0\xe2\x82\xac\xe9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected_shown);
        ScratchDir dir;
        // The named input does not exist, so the run fails at once with a message that carries the
        // name.
        const RunResult missing = run_kestrel(dir.root, {row.name + ".txt", "out.pdb"});
        EXPECT_EQ(as_written("Cannot open input file " + row.expected_shown + ".txt.\n"), missing.err);
        EXPECT_EQ(2, missing.status);
        EXPECT_EQ(std::vector<std::string>{}, dir.entries());
    }
}

// The limit of 50000 bytes is half the input, so the write fails partway. With SIGXFSZ ignored the
// write returns an error, while its default action would kill the process. Both must end in the
// same message and status 2, so kestrel cannot leave the signal at its default.
TEST(OutputSafety, FileSizeLimitLosesNothing)
{
    const std::string input(100000, 'i');
    struct Row {
        const char* title;
        std::vector<std::string> args;
        /// A file already at the output path, and its bytes.
        std::string existing;
    };
    const Row rows[] = {
        {"new output", {"in", "out.pdb"}, ""},
        {"existing output", {"in", "out.pdb"}, "old database"},
        {"input as its own output", {"in", "in"}, ""},
    };
    for (const Row& row : rows) {
        for (const bool ignored : {true, false}) {
            SCOPED_TRACE(std::string(row.title) + (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
            ScratchDir dir;
            write_file(dir.path("in"), input);
            if (!row.existing.empty())
                write_file(dir.path("out.pdb"), row.existing);
            // Taken after the test's own files are in place, so an equal list after the run means
            // that no name was added or lost. For a new output it also shows that out.pdb was not
            // left behind.
            const std::vector<std::string> before = dir.entries();
            RunOptions limited;
            limited.file_size_limit = 50000;
            limited.ignore_file_size_signal = ignored;
            const RunResult result = run_kestrel(dir.root, row.args, limited);
            EXPECT_EQ("Error writing output file " + row.args[1] + ".\n", result.err);
            EXPECT_EQ(2, result.status);
            EXPECT_EQ(before, dir.entries());
            // In the last row the input is the output as well, so this check also shows that the
            // file survives a failed rewrite of itself.
            EXPECT_TRUE(same_bytes(input, read_file(dir.path("in"))));
            if (!row.existing.empty()) {
                EXPECT_EQ(row.existing, read_file(dir.path("out.pdb")));
            }
        }
    }
}

TEST(OutputSafety, DevicesAreWrittenDirectly)
{
#ifndef __linux__
    GTEST_SKIP() << "the device numbers of the null and full devices are Linux's";
#endif
    if (!running_as_root())
        GTEST_SKIP() << "making device nodes needs root";
    struct Row {
        const char* title;
        unsigned minor;
        std::size_t input_size;
        std::string expected_err;
        int expected_status;
    };
    // 1,7 is the full device, 1,3 the null device. The small database fits
    // the stdio buffer and fails only when it is flushed.
    const Row rows[] = {
        {"full device, small database", 7, 10, write_error, 2},
        {"full device, large database", 7, 100000, write_error, 2},
        {"null device", 3, 100000, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("in"), std::string(row.input_size, 'x'));
        // Major number 1 with the row's minor number gives a private node in the scratch
        // directory, so the system's own device files are not at risk.
        ASSERT_EQ(0, mknod(dir.path("out.pdb").c_str(), S_IFCHR | 0666, makedev(1, row.minor)));
        const RunResult result = run_kestrel(dir.root, {"in", "out.pdb"});
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(row.expected_status, result.status);
        // Renaming a finished file over the path would have left a regular file here. The node
        // must still be a character device, with no temporary file beside it.
        EXPECT_TRUE(S_ISCHR(mode_of(dir.path("out.pdb"))));
        EXPECT_EQ((std::vector<std::string>{"in", "out.pdb"}), dir.entries());
    }
}

TEST(OutputSafety, FifoGetsTheDatabase)
{
    ScratchDir dir;
    write_file(dir.path("in"), "through a pipe");
    ASSERT_EQ(0, mkfifo(dir.path("out.pdb").c_str(), 0644));
    FifoPeer reader;
    // The reader has to be started before kestrel runs, because opening a FIFO for writing blocks
    // until some process opens it for reading.
    FifoPeer::read_from(reader, dir.path("out.pdb"));
    const RunResult result = run_kestrel(dir.root, {"in", "out.pdb"});
    // Must come before received is used, since the peer collects the bytes while the run is going
    // on.
    EXPECT_TRUE(reader.finish()) << "kestrel never opened the FIFO";
    std::string received = reader.received;
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    // The upper bound is read after the run has ended, so a date stamped during the run cannot lie
    // beyond it.
    EXPECT_TRUE(dates_within(received, 0, std::time(nullptr)));
    EXPECT_TRUE(same_bytes(binary_layout_of("through a pipe"), received));
    EXPECT_TRUE(S_ISFIFO(mode_of(dir.path("out.pdb"))));
}

// A link must be followed to the file it names and stay a link itself. The target receives the
// database whether it existed or not, lies in another directory, or is reached through a second
// link.
TEST(OutputSafety, SymbolicLinksStayLinks)
{
    struct Row {
        const char* title;
        /// Where the link points, relative to its own directory.
        std::string link_target;
        /// The file that must receive the database.
        std::string receiver;
        bool receiver_exists;
    };
    const Row rows[] = {
        {"link to a file", "target.pdb", "target.pdb", true},
        {"dangling link", "target.pdb", "target.pdb", false},
        {"link into a subdirectory", "sub/target.pdb", "sub/target.pdb", true},
        {"chain of links", "second", "target.pdb", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        ASSERT_EQ(0, mkdir(dir.path("sub").c_str(), 0755));
        write_file(dir.path("in"), "linked");
        if (row.receiver_exists)
            write_file(dir.path(row.receiver), "old");
        // The link text is relative and is resolved against the directory of the link, which here
        // is also the one kestrel is started in.
        ASSERT_EQ(0, symlink(row.link_target.c_str(), dir.path("out.pdb").c_str()));
        // Completes the chain out.pdb, second, target.pdb. Following only one link would end at
        // second and replace it with a file.
        if (row.link_target == "second") {
            ASSERT_EQ(0, symlink("target.pdb", dir.path("second").c_str()));
        }
        const RunResult result = run_kestrel(dir.root, {"in", "out.pdb"});
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_TRUE(S_ISLNK(mode_of(dir.path("out.pdb"))));
        EXPECT_TRUE(same_bytes(binary_layout_of("linked"), database_at(dir.path(row.receiver))));
    }
}

// A replacement file created by root would belong to root, so the old owner and group must be
// carried over to it. User and group 65534 differ from those of the running process, which makes a
// missed change visible.
TEST(OutputSafety, OwnerIsKept)
{
    if (!running_as_root())
        GTEST_SKIP() << "giving a file to another user needs root";
    ScratchDir dir;
    write_file(dir.path("in"), "x");
    write_file(dir.path("out.pdb"), "old");
    ASSERT_EQ(0, chown(dir.path("out.pdb").c_str(), 65534, 65534));
    const RunResult result = run_kestrel(dir.root, {"in", "out.pdb"});
    EXPECT_EQ(0, result.status) << result.err;
    struct stat info {};
    ASSERT_EQ(0, stat(dir.path("out.pdb").c_str(), &info));
    EXPECT_EQ(65534u, info.st_uid);
    EXPECT_EQ(65534u, info.st_gid);
    EXPECT_TRUE(same_bytes(binary_layout_of("x"), database_at(dir.path("out.pdb"))));
}

// A link to the process's own standard output is written through, not replaced.
TEST(OutputSafety, LinkToStandardOutput)
{
    ScratchDir dir;
    write_file(dir.path("in"), "to stdout");
#ifdef __linux__
    // The path is resolved by the process that opens it, so kestrel reaches its own standard
    // output, and the database comes back in result.out.
    const char* const standard_output = "/proc/self/fd/1";
#else
    const char* const standard_output = "/dev/fd/1";
#endif
    ASSERT_EQ(0, symlink(standard_output, dir.path("out.pdb").c_str()));
    RunResult result = run_kestrel(dir.root, {"in", "out.pdb"});
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_TRUE(dates_within(result.out, 0, std::time(nullptr)));
    EXPECT_TRUE(same_bytes(binary_layout_of("to stdout"), result.out));
    // The link must still be there. Replacing it would have left a regular file and nothing on
    // standard output.
    EXPECT_TRUE(S_ISLNK(mode_of(dir.path("out.pdb"))));
    EXPECT_EQ((std::vector<std::string>{"in", "out.pdb"}), dir.entries());
}

TEST(OutputSafety, ModesAreKeptOrComeFromTheUmask)
{
    struct Row {
        mode_t expected_mode;
        /// The mode of the file already there; 0 for none.
        mode_t existing_mode;
        mode_t umask;
    };
    // The first three rows keep the mode of the existing file; 0604 under umask 077 shows that the
    // umask is not applied to it. The others have no file and get 0666 less the umask, so 027
    // gives 0640, 022 gives 0644 and 077 gives 0600.
    const Row rows[] = {
        {0600, 0600, 022}, {0640, 0640, 022}, {0604, 0604, 077},
        {0640, 0, 027},    {0644, 0, 022},    {0600, 0, 077},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.existing_mode) + " " + std::to_string(row.umask));
        ScratchDir dir;
        write_file(dir.path("in"), "x");
        if (row.existing_mode != 0) {
            write_file(dir.path("out.pdb"), "old");
            // Set by chmod after the file is written, so the umask of the test process has no part
            // in it.
            chmod(dir.path("out.pdb").c_str(), row.existing_mode);
        }
        RunOptions options;
        options.umask = row.umask;
        const RunResult result = run_kestrel(dir.root, {"in", "out.pdb"}, options);
        EXPECT_EQ(0, result.status) << result.err;
        // Masks off the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(row.expected_mode, mode_of(dir.path("out.pdb")) & 07777);
        EXPECT_TRUE(same_bytes(binary_layout_of("x"), database_at(dir.path("out.pdb"))));
    }
}

TEST(OutputSafety, PermissionsOfAnUnprivilegedUser)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run kestrel as the unprivileged user 65534";
    struct Row {
        const char* title;
        mode_t directory_mode;
        /// The mode of out.pdb already in the directory; 0 for none.
        mode_t existing_mode;
        std::string expected_err;
        int expected_status;
    };
    // The first row would allow a rename over the file, as the directory is writable, but the
    // file's own write protection must still be respected. In the second no new name can be made
    // in the directory, so the file has to be rewritten in place. The last two leave neither way
    // open.
    const Row rows[] = {
        {"write-protected file", 0777, 0444, "Cannot create output file locked/out.pdb.\n", 2},
        // The portable build on Linux can mark no rewrite in place, and refuses it.
        {"writable file in a locked directory", 0555, 0666,
         binary_is_portable() ? no_mark_message("locked/out.pdb") : "", binary_is_portable() ? 2 : 0},
        {"new file in a locked directory", 0555, 0, "Cannot create output file locked/out.pdb.\n",
         2},
        {"write-protected file in a locked directory", 0555, 0444,
         "Cannot create output file locked/out.pdb.\n", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("in"), "x");
        // Makes the input readable to user 65534 whatever the umask of the test process, so that a
        // failure can only come from the output side.
        chmod(dir.path("in").c_str(), 0644);
        LockedDirectory locked(dir, "locked");
        // Longer than the database, so that rewriting in place must also cut it short.
        const std::string old_bytes(500, 'o');
        if (row.existing_mode != 0)
            locked.put("out.pdb", old_bytes, row.existing_mode);
        locked.lock(row.directory_mode);
        RunOptions nobody;
        nobody.unprivileged = true;
        // A rewrite in place keeps its backup in a /var/tmp of the run's own.
        ASSERT_EQ(0, mkdir(dir.path("vartmp").c_str(), 01777));
        // mkdir takes the umask off the mode it is given, so the mode is set again in full.
        // Without write permission for others the unprivileged run could not put its backup here.
        chmod(dir.path("vartmp").c_str(), 01777);
        nobody.var_tmp = dir.path("vartmp");
        const RunResult result = run_kestrel(dir.root, {"in", "locked/out.pdb"}, nobody);
        EXPECT_EQ(row.expected_err, result.err);
        // The backup must be gone after a successful rewrite, and a refused run must not leave one
        // either.
        EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
        EXPECT_EQ(row.expected_status, result.status);
        locked.unlock();
        const bool written = row.expected_status == 0;
        if (written) {
            EXPECT_TRUE(same_bytes(binary_layout_of("x"), database_at(locked.at("out.pdb"))));
        } else if (row.existing_mode != 0) {
            EXPECT_EQ(old_bytes, read_file(locked.at("out.pdb")));
        } else {
            EXPECT_FALSE(file_exists(locked.at("out.pdb")));
        }
        // out.pdb is expected if it was there before or has been written now. Only a refused new
        // file leaves the directory empty.
        const std::vector<std::string> expected_names =
            row.existing_mode != 0 || written ? std::vector<std::string>{"out.pdb"}
                                              : std::vector<std::string>{};
        EXPECT_EQ(expected_names, list_directory(locked.path)) << "stray files in the directory";
    }
}

TEST(OutputSafety, FullDiskLosesNothing)
{
    ScratchDir dir;
    const std::string mount_point = dir.path("disk");
    const PrivateTmpfs tmpfs(mount_point, "size=64k");
    if (!tmpfs.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here, so no full disk to try";
    // The input lies outside the small mount, so only the output meets the 64k limit. At 200000
    // bytes it cannot fit, whatever room the old file takes.
    write_file(dir.path("in"), std::string(200000, 'd'));
    write_file(mount_point + "/out.pdb", "old database");
    const RunResult result = run_kestrel(dir.root, {"in", "disk/out.pdb"});
    EXPECT_EQ("Error writing output file disk/out.pdb.\n", result.err);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ("old database", read_file(mount_point + "/out.pdb"));
    // The partly written file must be removed as well; otherwise it would go on filling the disk
    // next to the old one.
    EXPECT_EQ(std::vector<std::string>{"out.pdb"}, list_directory(mount_point));
}


/// True when the record list of a text-mode database agrees with its records.
bool records_agree(const std::string& db)
{
    // Keeps the reads below in range: the record count is at offset 76, the list starts at 78, and
    // two more bytes follow the list before the first record.
    if (db.size() < 80)
        return false;
    const std::size_t count = get_be16(db, 76);
    if (db.size() < 80 + 8 * count)
        return false;
    // Walks the records in order, each starting where the one before ended. With two records the
    // first must start at 96; if it holds two letters and a zero byte, the second must start at
    // 99, and with one letter and its zero the file must end at 101.
    std::size_t expected = 80 + 8 * count;
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t at = 78 + 8 * j;
        const std::size_t offset = get_be32(db, at);
        if (offset != expected)
            return false;
        // A record reaches up to its zero byte. An offset past the end of the data finds none and
        // gives npos, so a cut database is rejected here without reading outside it.
        const std::size_t end = db.find('\0', offset);
        if (end == std::string::npos)
            return false;
        expected = end + 1;
    }
    // Also rejects bytes after the last record, and with no records anything longer than 80 bytes.
    return expected == db.size();
}

/// True when the length in front of a binary record is the record's size.
bool length_agrees(const std::string& db)
{
    // The length is a 32-bit number at offset 88, so its data starts at 92. A database of 102
    // bytes must therefore hold 10 there.
    if (db.size() < 92)
        return false;
    const std::size_t length = get_be32(db, 88);
    return length == db.size() - 92;
}

// Text mode maps its input and binary mode copies it while writing; another
// process cutting the file short must give either a sound database or a read
// error, never a crash or a stray file.
TEST(OutputSafety, InputCutShortDuringTheRun)
{
    std::string text;
    // Lines of 1000 to 3999 letters are added until 48 MiB are reached. The size makes the run
    // last long enough for the cut to fall inside it.
    for (int i = 0; text.size() < (48u << 20); ++i)
        text += std::string(1000 + i % 3000, static_cast<char>('a' + i % 26)) + "\r\n";
    for (const bool text_mode : {true, false}) {
        int read_errors = 0;
        // The wait grows from 0 to 22 milliseconds over the attempts, so that the cut has a chance
        // to meet different stages of the run.
        for (int attempt = 0; attempt < 12; ++attempt) {
            SCOPED_TRACE(std::string(text_mode ? "text, " : "binary, ") + std::to_string(attempt));
            ScratchDir dir;
            write_file(dir.path("in.txt"), text);
            std::vector<std::string> args = {"in.txt", "out.pdb"};
            if (text_mode)
                args.insert(args.begin(), "-a");
            RunResult result;
            // The thread writes to result by reference, so result must not be read before the
            // join.
            std::thread run([&] { result = run_kestrel(dir.root, args); });
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt));
            // Leaves the first 4096 bytes, so a run may start on good data and lose the rest while
            // it is reading.
            ASSERT_EQ(0, truncate(dir.path("in.txt").c_str(), 4096));
            run.join();
            // Either ending is accepted, as the timing decides which one comes. After success the
            // database must agree with itself, though it may hold less than the original text.
            // Otherwise the status must be 2 with the read error, which a crash would not give.
            if (result.status == 0) {
                const std::string database = read_file(dir.path("out.pdb"));
                EXPECT_TRUE(text_mode ? records_agree(database) : length_agrees(database));
                EXPECT_EQ((std::vector<std::string>{"in.txt", "out.pdb"}), dir.entries());
            } else {
                read_errors++;
                EXPECT_EQ("Cannot read input file in.txt.\n", result.err);
                EXPECT_EQ(2, result.status);
                EXPECT_EQ(std::vector<std::string>{"in.txt"}, dir.entries());
            }
        }
        // The number of read errors is only printed and not checked, because it depends on the
        // speed of the machine. A count of 0 tells a reader that no cut was noticed in that mode.
        std::printf("%s input cut short: %d of 12 runs ended in a read error\n",
                    text_mode ? "text" : "binary", read_errors);
    }
}

}  // namespace

}  // namespace kestrel
