// Helpers shared by the tests: captured error streams, argument vectors, scratch directories, running the binary, comparing bytes.
#ifndef KESTREL_TESTS_TEST_SUPPORT_H
#define KESTREL_TESTS_TEST_SUPPORT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel {

/// The usage text, written out here once for every test that expects it.
extern const std::string expected_usage;

/// A stream to pass as err; close_capture returns what was written to it.
std::FILE* open_capture();
std::string close_capture(std::FILE* stream);

/// A mutable argv built from strings, with argv[0] "kestrel".
struct ArgVector {
    explicit ArgVector(const std::vector<std::string>& args);
    int argc() const { return static_cast<int>(pointers.size()) - 1; }
    char** argv() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

/// A fresh directory, removed with everything in it at the end of the test.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    std::string path(const std::string& name) const { return root + "/" + name; }
    /// The names in the directory, sorted.
    std::vector<std::string> entries() const;
    /// A directory of the scratch directory's own that no other user can
    /// write, nor any directory above it, unlike the scratch directory
    /// itself, which everyone may write: made on first use, removed with it.
    const std::string& trusted() const;
    std::string root;

private:
    mutable std::string trusted_root;
};

/// The names in a directory, sorted.
std::vector<std::string> list_directory(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

/// How the child process is set up before kestrel starts.
struct RunOptions {
    /// RLIMIT_FSIZE in bytes; negative for none.
    std::int64_t file_size_limit = -1;
    /// Start kestrel with SIGXFSZ ignored, so that writes past the limit fail with EFBIG.
    bool ignore_file_size_signal = true;
    /// RLIMIT_AS in bytes; negative for none.
    std::int64_t address_space_limit = -1;
    /// Run as nobody (uid and gid 65534); only possible when the tests run as root.
    bool unprivileged = false;
    /// When the tests run as root: kestrel runs in a mount namespace of its own
    /// where this directory stands for /var/tmp, so that the backups of a
    /// rewrite in place stay inside the test's scratch directory.
    std::string var_tmp;
    mode_t umask = 022;
    /// Fed to standard input through a pipe; without it standard input is /dev/null.
    std::string stdin_bytes;
    bool stdin_from_pipe = false;
    /// Variables set for the run, name then value. SOURCE_DATE_EPOCH is always
    /// taken out first, so that a build exporting it cannot fix the dates.
    std::vector<std::pair<std::string, std::string>> environment;
    /// Written to the pipe after stdin_bytes, one after another with a pause
    /// between them, so that each arrives in a read of its own.
    std::vector<std::string> stdin_pieces;
    /// A shell command, run in the scratch directory, whose output is standard
    /// input; for streams too large to hold here.
    std::string stdin_command;
    /// A file in dir opened for reading and writing as standard input, in place of a pipe.
    std::string stdin_path;
    /// The Linux build, even where the tests are aimed at the Windows build under wine.
    bool native = false;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs the built kestrel in dir with argv[0] "kestrel" and standard input from
/// /dev/null unless the options give it one; kestrel.exe under wine where the
/// tests are aimed at the Windows build, unless the options ask for the native one.
RunResult run_kestrel(const std::string& dir, const std::vector<std::string>& args,
                      const RunOptions& options = RunOptions{});

/// The same for the built kestrel-dump, or kestrel-dump.exe under wine.
RunResult run_kestrel_dump(const std::string& dir, const std::vector<std::string>& args,
                           const RunOptions& options = RunOptions{});

/// The same for the built kestrel-make, always the native one.
RunResult run_kestrel_make(const std::string& dir, const std::vector<std::string>& args,
                           const RunOptions& options = RunOptions{});
/// Starts the built kestrel-make in dir as start_kestrel starts kestrel.
pid_t start_kestrel_make(const std::string& dir, const std::vector<std::string>& args,
                         const RunOptions& options = RunOptions{}, int input_fd = -1);

/// Runs script with /bin/sh -c in dir, with $KESTREL naming the built kestrel.
RunResult run_shell(const std::string& dir, const std::string& script,
                    const RunOptions& options = RunOptions{});

/// Starts kestrel in dir without waiting for it; standard output and error go to /dev/null.
/// With input_fd >= 0 that descriptor becomes its standard input.
pid_t start_kestrel(const std::string& dir, const std::vector<std::string>& args,
                    const RunOptions& options = RunOptions{}, int input_fd = -1);

/// Starts the built kestrel-dump in dir without waiting for it, its standard
/// output and error into the descriptors given and its standard input /dev/null.
pid_t start_kestrel_dump(const std::string& dir, const std::vector<std::string>& args, int out_fd,
                         int err_fd, const RunOptions& options = RunOptions{});

/// Waits for a started process: its exit status, or 128 + the signal that ended it.
int wait_for(pid_t child);

/// Runs kestrel-dump's front end in this process, with argv[0] "kestrel-dump".
RunResult run_dump_in_process(const std::vector<std::string>& args);

/// What a shell command writes to its standard output.
std::string run_command(const std::string& command);

/// The bytes as lower-case hexadecimal digits, two a byte.
std::string hex(const std::string& bytes);

/// The test's end of a FIFO that a child reads from or writes into, served on a
/// thread of its own. A child that fails, or never starts, never opens its
/// end: the thread then gives up within seconds, where a plain open would wait
/// forever.
struct FifoPeer {
    /// Writes bytes into the FIFO at path, then closes it.
    static void write_into(FifoPeer& peer, const std::string& path, const std::string& bytes);
    /// Reads into received what comes through the FIFO at path, until its writer closes it.
    static void read_from(FifoPeer& peer, const std::string& path);
    /// Once the child has ended: waits for the thread. False when the child never opened its end.
    bool finish();
    ~FifoPeer();
    std::string received;
    /// The FIFO a writing peer opens.
    std::string path;
    std::atomic<bool> opened{false};
    std::atomic<bool> child_ended{false};
    std::thread thread;
};

/// A private tmpfs mounted at mount_point with the mount options given
/// ("size=64k,nr_inodes=2"), unmounted however the test ends; declare it after
/// the scratch directory that holds it. Only root can mount one.
struct PrivateTmpfs {
    PrivateTmpfs(const std::string& mount_point, const std::string& options);
    ~PrivateTmpfs();
    std::string path;
    bool mounted = false;
};

/// A directory in dir whose files uid 65534 may write but whose names it may
/// not change, so that kestrel run as that user can only rewrite a file there
/// in place. It is made open, given its files, then locked; it is open again
/// once unlocked or gone, so that the test can look at it and remove it.
struct LockedDirectory {
    LockedDirectory(const ScratchDir& dir, const std::string& name);
    ~LockedDirectory();
    /// A file in the directory, written before it is locked.
    void put(const std::string& file, const std::string& bytes, mode_t mode = 0666);
    void lock(mode_t mode = 0555);
    void unlock();
    std::string at(const std::string& file) const { return path + "/" + file; }
    std::string path;
};

/// A file, dir/disk/file.pdb, that can only be rewritten in place: for uid
/// 65534 in a locked directory, for root on a private tmpfs of the given size
/// with no inode left for a temporary.
/// Fills a tmpfs's room for inodes short of a whole inode, so that no
/// temporary can be made there but an extended attribute still fits.
bool leave_no_inode(const std::string& directory);

struct InPlaceFile {
    InPlaceFile(const ScratchDir& dir, bool unprivileged, const std::string& bytes, const char* size = "256m");
    /// Lets the test look at the directory and write to it again.
    void unlock();
    /// Lets the next run make a temporary beside the file and replace it by rename.
    bool allow_replace();
    std::string directory;
    std::string path;
    /// The path from the scratch directory, as a run there names it.
    std::string relative;
    std::unique_ptr<LockedDirectory> locked;
    std::unique_ptr<PrivateTmpfs> tmpfs;
    /// False when the tmpfs could not be mounted.
    bool ready = true;
};

bool running_as_root();

/// Limits on address space mean nothing to a sanitized binary, which maps terabytes of shadow memory.
bool binary_is_sanitized();

/// The binary was built with KESTREL_PORTABLE: POSIX fallbacks only, none of Linux's own calls.
bool binary_is_portable();

/// The portable build on Linux has no extended-attribute calls, so it can
/// mark no rewrite in place and refuses every one: why a test of rewrites in
/// place skips there.
constexpr const char* portable_rewrites_nothing_in_place =
    "the portable build on Linux keeps no mark of a rewrite, so it rewrites nothing in place";
/// What kestrel says where it refuses to rewrite output file shown in place for want of a mark.
std::string no_mark_message(const std::string& shown);

/// The tests were built to run kestrel.exe under wine rather than the Linux build.
bool testing_windows_binary();
/// Why kestrel.exe cannot run here, or empty when it can; found out once per process.
std::string wine_unavailable();
/// Messages that begin with the program's path name it "kestrel"; kestrel.exe
/// sees its path as wine hands it over, as a DOS path. Returns the message as
/// the binary under test writes it.
std::string as_written(const std::string& expected_err, bool native = false);

/// What a database holds, written out independently of the program's own writer.
struct ExpectedDatabase {
    std::string name = "Database-Kstr";
    std::uint16_t attributes = 0;
    std::string type = "Kstr";
    std::string creator = "Kstr";
    std::vector<std::string> records;
};

/// The file's bytes with both date fields zero.
std::string layout_of(const ExpectedDatabase& db);
/// A binary-mode record: the 4-byte big-endian length, then the bytes.
std::string with_length(const std::string& bytes);

/// A binary-mode database of the default settings: data with its length in front.
ExpectedDatabase binary_database(const std::string& data);
/// The same without the length, as -w writes it.
ExpectedDatabase raw_database(const std::string& data);
/// A text-mode database of the default settings: one zero-terminated record per line.
ExpectedDatabase text_database(const std::vector<std::string>& lines);

/// Record 0 of a Doc eBook of that compression (1 none, 2 Doc), text length
/// and text record count, with a reading position of 0.
std::string doc_header_record(unsigned compression, std::uint32_t length, unsigned count);
/// A Doc eBook "Book" of the records given, record 0 its header, as books from elsewhere come.
std::string doc_book(const std::vector<std::string>& records);

/// The bytes kestrel writes for data in binary mode with the default settings, both dates zero.
std::string binary_layout_of(const std::string& data);
/// The database's bytes with both dates at 2025-12-22T10:40:00Z, where --check finds nothing wrong with them.
std::string dated_layout_of(const ExpectedDatabase& db);
/// The bytes with both date fields zeroed, as layout_of writes them.
std::string without_dates(std::string bytes);
/// What lstat says of path; all zero when it says nothing.
struct stat status_of(const std::string& path);
/// The two or four bytes of value, most significant first, as the format's fields hold it.
std::string be16_bytes(std::uint16_t value);
std::string be32_bytes(std::uint32_t value);
/// Stores value big-endian over the four bytes at at.
void store_be32(std::string& bytes, std::size_t at, std::uint32_t value);
/// The big-endian value of the two or four bytes at at.
std::uint16_t get_be16(const std::string& bytes, std::size_t at);
std::uint32_t get_be32(const std::string& bytes, std::size_t at);

/// The lines of a text whose every line ends in CR LF.
std::vector<std::string> crlf_lines(const std::string& text);
/// count lines "line 0", "line 1", ..., ended by LF and CR LF in turn.
std::string numbered_lines_mixed_ends(int count);
/// count lines of width bytes, each its number padded with a letter, ended by CR LF,
/// so that a misplaced record shows.
std::string numbered_lines_crlf(int count, int width);

/// Equal byte strings, or else the first differing offset with a hex dump of
/// the bytes around it on both sides: EXPECT_TRUE(same_bytes(expected, actual)).
::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual);

/// Checks that the two date fields are equal and within [before, after]; then zeroes them.
::testing::AssertionResult dates_within(std::string& database, std::time_t before,
                                        std::time_t after);
/// The bytes of the database in path, its dates checked against the clock (a
/// failure of the test where they are not) and then zeroed.
std::string database_at(const std::string& path);

/// Why the Perl reader Palm::PDB cannot be used here, or empty when it can.
std::string palm_pdb_unavailable();

}  // namespace kestrel

#endif
