// What a run promises against deaths, shared directories, /proc links and names
// that would steer a terminal, each shown as root and as an unprivileged user.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

using Clock = std::chrono::steady_clock;

/// The data of a one-record binary database whose length field agrees with its
/// size; empty when the bytes are no such database.
std::string unwrapped(const std::string& bytes)
{
    if (bytes.size() < 92 || bytes[76] != 0 || bytes[77] != 1)
        return "";
    const std::uint64_t length = get_be32(bytes, 88);
    if (length != bytes.size() - 92)
        return "";
    return bytes.substr(92);
}

/// Where a run given give_home keeps its backups first: its state directory.
std::string state_backups(const ScratchDir& dir)
{
    return dir.path("home/state/kestrel");
}

/// The backups in the state directory; none when the directory was never made.
std::vector<std::string> backups_left(const ScratchDir& dir)
{
    return file_exists(state_backups(dir)) ? list_directory(state_backups(dir)) : std::vector<std::string>{};
}

/// Gives the runs a home of the user's own in the scratch directory, with
/// the state directory inside it; with own_state false, a home and state
/// directory that do not exist, so that the first place a backup may go is /var/tmp.
void give_home(const ScratchDir& dir, bool unprivileged, RunOptions& options, bool own_state = true)
{
    // A state directory is only trusted where no other user can move it:
    // the home is made in the scratch directory's trusted part, and reached
    // from the scratch directory through a link.
    const std::string home = own_state ? dir.trusted() + "/home" : dir.path("nohome");
    if (own_state) {
        mkdir(home.c_str(), 0700);
        if (unprivileged)
            (void)!chown(home.c_str(), 65534, 65534);
        (void)!symlink(home.c_str(), dir.path("home").c_str());
    }
    options.environment.push_back({"HOME", home});
    options.environment.push_back({"XDG_STATE_HOME", home + "/state"});
}

/// A scratch directory of its own for the temporary files kestrel makes elsewhere, and a home.
RunOptions with_private_tmpdir(const ScratchDir& dir, bool unprivileged, bool own_state = true)
{
    RunOptions options;
    options.unprivileged = unprivileged;
    mkdir(dir.path("tmp").c_str(), 0777);
    chmod(dir.path("tmp").c_str(), 0777);
    options.environment.push_back({"TMPDIR", dir.path("tmp")});
    give_home(dir, unprivileged, options, own_state);
    return options;
}

/// The birth time of a file as a backup's name and first line give it; "none" where the build reads none.
std::string birth_of(const std::string& path)
{
    struct statx info {};
    if (binary_is_portable() || statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 ||
        (info.stx_mask & STATX_BTIME) == 0)
        return "none";
    char birth[48];
    std::snprintf(birth, sizeof birth, "%lld.%09u", static_cast<long long>(info.stx_btime.tv_sec),
                  static_cast<unsigned>(info.stx_btime.tv_nsec));
    return birth;
}

/// The name of the backup a run of the user keeps of the file.
std::string backup_name_of(const std::string& path, bool unprivileged)
{
    const struct stat info = status_of(path);
    const std::string birth = birth_of(path);
    return "kestrel-backup-" + std::to_string(unprivileged ? 65534 : 0) + "-" + std::to_string(info.st_dev) + "-" +
           std::to_string(info.st_ino) + (birth == "none" ? "" : "-" + birth);
}

/// Whether the tests may run kestrel as uid 65534 too: only root can switch.
std::vector<bool> both_users()
{
    if (running_as_root())
        return {false, true};
    return {false};
}

const char* user_title(bool unprivileged)
{
    return unprivileged ? "as uid 65534" : running_as_root() ? "as root" : "as the invoking user";
}

/// Waits at most seconds for a started process; a child that outlives them is
/// killed and the wait fails, so that no test hangs on it.
int wait_within(pid_t child, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int wait_status = 0;
        const pid_t done = waitpid(child, &wait_status, WNOHANG);
        if (done == child)
            return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        if (Clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &wait_status, 0);
            ADD_FAILURE() << "the child did not end within " << seconds << " s";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A name is shown with its control bytes as octal escapes, so that it can
// neither set the terminal's title nor forge a second line; UTF-8 stays as it is.
TEST(Survival, NamesInMessagesAreShownNeverObeyed)
{
    struct Row {
        const char* expected;
        const char* name;
    };
    const Row rows[] = {
        {"no\\033]0;T\\007x\\012Injected: fake", "no\033]0;T\007x\nInjected: fake"},
        {"del\\177ete", "del\177ete"},
        {"tab\\011and\\015return", "tab\tand\rreturn"},
        {"n\xc3\xb6pe \xe2\x86\x92 caf\xc3\xa9", "n\xc3\xb6pe \xe2\x86\x92 caf\xc3\xa9"},
        {"plain %s%n", "plain %s%n"},
    };
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.expected);
            ScratchDir dir;
            RunOptions options;
            options.unprivileged = unprivileged;
            write_file(dir.path("in"), "x");
            const std::vector<std::string> before = dir.entries();
            RunResult result = run_kestrel(dir.root, {row.name}, options);
            EXPECT_EQ(std::string("Cannot open input file ") + row.expected + ".\n", result.err);
            EXPECT_EQ(2, result.status);
            EXPECT_EQ(before, dir.entries());
            result = run_kestrel(dir.root, {"in", std::string("nodir/") + row.name}, options);
            EXPECT_EQ(std::string("Cannot create output file nodir/") + row.expected + ".\n", result.err);
            EXPECT_EQ(2, result.status);
            EXPECT_EQ(before, dir.entries());
            ASSERT_EQ(0, mkdir(dir.path(row.name).c_str(), 0777));
            result = run_kestrel(dir.root, {row.name, "out.pdb"}, options);
            EXPECT_EQ(std::string("Cannot read input file ") + row.expected + ".\n", result.err);
            EXPECT_EQ(2, result.status);
        }
    }
}

// Where the input is the output, a run waits for the other's lock before it
// measures the input: each successful run wraps the file once more.
TEST(Survival, SelfConversionsInPlaceTakeTurns)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a rewrite in place (a tmpfs mount, or the unprivileged user)";
    std::string original(8 << 20, 'o');
    for (std::size_t i = 0; i < original.size(); i += 4093)
        original[i] = static_cast<char>(i / 4093);
    for (const bool unprivileged : both_users()) {
        SCOPED_TRACE(user_title(unprivileged));
        ScratchDir dir;
        const RunOptions options = with_private_tmpdir(dir, unprivileged);
        InPlaceFile file(dir, unprivileged, original);
        ASSERT_TRUE(file.ready);
        int wrapped = 0;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const pid_t one = start_kestrel(dir.root, {file.relative}, options);
            const pid_t two = start_kestrel(dir.root, {file.relative}, options);
            EXPECT_EQ(0, wait_within(one, 30));
            EXPECT_EQ(0, wait_within(two, 30));
            wrapped += 2;
        }
        std::string bytes = read_file(file.path);
        for (int unwrap = 0; unwrap < wrapped; ++unwrap) {
            SCOPED_TRACE("unwrapping " + std::to_string(unwrap + 1));
            bytes = unwrapped(bytes);
            ASSERT_FALSE(bytes.empty()) << "no whole database";
        }
        EXPECT_TRUE(same_bytes(original, bytes));
        file.unlock();
        EXPECT_EQ(std::vector<std::string>{"file.pdb"}, list_directory(file.directory));
        EXPECT_TRUE(list_directory(dir.path("tmp")).empty());
    }
}

/// Sets a file of /proc/sys for the test and puts the old value back however it ends.
struct SystemSetting {
    SystemSetting(const std::string& setting, const std::string& value) : path(setting)
    {
        old = read_file(path);
        write_file(path, value);
        changed = read_file(path) == value;
    }
    ~SystemSetting() { write_file(path, old); }
    std::string path;
    std::string old;
    bool changed = false;
};

// In a sticky directory a file or FIFO someone else planted is never written:
// kestrel refuses before it reads a byte, and never opens the FIFO.
TEST(Survival, PlantedFilesInSharedDirectoriesAreRefused)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to plant files as another user";
    struct Row {
        const char* title;
        bool refused;
        bool unprivileged;
        mode_t directory_mode;
        uid_t directory_owner;
        bool fifo;
        uid_t planter;
        /// protected_regular or protected_fifos set to 2 for the run; empty to leave it.
        const char* level;
    };
    const Row rows[] = {
        {"root's output, a 0666 file uid 65534 planted", true, false, 01777, 0, false, 65534, nullptr},
        {"root's output, a FIFO uid 65534 planted with no reader", true, false, 01777, 0, true, 65534, nullptr},
        {"root's output, its own file", false, false, 01777, 0, false, 0, nullptr},
        {"root's output, the directory owner's file", false, false, 01777, 65534, false, 65534, nullptr},
        {"root's output, a file planted in a non-sticky directory", false, false, 0777, 0, false, 65534, nullptr},
        {"root's output, group-writable sticky directory", false, false, 01770, 0, false, 65534, nullptr},
        {"root's output, group-writable sticky directory, protected_regular=2", true, false, 01770, 0, false,
         65534, "/proc/sys/fs/protected_regular"},
        {"root's output, group-writable sticky directory, a FIFO, protected_fifos=2", true, false, 01770, 0, true,
         65534, "/proc/sys/fs/protected_fifos"},
        {"uid 65534's output, a 0666 file uid 1 planted", true, true, 01777, 0, false, 1, nullptr},
        {"uid 65534's output, a FIFO uid 1 planted", true, true, 01777, 0, true, 1, nullptr},
        {"uid 65534's output, its own file", false, true, 01777, 0, false, 65534, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        const std::string shared = dir.path("t");
        ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
        ASSERT_EQ(0, chown(shared.c_str(), row.directory_owner, row.directory_owner));
        ASSERT_EQ(0, chmod(shared.c_str(), row.directory_mode));
        write_file(dir.path("secret.txt"), "root's secret");
        chmod(dir.path("secret.txt").c_str(), row.unprivileged ? 0644 : 0600);
        const std::string planted = shared + "/out.pdb";
        if (row.fifo) {
            ASSERT_EQ(0, mkfifo(planted.c_str(), 0666));
        } else {
            write_file(planted, "planted");
        }
        ASSERT_EQ(0, chmod(planted.c_str(), 0666));
        ASSERT_EQ(0, lchown(planted.c_str(), row.planter, row.planter));
        if (row.level != nullptr && binary_is_portable()) {
            std::printf("skipped \"%s\": the portable build reads no setting of /proc/sys\n", row.title);
            continue;
        }
        std::unique_ptr<SystemSetting> setting;
        if (row.level != nullptr) {
            setting = std::make_unique<SystemSetting>(row.level, "2\n");
            ASSERT_TRUE(setting->changed);
        }
        const std::vector<std::string> before = dir.entries();
        RunOptions options;
        options.unprivileged = row.unprivileged;
        RunResult result;
        if (row.fifo) {
            // A FIFO opened for writing with no reader would hold the run forever.
            result.status = wait_within(start_kestrel(dir.root, {"secret.txt", "t/out.pdb"}, options), 10);
        } else {
            result = run_kestrel(dir.root, {"secret.txt", "t/out.pdb"}, options);
        }
        setting.reset();
        const int status = result.status;
        if (row.refused) {
            EXPECT_EQ(2, status);
            if (!row.fifo) {
                EXPECT_EQ("Cannot create output file t/out.pdb.\n", result.err);
            }
            EXPECT_EQ(before, dir.entries());
            const struct stat info = status_of(planted);
            EXPECT_EQ(row.planter, info.st_uid);
            EXPECT_EQ(0666u, info.st_mode & 07777);
            if (!row.fifo) {
                EXPECT_EQ("planted", read_file(planted));
            }
        } else {
            EXPECT_EQ(0, status);
            EXPECT_TRUE(same_bytes(binary_layout_of("root's secret"), without_dates(read_file(planted))));
        }
        EXPECT_EQ(std::vector<std::string>{"out.pdb"}, list_directory(shared));
    }
}

/// How a script runs kestrel as the given user: setpriv in front for uid 65534.
std::string as_user(bool unprivileged, const std::string& binary = "\"$KESTREL\"")
{
    return unprivileged ? "setpriv --reuid=65534 --regid=65534 --clear-groups " + binary : binary;
}

/// What a script that mounts over /tmp or /var/tmp does first: a copy of the
/// binary in its working directory, which it still reaches once the build's
/// own directory may be covered; run it as copied_binary.
const char* const copy_binary_here = "cp \"$KESTREL\" ./kestrel-copy && ";
const char* const copied_binary = "./kestrel-copy";

/// The first bytes of a file, to see when a rewrite has begun.
std::string first_bytes(const std::string& path)
{
    char bytes[32] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    close(fd);
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : "";
}

/// A script that starts kestrel in the background and writes its pid to the
/// file pid, run until the target's first bytes change, then signalled.
struct MidRewrite {
    RunResult result;
    /// The rewrite was seen to begin before the signal went.
    bool caught = false;
};

MidRewrite signal_mid_rewrite(const ScratchDir& dir, const std::string& script, const RunOptions& options,
                              const std::string& target, int signal_number, int delay_ms = 0)
{
    MidRewrite run;
    const std::string before = first_bytes(target);
    unlink(dir.path("pid").c_str());
    auto finished = std::async(std::launch::async, [&] { return run_shell(dir.root, script, options); });
    pid_t pid = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (pid < 0) {
            const std::string text = read_file(dir.path("pid"));
            if (!text.empty() && text.back() == '\n')
                pid = static_cast<pid_t>(std::atoi(text.c_str()));
            continue;
        }
        if (first_bytes(target) != before) {
            run.caught = true;
            break;
        }
    }
    if (pid > 0) {
        if (delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(pid, signal_number);
    }
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready && pid > 0) {
        ADD_FAILURE() << "kestrel did not end within 30 s of the signal";
        kill(pid, SIGKILL);
    }
    run.result = finished.get();
    return run;
}

// Under nohup, or as a script's background job, the signals the caller
// ignored stay ignored: a rewrite in place goes on to the end.
TEST(Survival, IgnoredSignalsDoNotStopARewrite)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a rewrite in place (a tmpfs mount, or the unprivileged user)";
    // Large enough for the rewrite to take a while; a sanitized build takes a while with less.
    const std::string input(binary_is_sanitized() ? 8 << 20 : 64 << 20, 'n');
    struct Row {
        const char* title;
        const char* before;
        int signal_number;
    };
    const Row rows[] = {
        {"nohup, SIGHUP", "nohup ", SIGHUP},
        {"a background job, SIGINT", "", SIGINT},
        {"a background job, SIGQUIT", "", SIGQUIT},
    };
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.title);
            ScratchDir dir;
            write_file(dir.path("in"), input);
            const RunOptions options = with_private_tmpdir(dir, unprivileged);
            InPlaceFile file(dir, unprivileged, std::string(1 << 20, 'o'), "128m");
            ASSERT_TRUE(file.ready);
            const std::string script = std::string(row.before) + as_user(unprivileged) + " in " + file.relative +
                                       " </dev/null >/dev/null 2>&1 & echo $! > pid; wait $!";
            // The shell runs as root; setpriv drops to the user for kestrel alone.
            RunOptions shell_options = options;
            shell_options.unprivileged = false;
            const MidRewrite run = signal_mid_rewrite(dir, script, shell_options, file.path, row.signal_number);
            EXPECT_EQ(0, run.result.status);
            EXPECT_TRUE(same_bytes(binary_layout_of(input), without_dates(read_file(file.path))));
            std::printf("%s, %s: %s\n", user_title(unprivileged), row.title,
                        run.caught ? "signalled mid-rewrite" : "signalled before the rewrite began");
            file.unlock();
            EXPECT_EQ(std::vector<std::string>{"file.pdb"}, list_directory(file.directory));
        }
    }
}

// With -w nothing is filled in afterwards: a stream goes out as it comes,
// never through $TMPDIR, however small that is.
TEST(Survival, RawStreamsAreNeverCopiedFirst)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a 64 KiB tmpfs as $TMPDIR";
    const std::string zeros(1 << 20, '\0');
    struct Row {
        const char* title;
        const char* output;
    };
    const Row rows[] = {
        {"a pipe to a pipe", "/dev/stdout"},
        {"a pipe to a new file", "out.pdb"},
    };
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.title);
            ScratchDir dir;
            PrivateTmpfs small(dir.path("tmp"), "size=64k,mode=0777");
            ASSERT_TRUE(small.mounted);
            RunOptions options;
            options.unprivileged = unprivileged;
            options.environment.push_back({"TMPDIR", dir.path("tmp")});
            // The shell makes the pipe, as the user: another user's pipe cannot be opened again through /proc.
            const RunResult result = run_shell(
                dir.root, "head -c 1048576 /dev/zero | \"$KESTREL\" -w /dev/stdin " + std::string(row.output), options);
            EXPECT_EQ("", result.err);
            EXPECT_EQ(0, result.status);
            const std::string written = row.output[0] == '/' ? result.out : read_file(dir.path(row.output));
            EXPECT_TRUE(same_bytes(layout_of(raw_database(zeros)), without_dates(written)));
            EXPECT_TRUE(list_directory(dir.path("tmp")).empty());
        }
    }
}

// A $TMPDIR that cannot take a file is passed over for /tmp; where no private
// copy can be made at all before a byte is read, the message names where it
// looked. A text stream is held in memory; a binary stream whose length goes
// in front of it through a pipe needs the copy.
TEST(Survival, UnusableTmpdirFallsBackToTmp)
{
    struct Row {
        const char* title;
        /// What TMPDIR names, inside the scratch directory: made as a 0555 directory, or a file.
        const char* tmpdir;
        bool is_file;
        bool only_unprivileged;
        /// A limit on open descriptors that leaves none for a private copy; 0 for none.
        int descriptors;
        /// The mode's option and a space, or nothing for binary.
        const char* mode;
        std::string expected_err;
        int expected_status;
    };
    const Row rows[] = {
        {"a directory the user may not write", "locked", false, true, 0, "-a ", "", 0},
        {"a missing directory", "missing", false, false, 0, "-a ", "", 0},
        {"a regular file", "file", true, false, 0, "-a ", "", 0},
        {"binary, no descriptor left for any copy", "tmp", false, false, 6, "",
         "Unable to make a private copy of input file /dev/stdin in TMP or /tmp.\n", 1},
        {"text, no descriptor left, and no copy needed", "tmp", false, false, 6, "-a ", "", 0},
    };
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            if (row.only_unprivileged && !unprivileged && running_as_root())
                continue;
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.title);
            ScratchDir dir;
            const std::string tmpdir = dir.path(row.tmpdir);
            if (row.is_file) {
                write_file(tmpdir, "");
            } else if (std::string(row.tmpdir) != "missing") {
                ASSERT_EQ(0, mkdir(tmpdir.c_str(), 0777));
                chmod(tmpdir.c_str(), std::string(row.tmpdir) == "locked" ? 0555 : 0777);
            }
            RunOptions options;
            options.unprivileged = unprivileged;
            options.environment.push_back({"TMPDIR", tmpdir});
            std::string script =
                "printf 'one\\ntwo\\n' | \"$KESTREL\" " + std::string(row.mode) + "/dev/stdin /dev/stdout";
            if (row.descriptors > 0)
                // Descriptors the test runner left open would count against the limit.
                script = "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done; ulimit -n " +
                         std::to_string(row.descriptors) + " && " + script;
            script = "set -e; " + script;
            const std::vector<std::string> before = dir.entries();
            const RunResult result = run_shell(dir.root, script, options);
            std::string expected_err = row.expected_err;
            int expected_status = row.expected_status;
            // The portable build has no memory of its own to read a text
            // stream into: text needs the private copy, as binary does.
            if (row.descriptors > 0 && expected_status == 0 && binary_is_portable()) {
                expected_err = "Unable to make a private copy of input file /dev/stdin in TMP or /tmp.\n";
                expected_status = 1;
            }
            const std::size_t at = expected_err.find("TMP");
            if (at != std::string::npos)
                expected_err.replace(at, 3, tmpdir);
            EXPECT_EQ(expected_err, result.err);
            EXPECT_EQ(expected_status, result.status);
            if (expected_status == 0) {
                EXPECT_TRUE(same_bytes(layout_of(text_database({"one", "two"})), without_dates(result.out)));
            } else {
                EXPECT_EQ("", result.out);
            }
            EXPECT_EQ(before, dir.entries());
            if (!row.is_file && std::string(row.tmpdir) != "missing") {
                EXPECT_TRUE(list_directory(tmpdir).empty());
            }
        }
    }
}

/// A process that holds something for a test (a mount namespace, an open
/// file) until it is killed; ready once its script has written the file holder.
struct Holder {
    Holder(const ScratchDir& dir, const std::string& script)
    {
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.root.c_str()) == 0)
                execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!file_exists(dir.path("holder")) && Clock::now() < deadline) {
            int wait_status = 0;
            if (waitpid(pid, &wait_status, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ready = file_exists(dir.path("holder"));
        unlink(dir.path("holder").c_str());
    }
    ~Holder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    bool ready = false;
};

// The links of /proc are followed as the kernel follows them: into another
// mount namespace, and to a file that has no name left.
TEST(Survival, ProcLinksLeadWhereTheKernelSays)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a private mount namespace";
    if (binary_is_portable())
        GTEST_SKIP() << "the portable build cannot tell the links of /proc from others";
    struct Row {
        const char* title;
        /// Where the output is: {} stands for the holder's pid, ROOT for the scratch directory.
        const char* output;
        /// Seen from the test, through the holder's own view: the file that must get the database.
        const char* receiver;
        bool deleted_file;
    };
    const Row rows[] = {
        {"a file in another mount namespace through /proc/P/root", "/proc/{}/rootROOT/ns/out.pdb",
         "/proc/{}/rootROOT/ns/out.pdb", false},
        {"a file there through /proc/P/cwd", "/proc/{}/cwd/out.pdb", "/proc/{}/cwd/out.pdb", false},
        {"a new file there through /proc/P/cwd", "/proc/{}/cwd/new.pdb", "/proc/{}/cwd/new.pdb", false},
        {"a deleted file held open, through /proc/P/fd/8", "/proc/{}/fd/8", "/proc/{}/fd/8", true},
    };
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.title);
            ScratchDir dir;
            write_file(dir.path("in"), "input bytes");
            chmod(dir.path("in").c_str(), 0644);
            ASSERT_EQ(0, mkdir(dir.path("ns").c_str(), 0777));
            write_file(dir.path("ns/out.pdb"), "host");
            const std::string drop = unprivileged ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
            // The holder says it is ready only once it runs as the user who will reach through it.
            const std::string script =
                row.deleted_file
                    ? ": > held && chmod 666 held && exec 8<>held && rm held && exec " + drop +
                          "sh -c 'echo > holder; exec sleep 30'"
                    : "exec unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=0777 kestrel-test ns "
                      "&& printf namespace > ns/out.pdb && chmod 666 ns/out.pdb && cd ns && exec " + drop +
                      "sh -c \"echo > ../holder; exec sleep 30\"'";
            const Holder holder(dir, script);
            ASSERT_TRUE(holder.ready);
            const auto expand = [&](std::string text) {
                for (std::size_t at; (at = text.find("{}")) != std::string::npos;)
                    text.replace(at, 2, std::to_string(holder.pid));
                for (std::size_t at; (at = text.find("ROOT")) != std::string::npos;)
                    text.replace(at, 4, dir.root);
                return text;
            };
            const std::vector<std::string> before = dir.entries();
            RunOptions options;
            options.unprivileged = unprivileged;
            const RunResult result = run_kestrel(dir.root, {"in", expand(row.output)}, options);
            EXPECT_EQ("", result.err);
            EXPECT_EQ(0, result.status);
            EXPECT_TRUE(same_bytes(binary_layout_of("input bytes"), without_dates(read_file(expand(row.receiver)))));
            EXPECT_EQ("host", read_file(dir.path("ns/out.pdb")));
            EXPECT_EQ(before, dir.entries());
        }
    }
}

/// A script that runs kestrel as the user in a mount namespace of its own,
/// where the scratch directory's vartmp stands for /var/tmp, so that the test
/// sees the backups a run leaves there and no system directory is touched.
std::string in_private_var_tmp(bool unprivileged, const std::string& args)
{
    return "unshare --mount --propagation private sh -c 'mount --bind vartmp /var/tmp && exec " +
           as_user(unprivileged) + " " + args + "'";
}

/// A script that is killed after 30 s, so that a run the test does not signal
/// itself can never hold the test.
std::string within_seconds(const std::string& script)
{
    return "exec timeout -s KILL 30 " + script;
}

/// The old bytes a backup holds, found by its first line as the guide says.
std::string old_bytes_in_backup(const std::string& path)
{
    const std::string bytes = read_file(path);
    const std::size_t at = bytes.find(" old bytes at offset ");
    const std::size_t line_end = bytes.find('\n');
    if (at == std::string::npos || line_end == std::string::npos || at > line_end)
        return "";
    const std::size_t offset = std::strtoull(bytes.c_str() + at + 21, nullptr, 10);
    return offset <= bytes.size() ? bytes.substr(offset) : "";
}

/// Where a backup's first line says its old bytes begin.
std::size_t offset_of_old_bytes(const std::string& path)
{
    const std::string bytes = read_file(path);
    const std::size_t at = bytes.find(" old bytes at offset ");
    return at == std::string::npos ? 0 : std::strtoull(bytes.c_str() + at + 21, nullptr, 10);
}

/// Starts a script whose process has a CPU-time limit of 1 s and has already
/// spent nearly all of it, as prlimit --cpu=1:20 would leave a long job: the
/// kernel's SIGXCPU comes somewhere in kestrel's run.
pid_t start_near_cpu_limit(const ScratchDir& dir, const std::string& script, const RunOptions& options)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry)
        variables.push_back(*entry);
    for (const auto& [name, value] : options.environment)
        variables.push_back(name + "=" + value);
    variables.push_back(std::string("KESTREL=") + KESTREL_BINARY);
    std::vector<char*> pointers;
    for (std::string& variable : variables)
        pointers.push_back(variable.data());
    pointers.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const rlimit limit{1, 20};
        if (chdir(dir.root.c_str()) != 0 || setrlimit(RLIMIT_CPU, &limit) != 0)
            _exit(126);
        for (;;) {
            rusage usage {};
            getrusage(RUSAGE_SELF, &usage);
            const long spent_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
            if (spent_ms >= 999)
                break;
        }
        execle("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr), pointers.data());
        _exit(127);
    }
    return child;
}

// A rewrite in place, signalled at several moments. After a signal that can
// be blocked the file holds its old bytes or the whole database, and no
// backup is left; after SIGKILL the old bytes are in the named backup, and
// the next run puts them back before it converts, leaving no backup.
TEST(Survival, AnyDeathInPlaceLosesNothing)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a mount namespace and a rewrite in place";
    // Large enough for the rewrite to take a while; a sanitized build takes a while with less.
    const int lines = binary_is_sanitized() ? 1500 : 8000;
    const std::string text = numbered_lines_crlf(lines, 2000);
    std::string binary = text;
    binary[5] = '\0';
    const std::string input = numbered_lines_crlf(lines * 3 / 4, 2000);
    struct Row {
        const char* title;
        bool text_mode;
        /// The file converted into itself; else a separate input is converted over it.
        bool self;
        int signal_number;
        /// After the first bytes changed; negative for the kernel's SIGXCPU of a CPU-time limit.
        int delay_ms;
        /// The run after a SIGKILL may replace the file by rename.
        bool replaced_next = false;
    };
    const Row rows[] = {
        {"binary into itself, SIGUSR1", false, true, SIGUSR1, 0},
        {"binary into itself, SIGALRM", false, true, SIGALRM, 2},
        {"binary into itself, SIGXCPU", false, true, SIGXCPU, 0},
        {"binary into itself, a CPU-time limit", false, true, SIGXCPU, -1},
        {"binary into itself, SIGKILL at once", false, true, SIGKILL, 0},
        {"binary into itself, SIGKILL after 4 ms", false, true, SIGKILL, 4},
        {"text into itself, SIGUSR1", true, true, SIGUSR1, 1},
        {"text into itself, SIGKILL at once", true, true, SIGKILL, 0},
        {"text into itself, SIGKILL after 3 ms", true, true, SIGKILL, 3},
        {"another input, SIGALRM", false, false, SIGALRM, 0},
        {"another input, SIGKILL after 2 ms", false, false, SIGKILL, 2},
        {"binary into itself, SIGKILL, then replaced by rename", false, true, SIGKILL, 2, true},
    };
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.title);
            ScratchDir dir;
            ASSERT_EQ(0, mkdir(dir.path("vartmp").c_str(), 01777));
            chmod(dir.path("vartmp").c_str(), 01777);
            RunOptions options = with_private_tmpdir(dir, unprivileged);
            options.unprivileged = false;
            const std::string& old_bytes = row.text_mode ? text : binary;
            InPlaceFile file(dir, unprivileged, old_bytes);
            ASSERT_TRUE(file.ready);
            if (!row.self) {
                write_file(dir.path("in"), input);
                chmod(dir.path("in").c_str(), 0644);
            }
            const std::string args = std::string(row.text_mode ? "-a " : "") + (row.self ? "" : "in ") + file.relative;
            const std::string source = row.self ? old_bytes : input;
            const std::string database =
                row.text_mode ? layout_of(text_database(crlf_lines(source))) : binary_layout_of(source);
            const blkcnt_t blocks_before = status_of(file.path).st_blocks;
            int status = -1;
            if (row.delay_ms < 0) {
                status = wait_within(start_near_cpu_limit(dir, in_private_var_tmp(unprivileged, args), options), 30);
            } else {
                const std::string script = in_private_var_tmp(unprivileged, args) + " & echo $! > pid; wait $!";
                const MidRewrite run = signal_mid_rewrite(dir, script, options, file.path, row.signal_number,
                                                          row.delay_ms);
                status = run.result.status;
            }
            const std::string after = read_file(file.path);
            const std::vector<std::string> backups = backups_left(dir);
            if (row.signal_number != SIGKILL) {
                if (status == 0) {
                    EXPECT_TRUE(same_bytes(database, without_dates(after)));
                } else {
                    EXPECT_EQ(128 + row.signal_number, status);
                    EXPECT_TRUE(same_bytes(old_bytes, after)) << "the old bytes were not put back";
                    EXPECT_LE(status_of(file.path).st_blocks, blocks_before) << "the reserved space was kept";
                }
                EXPECT_TRUE(backups.empty());
                std::printf("%s, %s: %s\n", user_title(unprivileged), row.title,
                            status == 0 ? "finished" : "ended by the signal, the old bytes put back");
            } else {
                EXPECT_EQ(128 + SIGKILL, status);
                const bool old_or_whole = after == old_bytes || without_dates(after) == database;
                if (!old_or_whole) {
                    ASSERT_EQ(1u, backups.size()) << "a half-written file without its backup";
                    EXPECT_EQ(0u, backups[0].rfind("kestrel-backup-" + std::string(unprivileged ? "65534-" : "0-"), 0))
                        << backups[0];
                    EXPECT_TRUE(same_bytes(old_bytes, old_bytes_in_backup(state_backups(dir) + "/" + backups[0])));
                }
                if (row.replaced_next) {
                    ASSERT_TRUE(file.allow_replace());
                }
                // The same command again puts the old bytes back first, then converts them.
                const RunResult again =
                    run_shell(dir.root, within_seconds(in_private_var_tmp(unprivileged, args)), options);
                EXPECT_EQ("", again.err);
                EXPECT_EQ(0, again.status);
                const std::string healed = without_dates(read_file(file.path));
                if (row.self && after != old_bytes && !backups.empty()) {
                    EXPECT_TRUE(same_bytes(database, healed)) << "not healed before the conversion";
                } else if (!row.self) {
                    EXPECT_TRUE(same_bytes(database, healed));
                }
                EXPECT_TRUE(backups_left(dir).empty());
                EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
                std::printf("%s, %s: %s\n", user_title(unprivileged), row.title,
                            old_or_whole ? "killed with the file whole" : "killed mid-rewrite, healed");
            }
            file.unlock();
            EXPECT_EQ(std::vector<std::string>{"file.pdb"}, list_directory(file.directory));
            EXPECT_TRUE(list_directory(dir.path("tmp")).empty());
        }
    }
}

/// Bytes whose every 4 KiB block differs from every other, and from those of another seed.
std::string varied_bytes(std::size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

bool strace_available()
{
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

/// The traced calls kestrel made, one name each, in order, from strace's output.
std::vector<std::string> traced_calls(const std::string& trace)
{
    std::vector<std::string> calls;
    std::size_t at = 0;
    while (at < trace.size()) {
        std::size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        const std::string line = trace.substr(at, end - at);
        const std::size_t paren = line.find('(');
        if (paren != std::string::npos && line.compare(0, 3, "+++") != 0 && line.compare(0, 3, "---") != 0)
            calls.push_back(line.substr(0, paren));
        at = end + 1;
    }
    return calls;
}

/// The numbers (counted from 1 among the calls of its name) of the calls of
/// name that come after the nth call of after and before the first of
/// before that follows it.
std::vector<int> calls_between(const std::vector<std::string>& calls, const std::string& name, const std::string& after,
                               const std::string& before, int nth = 1)
{
    std::vector<int> numbers;
    int count = 0;
    int afters = 0;
    for (const std::string& call : calls) {
        const bool started = afters >= nth;
        if (started && call == before)
            break;
        if (call == name)
            ++count;
        if (started && call == name)
            numbers.push_back(count);
        if (call == after)
            ++afters;
    }
    return numbers;
}

/// The call that syncs a file's data: the portable build has only fsync,
/// which it calls for the backup and its directory first.
std::string data_sync()
{
    return binary_is_portable() ? "fsync" : "fdatasync";
}

/// Which of the data_sync calls of a run that makes a backup is the rewritten file's.
int rewrite_sync()
{
    return binary_is_portable() ? 3 : 1;
}

/// The rewrite's writes in a run's calls: after the backup's syncs, before the file's.
std::vector<int> rewrite_writes_of(const std::vector<std::string>& calls)
{
    return calls_between(calls, "pwrite64", "fsync", data_sync(), binary_is_portable() ? 2 : 1);
}

/// Runs kestrel under strace, which notes the calls a rewrite and a heal are
/// made of and, with inject, ends kestrel with a signal as it enters one of
/// them; the calls traced are left in calls.
RunResult traced_run(const ScratchDir& dir, bool unprivileged, const std::string& args, const RunOptions& options,
                     const std::string& inject, std::vector<std::string>* calls = nullptr)
{
    unlink(dir.path("trace").c_str());
    RunOptions shell_options = options;
    shell_options.unprivileged = false;
    // LeakSanitizer cannot work under a tracer.
    shell_options.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    const RunResult result = run_shell(
        dir.root,
        within_seconds("strace -o trace -e trace=pwrite64,pread64,ftruncate,fsync,fdatasync,linkat,unlinkat,fremovexattr " +
                       inject + " " + as_user(unprivileged) + " " + args),
        shell_options);
    if (calls != nullptr)
        *calls = traced_calls(read_file(dir.path("trace")));
    unlink(dir.path("trace").c_str());
    return result;
}

/// An injection that kills kestrel as it enters the given call, counted from 1 among those of its name.
std::string kill_at(const std::string& call, int number, const char* signal_name = "KILL")
{
    return "-e inject=" + call + ":signal=" + signal_name + ":when=" + std::to_string(number);
}

// A rewrite in place killed once, then killed again while the next run heals
// the file, or while its own put-back after SIGINT runs: every state the
// first or the second death leaves is healed, and the run after that ends
// with the whole new database and no backup, saying nothing.
TEST(Survival, TwoDeathsInARowAreHealed)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a rewrite in place (a tmpfs mount, or the unprivileged user)";
    if (!strace_available())
        GTEST_SKIP() << "strace is not installed";
    struct Rewrite {
        const char* title;
        std::size_t old_length;
        /// The length of another input; 0 converts the file into itself.
        std::size_t input_length;
    };
    // Old lengths that end mid-block, so that the put-back leaves a new block cut short.
    const Rewrite rewrites[] = {
        {"growing", 300001, 700000},
        {"shrinking", 700001, 200000},
        {"the file into itself", 500001, 0},
    };
    struct Death {
        const char* title;
        /// The call the first death comes at: a number among the rewrite's
        /// pwrite64 calls, counted from the middle one, or a call's first.
        const char* call;
        /// The first death is a SIGINT, and the second comes during the run's own put-back.
        bool interrupt = false;
    };
    const Death firsts[] = {
        {"killed half-way through the rewrite", "pwrite64"},
        {"killed before the new length is set", "ftruncate"},
        {"killed with the whole database written", "fdatasync"},
        {"interrupted half-way through the rewrite", "pwrite64", true},
    };
    struct SecondDeath {
        const char* title;
        /// The call; for pwrite64 and pread64, first or middle of those of the put-back.
        const char* call;
        bool middle = false;
    };
    const SecondDeath heal_deaths[] = {
        {"as the old length is set", "ftruncate"},
        {"at the first block copied back", "pwrite64"},
        {"half-way through the copy back", "pwrite64", true},
        {"before the sync", "fdatasync"},
    };
    const SecondDeath put_back_deaths[] = {
        {"as the old length is set", "ftruncate"},
        {"at the first read of the backup", "pread64"},
        {"half-way through the reads of the backup", "pread64", true},
        {"before the sync", "fdatasync"},
    };
    for (const bool unprivileged : both_users()) {
        for (const Rewrite& rewrite : rewrites) {
            const std::string old_bytes = varied_bytes(rewrite.old_length, 1);
            const std::string input = varied_bytes(rewrite.input_length, 2);
            const bool self = rewrite.input_length == 0;
            const std::string database = binary_layout_of(self ? old_bytes : input);
            ScratchDir dir;
            const RunOptions options = with_private_tmpdir(dir, unprivileged);
            InPlaceFile file(dir, unprivileged, old_bytes);
            ASSERT_TRUE(file.ready);
            if (!self) {
                write_file(dir.path("in"), input);
                chmod(dir.path("in").c_str(), 0644);
            }
            const std::string args = self ? file.relative : "in " + file.relative;
            std::vector<std::string> calls;
            ASSERT_EQ(0, traced_run(dir, unprivileged, args, options, "", &calls).status);
            // The rewrite's writes follow the backup's syncs and come before the file's.
            const std::vector<int> rewrite_writes = rewrite_writes_of(calls);
            ASSERT_GE(rewrite_writes.size(), 2u);
            for (const Death& first : firsts) {
                // A kill at a call ends the run before the call; an interrupt waits
                // while the call writes, and is seen before the next one.
                const int middle_write = first.interrupt ? rewrite_writes[(rewrite_writes.size() - 1) / 2]
                                                         : rewrite_writes[rewrite_writes.size() / 2];
                const std::string first_inject = std::string(first.call) == "pwrite64"
                                                     ? kill_at("pwrite64", middle_write, first.interrupt ? "INT" : "KILL")
                                                     : std::string(first.call) == "fdatasync"
                                                         ? kill_at(data_sync(), rewrite_sync())
                                                         : kill_at(first.call, 1);
                const auto die_first = [&] {
                    write_file(file.path, old_bytes);
                    return traced_run(dir, unprivileged, args, options, first_inject);
                };
                // Where the second death comes is learnt from a run that is not killed.
                std::vector<std::string> second_calls;
                if (first.interrupt) {
                    write_file(file.path, old_bytes);
                    traced_run(dir, unprivileged, args, options, first_inject, &second_calls);
                } else {
                    die_first();
                    traced_run(dir, unprivileged, args, options, "", &second_calls);
                }
                const std::vector<int> writes = calls_between(second_calls, "pwrite64", "ftruncate", data_sync());
                const std::vector<int> reads = calls_between(second_calls, "pread64", "ftruncate", data_sync());
                for (const SecondDeath& second : first.interrupt ? put_back_deaths : heal_deaths) {
                    SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + rewrite.title + ", " + first.title +
                                 ", then killed " + second.title);
                    const std::string call = second.call;
                    const std::vector<int>& numbers = call == "pread64" ? reads : writes;
                    int number = 1;
                    if (call == "pwrite64" || call == "pread64") {
                        ASSERT_FALSE(numbers.empty());
                        number = second.middle ? numbers[numbers.size() / 2] : numbers.front();
                    }
                    std::string inject = call == "fdatasync" ? kill_at(data_sync(), 1) : kill_at(call, number);
                    if (first.interrupt) {
                        // Both signals in the one run: the interrupt, and the kill during the put-back.
                        write_file(file.path, old_bytes);
                        EXPECT_NE(0, traced_run(dir, unprivileged, args, options, first_inject + " " + inject).status);
                    } else {
                        EXPECT_NE(0, die_first().status);
                        EXPECT_NE(0, traced_run(dir, unprivileged, args, options, inject).status);
                    }
                    const RunResult last =
                        run_shell(dir.root, within_seconds(as_user(unprivileged) + " " + args), [&] {
                            RunOptions shell_options = options;
                            shell_options.unprivileged = false;
                            return shell_options;
                        }());
                    EXPECT_EQ("", last.err);
                    EXPECT_EQ(0, last.status);
                    EXPECT_TRUE(same_bytes(database, without_dates(read_file(file.path))));
                    EXPECT_TRUE(backups_left(dir).empty());
                }
            }
            file.unlock();
            EXPECT_EQ(std::vector<std::string>{"file.pdb"}, list_directory(file.directory));
        }
    }
}

/// The bytes a run wrote to files under a directory, from the lines of strace -y.
std::uint64_t bytes_written_under(const std::string& trace, const std::string& directory)
{
    std::uint64_t bytes = 0;
    std::size_t at = 0;
    while (at < trace.size()) {
        std::size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        const std::size_t paren = line.find('(');
        const std::string call = paren == std::string::npos ? "" : line.substr(0, paren);
        if (call != "write" && call != "pwrite64" && call != "writev" && call != "pwritev" &&
            call != "copy_file_range")
            continue;
        // The descriptor written to comes first, its path in angle brackets; copy_file_range's second.
        std::size_t path = line.find('<', paren);
        if (call == "copy_file_range" && path != std::string::npos)
            path = line.find('<', line.find('>', path));
        const std::size_t result = line.rfind(" = ");
        if (path == std::string::npos || result == std::string::npos ||
            line.compare(path + 1, directory.size(), directory) != 0)
            continue;
        bytes += std::strtoull(line.c_str() + result + 3, nullptr, 10);
    }
    return bytes;
}

/// Puts something of another user's at a name: a file, a link, a directory or a FIFO.
void plant(const std::string& path, const std::string& kind, uid_t owner, const std::string& victim)
{
    if (kind == "file") {
        write_file(path, "planted");
        chmod(path.c_str(), 0666);
    } else if (kind == "link") {
        ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    } else if (kind == "directory") {
        ASSERT_EQ(0, mkdir(path.c_str(), 0777));
    } else if (kind == "fifo") {
        ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
    }
    ASSERT_EQ(0, lchown(path.c_str(), owner, owner));
}

// A backup goes to the first place that takes it whole: the user's own state
// directory when it is private and reached through no other user's link,
// then /var/tmp, $TMPDIR and /tmp. A name another user holds, a full disk or
// the file size limit passes a place over; where none takes it, the run
// changes nothing and says so. Each run is killed once the whole database is
// written, and the next run heals the file from where the backup went.
TEST(Survival, EveryPlaceTakenOrFailing)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a mount namespace and a rewrite in place";
    if (!strace_available())
        GTEST_SKIP() << "strace is not installed";
    struct Row {
        /// The place that takes the backup: 0 the state directory, 1 /var/tmp, 2 $TMPDIR, 3 /tmp; -1 none.
        int expected_place;
        const char* title;
        /// The state directory: own, own-taken (another user's file at the name), none (the home is
        /// not the user's, so it is never made), open (0770), other (another user's), other-link (reached
        /// through another user's link), root-link (through root's), under-other (the user's own, 0700,
        /// in a directory of another user's, who could move it).
        const char* state;
        /// What another user put at the backup's name in /var/tmp, $TMPDIR and /tmp: file, link, directory,
        /// fifo, or full for a full small disk there.
        const char* places[3];
        bool file_size_limit = false;
    };
    const Row rows[] = {
        {0, "the user's own state directory", "own", {"", "", ""}},
        {0, "the state directory through a link of root's", "root-link", {"", "", ""}},
        {0, "another user's files at the name in every shared place", "own", {"file", "file", "file"}},
        {1, "another user's file at the name in the state directory", "own-taken", {"", "", ""}},
        {1, "the state directory never made: the home is not the user's", "none", {"", "", ""}},
        {1, "the state directory open to its group", "open", {"", "", ""}},
        {1, "the state directory another user's", "other", {"", "", ""}},
        {1, "the state directory through another user's link", "other-link", {"", "", ""}},
        {1, "the state directory the user's own, below another user's directory", "under-other", {"", "", ""}},
        {2, "a file at the name in /var/tmp", "none", {"file", "", ""}},
        {2, "a FIFO at the name in /var/tmp", "none", {"fifo", "", ""}},
        {3, "a link in /var/tmp, a directory in $TMPDIR", "none", {"link", "directory", ""}},
        {3, "/var/tmp full, a FIFO in $TMPDIR", "none", {"full", "fifo", ""}},
        {-1, "a directory, a FIFO, a file", "none", {"directory", "fifo", "file"}},
        {-1, "a FIFO, a link, a directory", "none", {"fifo", "link", "directory"}},
        {-1, "a file, a directory, a link", "none", {"file", "directory", "link"}},
        {-1, "a link, a file, a FIFO", "none", {"link", "file", "fifo"}},
        {-1, "every shared place full", "none", {"full", "full", "full"}},
        {-1, "a file size limit below the backup's size", "own", {"", "", ""}, true},
    };
    const std::string old_bytes = varied_bytes(300001, 1);
    const std::string input = varied_bytes(1000, 2);
    const char* const shared[] = {"vartmp", "tmp", "systmp"};
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.title);
            ScratchDir dir;
            const uid_t user = unprivileged ? 65534 : 0;
            const uid_t other = unprivileged ? 1 : 65534;
            InPlaceFile file(dir, unprivileged, old_bytes);
            ASSERT_TRUE(file.ready);
            write_file(dir.path("in"), input);
            chmod(dir.path("in").c_str(), 0644);
            write_file(dir.path("victim"), "victim");
            for (const char* place : shared) {
                ASSERT_EQ(0, mkdir(dir.path(place).c_str(), 01777));
                chmod(dir.path(place).c_str(), 01777);
            }
            // The scratch directory is seen as /mnt by the run, whatever /tmp and /var/tmp hide; no
            // one else may write it, so that a state directory in it can be trusted.
            ASSERT_EQ(0, chmod(dir.root.c_str(), 0755));
            const std::string state = row.state;
            ASSERT_EQ(0, mkdir(dir.path("home").c_str(), 0755));
            ASSERT_EQ(0, chown(dir.path("home").c_str(), state == "none" ? other : user, 0));
            std::string state_home = "/mnt/home/state";
            std::string state_seen = dir.path("home/state/kestrel");
            if (state == "open" || state == "other" || state == "own-taken") {
                ASSERT_EQ(0, mkdir(dir.path("home/state").c_str(), 0700));
                ASSERT_EQ(0, mkdir(state_seen.c_str(), 0700));
                ASSERT_EQ(0, chown(state_seen.c_str(), state == "other" ? other : user, 0));
                ASSERT_EQ(0, chmod(state_seen.c_str(), state == "open" ? 0770 : 0700));
            } else if (state == "under-other") {
                ASSERT_EQ(0, mkdir(dir.path("home/others").c_str(), 0755));
                ASSERT_EQ(0, chown(dir.path("home/others").c_str(), other, 0));
                ASSERT_EQ(0, mkdir(dir.path("home/others/state").c_str(), 0700));
                ASSERT_EQ(0, mkdir(dir.path("home/others/state/kestrel").c_str(), 0700));
                ASSERT_EQ(0, chown(dir.path("home/others/state").c_str(), user, 0));
                ASSERT_EQ(0, chown(dir.path("home/others/state/kestrel").c_str(), user, 0));
                state_home = "/mnt/home/others/state";
                state_seen = dir.path("home/others/state/kestrel");
            } else if (state == "other-link" || state == "root-link") {
                ASSERT_EQ(0, mkdir(dir.path("home/real").c_str(), 0700));
                ASSERT_EQ(0, chown(dir.path("home/real").c_str(), user, 0));
                ASSERT_EQ(0, symlink("real", dir.path("home/link").c_str()));
                ASSERT_EQ(0, lchown(dir.path("home/link").c_str(), state == "other-link" ? other : 0, 0));
                state_home = "/mnt/home/link";
                state_seen = dir.path("home/real/kestrel");
            }
            const std::string name = backup_name_of(file.path, unprivileged);
            if (state == "own-taken")
                plant(state_seen + "/" + name, "file", other, "");
            std::string mounts = "mount --rbind . /mnt && cd /mnt";
            const char* const mount_points[] = {"/var/tmp", "/mnt/tmp", "/tmp"};
            for (int i = 0; i < 3; ++i) {
                const std::string kind = row.places[i];
                if (kind == "full") {
                    mounts += std::string(" && mount -t tmpfs -o size=64k,mode=1777 kestrel-test ") + mount_points[i];
                } else {
                    if (!kind.empty())
                        plant(dir.path(shared[i]) + "/" + name, kind, other, dir.path("victim"));
                    if (i != 1)
                        mounts += std::string(" && mount --bind /mnt/") + shared[i] + " " + mount_points[i];
                }
            }
            RunOptions options;
            options.environment.push_back({"HOME", "/mnt/home"});
            options.environment.push_back({"XDG_STATE_HOME", state_home});
            options.environment.push_back({"TMPDIR", "/mnt/tmp"});
            options.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
            // In 1 KiB blocks: room for the database, not for the backup of the old bytes.
            if (row.file_size_limit)
                mounts += " && ulimit -f 195";
            const auto run = [&](const std::string& inject) {
                return run_shell(dir.root,
                                 copy_binary_here + within_seconds("unshare --mount --propagation private sh -c '" +
                                                                   mounts + " && exec strace -y -o trace " + inject + " " +
                                                                   as_user(unprivileged, copied_binary) +
                                                                   " in disk/file.pdb'"),
                                 options);
            };
            const std::vector<std::string> planted_before = dir.entries();
            const RunResult first = run(kill_at(data_sync(), rewrite_sync()));
            // A name taken in /var/tmp costs less than a block of writes there.
            const std::string kind = row.places[0];
            if (!kind.empty() && kind != "full") {
                EXPECT_GT(4096u, bytes_written_under(read_file(dir.path("trace")), "/var/tmp/"));
            }
            const std::string places_seen[] = {state_seen, dir.path("vartmp"), dir.path("tmp"), dir.path("systmp")};
            const std::string database = binary_layout_of(input);
            if (row.expected_place < 0) {
                EXPECT_EQ("No backup of output file disk/file.pdb could be made in " + state_home +
                              "/kestrel, /var/tmp, /mnt/tmp or /tmp; the file is unchanged.\n",
                          first.err);
                EXPECT_EQ(2, first.status);
                EXPECT_TRUE(same_bytes(old_bytes, read_file(file.path)));
            } else {
                EXPECT_NE(0, first.status);
                EXPECT_TRUE(same_bytes(database, without_dates(read_file(file.path))));
                const std::string backup = places_seen[row.expected_place] + "/" + name;
                ASSERT_TRUE(file_exists(backup)) << "no backup where it was to go";
                EXPECT_EQ(user, status_of(backup).st_uid);
                EXPECT_TRUE(same_bytes(old_bytes, old_bytes_in_backup(backup)));
                // The mode is no part of the file's identity: a chmod since does not hide the backup.
                chmod(file.path.c_str(), 0646);
                const RunResult second = run("");
                EXPECT_EQ("", second.err);
                EXPECT_EQ(0, second.status);
                EXPECT_TRUE(same_bytes(database, without_dates(read_file(file.path))));
                EXPECT_FALSE(file_exists(backup));
            }
            // What the other user put there is as it was; no place holds a backup.
            for (int i = 0; i < 3; ++i) {
                const std::string kind = row.places[i];
                const std::string at = dir.path(shared[i]) + "/" + name;
                EXPECT_EQ(kind.empty() || kind == "full" ? std::vector<std::string>{}
                                                         : std::vector<std::string>{name},
                          list_directory(dir.path(shared[i])));
                if (kind == "file") {
                    EXPECT_EQ("planted", read_file(at));
                    EXPECT_EQ(other, status_of(at).st_uid);
                }
            }
            if (state == "own-taken") {
                EXPECT_EQ("planted", read_file(state_seen + "/" + name));
            } else if (file_exists(state_seen)) {
                EXPECT_TRUE(list_directory(state_seen).empty());
            }
            if (state == "open") {
                EXPECT_EQ(0770u, status_of(state_seen).st_mode & 07777);
            }
            EXPECT_EQ("victim", read_file(dir.path("victim")));
            unlink(dir.path("kestrel-copy").c_str());
            unlink(dir.path("trace").c_str());
            file.unlock();
            EXPECT_EQ(std::vector<std::string>{"file.pdb"}, list_directory(file.directory));
        }
    }
}

// A backup knows its file by birth time as well as device and inode: a dead
// run's backup of a file since deleted is never applied to a new file, nor
// named as the new file's, whatever name it stands under; the new file's own
// backup heals it with its own old bytes, and the stale one is left where it is.
TEST(Survival, StaleBackupsOfADeletedFileAreNeverApplied)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a mount namespace and a rewrite in place";
    if (!strace_available())
        GTEST_SKIP() << "strace is not installed";
    if (birth_of(".") == "none")
        GTEST_SKIP() << "this build or file system gives no birth time to tell the files apart";
    struct Row {
        const char* title;
        /// Where the deleted file's backup stands: its own name, or the new file's name with (true) or
        /// without (false) the birth time, its line naming the new file's device and inode.
        bool own_name;
        bool with_birth;
    };
    const Row rows[] = {
        {"under the deleted file's own name", true, false},
        {"under the new file's name, its line giving the new inode and the old birth", false, true},
        {"under the new file's name without a birth time, its line giving the new inode", false, false},
    };
    const std::string secret = varied_bytes(300001, 7);
    const std::string fresh = varied_bytes(200001, 8);
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", the stale backup " + row.title);
            ScratchDir dir;
            RunOptions options = with_private_tmpdir(dir, unprivileged);
            options.unprivileged = false;
            ASSERT_EQ(0, mkdir(dir.path("vartmp").c_str(), 01777));
            chmod(dir.path("vartmp").c_str(), 01777);
            options.var_tmp = dir.path("vartmp");
            InPlaceFile file(dir, unprivileged, secret);
            ASSERT_TRUE(file.ready);
            chmod(file.path.c_str(), unprivileged ? 0666 : 0600);
            // The secret's rewrite dies with its backup left; the secret goes.
            EXPECT_NE(0, traced_run(dir, unprivileged, file.relative, options, kill_at(data_sync(), rewrite_sync())).status);
            const std::string old_name = backup_name_of(file.path, unprivileged);
            const struct stat old_info = status_of(file.path);
            ASSERT_TRUE(file_exists(state_backups(dir) + "/" + old_name));
            file.unlock();
            ASSERT_EQ(0, unlink(file.path.c_str()));
            write_file(file.path, fresh);
            chmod(file.path.c_str(), unprivileged ? 0666 : 0644);
            if (file.locked)
                file.locked->lock();
            const struct stat info = status_of(file.path);
            std::string stale_name = old_name;
            std::string stale = read_file(state_backups(dir) + "/" + old_name);
            if (!row.own_name) {
                // As if the new file had the old one's inode: its line names the new file, with the old birth.
                const std::string old_identity =
                    "device " + std::to_string(old_info.st_dev) + " inode " + std::to_string(old_info.st_ino);
                const std::size_t at = stale.find(old_identity);
                ASSERT_NE(std::string::npos, at);
                // Of the same length, padded as the line's numbers may be, so that the
                // checksums and old bytes stay where the line says they are.
                std::string identity = "inode " + std::to_string(info.st_ino);
                identity = "device " + std::to_string(info.st_dev) + " " +
                           std::string(old_identity.size() - std::min(old_identity.size(), identity.size() + 8 +
                                                                          std::to_string(info.st_dev).size()),
                                       ' ') +
                           identity;
                if (identity.size() != old_identity.size())
                    GTEST_SKIP() << "the new file's numbers are longer than the old one's";
                stale.replace(at, old_identity.size(), identity);
                const std::string birth = birth_of(file.path);
                stale_name = backup_name_of(file.path, unprivileged);
                if (!row.with_birth)
                    stale_name.resize(stale_name.size() - birth.size() - 1);
                const std::string stale_path = state_backups(dir) + "/" + stale_name;
                ASSERT_EQ(0, rename((state_backups(dir) + "/" + old_name).c_str(), stale_path.c_str()));
                write_file(stale_path, stale);
            }
            const std::string stale_path = state_backups(dir) + "/" + stale_name;
            // The new file's own rewrite dies too; the next run heals it with its own old bytes.
            EXPECT_NE(0, traced_run(dir, unprivileged, file.relative, options, kill_at(data_sync(), rewrite_sync())).status);
            const RunResult again =
                run_shell(dir.root, within_seconds(as_user(unprivileged) + " " + file.relative), options);
            EXPECT_EQ("", again.err);
            EXPECT_EQ(0, again.status);
            EXPECT_TRUE(same_bytes(binary_layout_of(fresh), without_dates(read_file(file.path))));
            EXPECT_TRUE(stale == read_file(stale_path)) << "the stale backup was changed";
            EXPECT_EQ(std::vector<std::string>{stale_name}, backups_left(dir));
            EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
            file.unlock();
        }
    }
}

/// Whether another process holds a lock on the file of the kind the build takes.
bool lock_held(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = false;
    if (binary_is_portable()) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    } else {
        held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    }
    close(fd);
    return held;
}

// A run that waits for the lock says so once after about a second, and
// heals what the holder left when it died; a signal that ends a run ends one
// that waits at once, with the file as it was.
/// Whether the process sits in a blocking flock(fd, LOCK_EX), as a run waiting on another's lock does.
bool blocked_in_flock(pid_t pid)
{
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    const std::string prefix = std::to_string(SYS_flock) + " ";
    if (call.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::size_t second = call.find(' ', prefix.size());
    return second != std::string::npos && call.compare(second + 1, 4, "0x2 ") == 0;
}

TEST(Survival, WaitingRunsHealFirstAndCanBeStopped)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a rewrite in place (a tmpfs mount, or the unprivileged user)";
    if (!strace_available())
        GTEST_SKIP() << "strace is not installed";
    struct Row {
        const char* title;
        /// The lock is another user's shared flock with a dead run's backup present, and the waiting run
        /// gets this signal; 0 for a run that holds the lock and is killed mid-rewrite.
        int signal_number;
        /// The holder is uid 65534 and root's run waits: the unfinished rewrite is left to its owner.
        bool root_waits = false;
    };
    const Row rows[] = {
        {"the holder killed mid-rewrite", 0},
        {"the holder uid 65534 killed mid-rewrite while root's run waits", 0, true},
        {"a reader's flock, SIGTERM", SIGTERM},
        {"a reader's flock, SIGINT", SIGINT},
        {"a reader's flock, SIGHUP", SIGHUP},
        {"a reader's flock, SIGQUIT", SIGQUIT},
    };
    const std::string old_bytes = varied_bytes(300001, 3);
    const std::string database = binary_layout_of(old_bytes);
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            if (row.root_waits && !unprivileged)
                continue;
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.title);
            if (row.signal_number != 0 && binary_is_portable()) {
                std::printf("skipped \"%s\": the portable build's record locks do not meet flock's\n", row.title);
                continue;
            }
            ScratchDir dir;
            RunOptions options = with_private_tmpdir(dir, unprivileged);
            options.unprivileged = false;
            InPlaceFile file(dir, unprivileged, old_bytes);
            ASSERT_TRUE(file.ready);
            const std::string waiting = "Waiting for another process that holds output file " + file.relative + ".\n";
            std::unique_ptr<Holder> reader;
            std::future<RunResult> holder;
            std::string before;
            if (row.signal_number == 0) {
                std::vector<std::string> calls;
                ASSERT_EQ(0, traced_run(dir, unprivileged, file.relative, options, "", &calls).status);
                const std::vector<int> writes = rewrite_writes_of(calls);
                ASSERT_FALSE(writes.empty());
                write_file(file.path, old_bytes);
                // The holder waits before its backup is whole, long enough for the other to wait a second.
                holder = std::async(std::launch::async, [&] {
                    return traced_run(dir, unprivileged, file.relative, options,
                                      "-e inject=fsync:delay_enter=1500000:when=1 " +
                                          kill_at("pwrite64", writes[writes.size() / 2]));
                });
                // The other run starts once the file is marked, as one that comes upon a rewrite
                // under way does; before that a run by rename has nothing to wait for.
                const auto marked = [&] {
                    return lock_held(file.path) &&
                           getxattr(file.path.c_str(), "user.kestrel.rewrite", nullptr, 0) > 0;
                };
                const auto deadline = Clock::now() + std::chrono::seconds(10);
                while (!marked() && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ASSERT_TRUE(marked()) << "the first run never took the lock and marked the file";
            } else {
                EXPECT_NE(0, traced_run(dir, unprivileged, file.relative, options, kill_at(data_sync(), rewrite_sync())).status);
                ASSERT_EQ(1u, backups_left(dir).size());
                before = read_file(file.path);
                // The lock stays with the descriptor, in the holder's own process to the end.
                reader = std::make_unique<Holder>(
                    dir, "exec setpriv --reuid=" + std::to_string(unprivileged ? 1 : 65534) +
                             " --regid=1 --clear-groups sh -c 'exec 9<" + file.relative +
                             " && flock -s 9 && echo > holder && exec sleep 30'");
                ASSERT_TRUE(reader->ready);
            }
            unlink(dir.path("pid").c_str());
            // Run in the shell's own process, where no signal is ignored as for a background job.
            const std::string script =
                "ulimit -c 0; echo $$ > pid; exec " + as_user(unprivileged && !row.root_waits) + " " + file.relative;
            auto second = std::async(std::launch::async, [&] { return run_shell(dir.root, script, options); });
            if (row.signal_number != 0) {
                // A loaded machine can take longer than any fixed pause to reach the wait, so the
                // signal goes only once the run blocks in flock for good, which it does after saying so.
                const auto deadline = Clock::now() + std::chrono::seconds(20);
                pid_t pid = 0;
                while (Clock::now() < deadline) {
                    pid = static_cast<pid_t>(std::atoi(read_file(dir.path("pid")).c_str()));
                    if (pid > 0 && blocked_in_flock(pid))
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ASSERT_GT(pid, 0);
                ASSERT_TRUE(blocked_in_flock(pid)) << "the second run never came to wait on the lock";
                kill(pid, row.signal_number);
                ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(3)))
                    << "the waiting run outlived the signal";
                const RunResult stopped = second.get();
                EXPECT_EQ(waiting, stopped.err);
                EXPECT_EQ(128 + row.signal_number, stopped.status);
                EXPECT_TRUE(before == read_file(file.path)) << "the file changed";
                EXPECT_EQ(1u, backups_left(dir).size());
                reader.reset();
                const RunResult again =
                    run_shell(dir.root, within_seconds(as_user(unprivileged) + " " + file.relative), options);
                EXPECT_EQ("", again.err);
                EXPECT_EQ(0, again.status);
            } else {
                ASSERT_EQ(std::future_status::ready, holder.wait_for(std::chrono::seconds(30)));
                EXPECT_NE(0, holder.get().status);
                ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(30)));
                const RunResult waited = second.get();
                if (row.root_waits) {
                    EXPECT_EQ(waiting + "Output file " + file.relative +
                                  " has an unfinished rewrite by uid 65534, whose own run of kestrel on it heals it; "
                                  "the file is unchanged.\n",
                              waited.err);
                    EXPECT_EQ(2, waited.status);
                    EXPECT_EQ(1u, backups_left(dir).size());
                    const RunResult own =
                        run_shell(dir.root, within_seconds(as_user(true) + " " + file.relative), options);
                    EXPECT_EQ("", own.err);
                    EXPECT_EQ(0, own.status);
                } else {
                    EXPECT_EQ(waiting, waited.err);
                    EXPECT_EQ(0, waited.status);
                }
            }
            // Healed to the old bytes, then converted once.
            EXPECT_TRUE(same_bytes(database, without_dates(read_file(file.path))));
            EXPECT_TRUE(backups_left(dir).empty());
            file.unlock();
            EXPECT_EQ(std::vector<std::string>{"file.pdb"}, list_directory(file.directory));
        }
    }
}

// A run that fails in place gives back the space it reserved as well as the
// old bytes: the file's allocated blocks are no more than before.
TEST(Survival, FailedRewriteGivesBackItsSpace)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for tmpfs mounts and a rewrite in place";
    struct Row {
        const char* title;
        /// The size of the tmpfs that holds the file.
        const char* disk;
        /// With no room for a backup in /var/tmp, $TMPDIR or /tmp.
        bool no_room_for_backup;
        std::size_t input_size;
        std::string expected_err;
    };
    const Row rows[] = {
        {"no room for the database", "1200k", false, 4 << 20, "Error writing output file disk/file.pdb.\n"},
        {"no room for the backup anywhere", "64m", true, 3 << 20,
         "No backup of output file disk/file.pdb could be made in STATE, /var/tmp, tmp or /tmp; the file is "
         "unchanged.\n"},
    };
    const std::string old_bytes(1 << 20, 'o');
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.title);
            ScratchDir dir;
            PrivateTmpfs tmp(dir.path("tmp"), "size=4m,mode=0777");
            ASSERT_TRUE(tmp.mounted);
            const std::string disk = dir.path("disk");
            PrivateTmpfs small(disk, std::string("size=") + row.disk + ",nr_inodes=3,mode=0777");
            ASSERT_TRUE(small.mounted);
            ASSERT_TRUE(leave_no_inode(disk));
            write_file(dir.path("in"), std::string(row.input_size, 'i'));
            chmod(dir.path("in").c_str(), 0644);
            write_file(disk + "/file.pdb", old_bytes);
            chmod((disk + "/file.pdb").c_str(), 0666);
            const blkcnt_t blocks_before = status_of(disk + "/file.pdb").st_blocks;
            RunOptions options;
            // Relative, so that it is still found once /tmp is covered.
            options.environment.push_back({"TMPDIR", "tmp"});
            give_home(dir, unprivileged, options, false);
            std::string mounts = "mount -t tmpfs -o size=64k,mode=1777 kestrel-test /var/tmp";
            if (row.no_room_for_backup)
                mounts += " && mount -t tmpfs -o size=64k,mode=1777 kestrel-test /tmp";
            const RunResult result =
                run_shell(dir.root,
                          copy_binary_here + within_seconds("unshare --mount --propagation private sh -c '" + mounts +
                                                            " && exec " + as_user(unprivileged, copied_binary) +
                                                            " in disk/file.pdb'"),
                          options);
            unlink(dir.path("kestrel-copy").c_str());
            std::string expected_err = row.expected_err;
            const std::size_t at = expected_err.find("STATE");
            if (at != std::string::npos)
                expected_err.replace(at, 5, dir.path("nohome/state/kestrel"));
            EXPECT_EQ(expected_err, result.err);
            EXPECT_EQ(2, result.status);
            EXPECT_TRUE(same_bytes(old_bytes, read_file(disk + "/file.pdb")));
            EXPECT_LE(status_of(disk + "/file.pdb").st_blocks, blocks_before) << "the reserved space was kept";
            EXPECT_EQ(std::vector<std::string>{"file.pdb"}, list_directory(disk));
            EXPECT_TRUE(list_directory(dir.path("tmp")).empty());
        }
    }
}

// A backup is taken only from the run's own user and only for the file it
// names: whatever else holds its name is passed over, and a file that changed
// since the run died is left as it is, its backup named.
TEST(Survival, BackupsAreOnlyEverTheRunsOwn)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a mount namespace and a rewrite in place";
    struct Row {
        const char* title;
        /// What holds the backup's name in /var/tmp before the run: file, link or directory.
        const char* planted;
        /// The file was changed after a run rewriting it died.
        bool changed_after_death;
    };
    const Row rows[] = {
        {"another user's file at the backup's name", "file", false},
        {"a link at the backup's name", "link", false},
        {"a directory at the backup's name", "directory", false},
        {"the run's own backup, the file changed since", "", true},
        {"the run's own backup, half made when its run died", "half", false},
    };
    const std::string old_bytes = numbered_lines_crlf(6000, 2000);
    const std::string input = "new input";
    for (const bool unprivileged : both_users()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", " + row.title);
            ScratchDir dir;
            const std::string vartmp = dir.path("vartmp");
            ASSERT_EQ(0, mkdir(vartmp.c_str(), 01777));
            chmod(vartmp.c_str(), 01777);
            // With no state directory of the user's, /var/tmp is the first place.
            RunOptions options = with_private_tmpdir(dir, unprivileged, false);
            options.unprivileged = false;
            InPlaceFile file(dir, unprivileged, old_bytes);
            ASSERT_TRUE(file.ready);
            write_file(dir.path("in"), input);
            chmod(dir.path("in").c_str(), 0644);
            write_file(dir.path("victim"), "victim");
            const struct stat target = status_of(file.path);
            const std::string name = backup_name_of(file.path, unprivileged);
            const std::string planted = vartmp + "/" + name;
            const uid_t planter = unprivileged ? 1 : 65534;
            const std::string forged = "kestrel backup: device " + std::to_string(target.st_dev) + " inode " +
                                       std::to_string(target.st_ino) + " owner " + std::to_string(target.st_uid) +
                                       " birth " + birth_of(file.path) + ": 6 old bytes at offset 4096, under a database of 0 bytes\n";
            if (std::string(row.planted) == "file") {
                std::string bytes = forged;
                bytes.resize(4096, '\0');
                write_file(planted, bytes + "forged");
                ASSERT_EQ(0, chmod(planted.c_str(), 0600));
                ASSERT_EQ(0, lchown(planted.c_str(), planter, planter));
            } else if (std::string(row.planted) == "half") {
                write_file(planted, forged.substr(0, forged.size() / 2));
                ASSERT_EQ(0, chmod(planted.c_str(), 0600));
                ASSERT_EQ(0, lchown(planted.c_str(), unprivileged ? 65534 : 0, unprivileged ? 65534 : 0));
            } else if (std::string(row.planted) == "link") {
                ASSERT_EQ(0, symlink(dir.path("victim").c_str(), planted.c_str()));
                ASSERT_EQ(0, lchown(planted.c_str(), planter, planter));
            } else if (std::string(row.planted) == "directory") {
                ASSERT_EQ(0, mkdir(planted.c_str(), 0777));
                ASSERT_EQ(0, lchown(planted.c_str(), planter, planter));
            }
            std::string kept;
            if (row.changed_after_death) {
                const std::string script =
                    in_private_var_tmp(unprivileged, file.relative) + " & echo $! > pid; wait $!";
                // A run that finished before the signal left nothing to find: the file is put back and killed again.
                for (int attempt = 0; attempt < 5 && list_directory(vartmp).empty(); ++attempt) {
                    write_file(file.path, old_bytes);
                    signal_mid_rewrite(dir, script, options, file.path, SIGKILL);
                }
                const std::vector<std::string> left = list_directory(vartmp);
                ASSERT_EQ(std::vector<std::string>{name}, left) << "no backup left to find";
                kept = read_file(planted);
                write_file(file.path, "changed since");
            }
            const std::vector<std::string> before = list_directory(vartmp);
            const RunResult result = run_shell(
                dir.root, within_seconds(in_private_var_tmp(unprivileged, "in " + file.relative)), options);
            const std::string expected_err =
                row.changed_after_death ? "Output file " + file.relative +
                                              " has changed since a run that was rewriting it died; its old bytes "
                                              "are kept in /var/tmp/" + name + ".\n"
                                        : "";
            EXPECT_EQ(expected_err, result.err);
            EXPECT_EQ(0, result.status);
            EXPECT_TRUE(same_bytes(binary_layout_of(input), without_dates(read_file(file.path))));
            // A half-made backup is of no use and goes; anything else stays as it was.
            EXPECT_EQ(std::string(row.planted) == "half" ? std::vector<std::string>{} : before,
                      list_directory(vartmp));
            if (std::string(row.planted) == "file") {
                EXPECT_EQ(planter, status_of(planted).st_uid);
            }
            if (row.changed_after_death) {
                EXPECT_TRUE(kept == read_file(planted)) << "the backup was changed";
            }
            EXPECT_EQ("victim", read_file(dir.path("victim")));
            file.unlock();
            EXPECT_EQ(std::vector<std::string>{"file.pdb"}, list_directory(file.directory));
        }
    }
}

// Replacing a file links the finished temporary under a name and renames it
// over the old one; between the two calls every signal that can be blocked
// waits, so that only SIGKILL or a crash can leave the name behind.
TEST(Survival, NoSignalComesBetweenTheLinkAndTheRename)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    for (const bool unprivileged : both_users()) {
        SCOPED_TRACE(user_title(unprivileged));
        ScratchDir dir;
        write_file(dir.path("in"), "x");
        chmod(dir.path("in").c_str(), 0644);
        write_file(dir.path("out.pdb"), "old");
        chmod(dir.path("out.pdb").c_str(), 0666);
        RunOptions options;
        // LeakSanitizer cannot work under a tracer.
        options.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
        const RunResult result = run_shell(
            dir.root,
            "strace -o trace -e trace=rt_sigprocmask,link,linkat,rename,renameat,renameat2 " + as_user(unprivileged) +
                " in out.pdb",
            options);
        ASSERT_EQ(0, result.status) << result.err;
        const std::string trace = read_file(dir.path("trace"));
        const std::size_t link = trace.find("link");
        const std::size_t rename = trace.find("rename", link == std::string::npos ? 0 : link);
        ASSERT_NE(std::string::npos, rename) << trace;
        const std::size_t first = link == std::string::npos ? rename : link;
        const std::size_t blocked = trace.rfind("rt_sigprocmask(SIG_BLOCK, ~[", first);
        ASSERT_NE(std::string::npos, blocked) << "no full mask before the temporary gets a name:\n" << trace;
        EXPECT_EQ(std::string::npos, trace.find("rt_sigprocmask(SIG_SETMASK", blocked))
            << "signals let through before the rename:\n" << trace;
        EXPECT_EQ((std::vector<std::string>{"in", "out.pdb", "trace"}), dir.entries());
    }
}

// A run that comes while another rewrites the file in place finds that run's
// backup, but the lock tells it the run is alive: it waits its turn and puts
// nothing back.
TEST(Survival, ALiveRunsBackupIsLeftAlone)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a mount namespace and a rewrite in place";
    const std::string original = numbered_lines_crlf(16000, 2000);
    for (const bool unprivileged : both_users()) {
        SCOPED_TRACE(user_title(unprivileged));
        ScratchDir dir;
        const std::string vartmp = dir.path("vartmp");
        ASSERT_EQ(0, mkdir(vartmp.c_str(), 01777));
        chmod(vartmp.c_str(), 01777);
        RunOptions options = with_private_tmpdir(dir, unprivileged);
        options.unprivileged = false;
        InPlaceFile file(dir, unprivileged, original);
        ASSERT_TRUE(file.ready);
        const std::string command = within_seconds(in_private_var_tmp(unprivileged, file.relative));
        auto first = std::async(std::launch::async, [&] { return run_shell(dir.root, command, options); });
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (backups_left(dir).empty() && Clock::now() < deadline &&
               first.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        }
        const bool seen = !backups_left(dir).empty();
        auto second = std::async(std::launch::async, [&] { return run_shell(dir.root, command, options); });
        ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(30)));
        ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(30)));
        const RunResult one = first.get();
        const RunResult two = second.get();
        EXPECT_EQ("", one.err);
        EXPECT_EQ(0, one.status);
        EXPECT_EQ("", two.err);
        EXPECT_EQ(0, two.status);
        std::printf("%s: the second run %s\n", user_title(unprivileged),
                    seen ? "started while the first one's backup was there" : "started after the first ended");
        EXPECT_TRUE(same_bytes(original, unwrapped(unwrapped(read_file(file.path)))));
        EXPECT_TRUE(backups_left(dir).empty());
        EXPECT_TRUE(list_directory(vartmp).empty());
    }
}

// A run that died after the whole database was in place but before its
// backup was removed left what it meant to: the next run still puts the old
// bytes back first, since a run that ends by a signal leaves the old file.
TEST(Survival, ADeadRunsWholeDatabaseIsPutBackToo)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a mount namespace and a rewrite in place";
    const std::string old_bytes = numbered_lines_crlf(3000, 2000);
    // Fixed dates, so that the test can write the very database the dead run was writing.
    const std::uint32_t palm_date = 1000000000u + 2082844800u;
    std::string database = binary_layout_of(old_bytes);
    for (const int at : {36, 40}) {
        for (int i = 0; i < 4; ++i)
            database[static_cast<std::size_t>(at + i)] = static_cast<char>(palm_date >> (24 - 8 * i));
    }
    for (const bool unprivileged : both_users()) {
        SCOPED_TRACE(user_title(unprivileged));
        ScratchDir dir;
        const std::string vartmp = dir.path("vartmp");
        ASSERT_EQ(0, mkdir(vartmp.c_str(), 01777));
        chmod(vartmp.c_str(), 01777);
        RunOptions options = with_private_tmpdir(dir, unprivileged);
        options.unprivileged = false;
        options.environment.push_back({"SOURCE_DATE_EPOCH", "1000000000"});
        InPlaceFile file(dir, unprivileged, old_bytes);
        ASSERT_TRUE(file.ready);
        const std::string script = in_private_var_tmp(unprivileged, file.relative) + " & echo $! > pid; wait $!";
        for (int attempt = 0; attempt < 5 && backups_left(dir).empty(); ++attempt) {
            write_file(file.path, old_bytes);
            signal_mid_rewrite(dir, script, options, file.path, SIGKILL);
        }
        ASSERT_EQ(1u, backups_left(dir).size()) << "no backup left to find";
        write_file(file.path, database);
        const RunResult again =
            run_shell(dir.root, within_seconds(in_private_var_tmp(unprivileged, file.relative)), options);
        EXPECT_EQ("", again.err);
        EXPECT_EQ(0, again.status);
        EXPECT_TRUE(same_bytes(database, read_file(file.path))) << "the database was wrapped again";
        EXPECT_TRUE(backups_left(dir).empty());
        EXPECT_TRUE(list_directory(vartmp).empty());
    }
}

/// The mark on a file that a rewrite of it left; empty when it carries none.
std::string mark_of(const std::string& path)
{
    char value[8192];
    const ssize_t got = getxattr(path.c_str(), "user.kestrel.rewrite", value, sizeof value);
    return got > 0 ? std::string(value, static_cast<std::size_t>(got)) : "";
}

/// A home of a user's own in the trusted part of the scratch directory, as HOME and XDG_STATE_HOME.
void give_own_home(const ScratchDir& dir, const std::string& name, bool unprivileged, RunOptions& options)
{
    const std::string home = dir.trusted() + "/" + name;
    mkdir(home.c_str(), 0700);
    if (unprivileged)
        (void)!chown(home.c_str(), 65534, 65534);
    options.environment.push_back({"HOME", home});
    options.environment.push_back({"XDG_STATE_HOME", home + "/state"});
}

// A rewrite in place marks the file before its first byte changes, naming its
// backup, and clears the mark once the backup is gone. Whoever's run finds a
// mark after a death: the writer's own run heals it; another user's, root
// included, changes nothing and names the writer; a copy carrying the mark is
// refused; a mark whose backup is gone is cleared. A step of the heal that
// fails ends the run with the file and the backup as they are, and the next
// run heals them.
TEST(Survival, UnfinishedRewritesAreSeenByEveryRun)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a rewrite in place (a tmpfs mount) and the unprivileged user";
    if (!strace_available())
        GTEST_SKIP() << "strace is not installed";
    struct Row {
        const char* title;
        /// The first run, killed: as uid 65534, or as root.
        bool first_unprivileged;
        /// Where it dies: mid (half-way through the rewrite) or unmark (its backup gone, the mark not yet).
        const char* death;
        /// Done before the next run: cp-a (the next run is on a copy), changed (the file written over).
        const char* between;
        /// The next run replaces the file by rename.
        bool by_rename;
        bool second_unprivileged;
        /// A shell prefix of the next run, and a strace injection for it (STATE for the backup's directory).
        const char* prefix;
        const char* inject;
        int expected_status;
        /// With FILE, BACKUP and ERROR for the file, the dead run's backup and the system's reason.
        const char* expected_err;
    };
    const char* const others =
        "Output file FILE has an unfinished rewrite by uid 65534, whose own run of kestrel on it heals it; the file "
        "is unchanged.\n";
    const Row rows[] = {
        {"the writer's own run heals, in place", true, "mid", "", false, true, "", "", 0, ""},
        {"root's run by rename after uid 65534's death", true, "mid", "", true, false, "", "", 2, others},
        {"root's run in place after uid 65534's death", true, "mid", "", false, false, "", "", 2, others},
        {"a stale mark, its backup gone, cleared by the writer", true, "unmark", "", false, true, "", "", 0, ""},
        {"a stale mark, its backup gone, cleared by root", true, "unmark", "", true, false, "", "", 0, ""},
        {"a copy made by cp -a", false, "mid", "cp-a", true, false, "", "", 2,
         "Output file FILE is a copy of a file whose rewrite did not finish, and is left as it is; if it holds what "
         "it should, clear the mark with: setfattr -x user.kestrel.rewrite 'FILE'\n"},
        {"the file changed since, replaced by rename without the mark", false, "mid", "changed", true, false, "", "",
         0, "Output file FILE has changed since a run that was rewriting it died; its old bytes are kept in BACKUP.\n"},
        {"the lock failing with ENOLCK, by rename", false, "mid", "", true, false, "", "-e inject=flock:error=ENOLCK",
         2, "Cannot lock output file FILE to put back its old bytes from BACKUP: No locks available; both are left "
            "as they are.\n"},
        {"the lock failing with ENOLCK, in place", true, "mid", "", false, true, "", "-e inject=flock:error=ENOLCK",
         2, "Cannot lock output file FILE to put back its old bytes from BACKUP: No locks available; both are left "
            "as they are.\n"},
        {"EIO putting the old bytes back, by rename", true, "mid", "", true, true, "",
         "-e inject=pwrite64:error=EIO:when=1", 2,
         "Cannot put the old bytes of output file FILE back from BACKUP: Input/output error; both are left as they "
         "are.\n"},
        {"EIO putting the old bytes back, in place", false, "mid", "", false, false, "",
         "-e inject=pwrite64:error=EIO:when=1", 2,
         "Cannot put the old bytes of output file FILE back from BACKUP: Input/output error; both are left as they "
         "are.\n"},
        {"a file size limit below the old length, by rename", false, "mid", "", true, false, "ulimit -f 200 && ", "",
         2, "Cannot put the old bytes of output file FILE back from BACKUP: File too large; both are left as they "
            "are.\n"},
        {"a file size limit below the old length, in place", true, "mid", "", false, true, "ulimit -f 200 && ", "", 2,
         "Cannot put the old bytes of output file FILE back from BACKUP: File too large; both are left as they "
         "are.\n"},
        {"too many open files to open the backup, by rename", true, "mid", "", true, true, "",
         "-P STATE -e trace=openat -e inject=openat:error=EMFILE", 2,
         "Cannot open BACKUP, the backup of output file FILE from a run that died rewriting it: Too many open files; "
         "both are left as they are.\n"},
        {"too many open files to open the backup, in place", false, "mid", "", false, false, "",
         "-P STATE -e trace=openat -e inject=openat:error=EMFILE", 2,
         "Cannot open BACKUP, the backup of output file FILE from a run that died rewriting it: Too many open files; "
         "both are left as they are.\n"},
    };
    const std::string old_bytes = varied_bytes(300001, 5);
    const std::string database = binary_layout_of(old_bytes);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        ASSERT_EQ(0, mkdir(dir.path("vartmp").c_str(), 01777));
        chmod(dir.path("vartmp").c_str(), 01777);
        RunOptions first = with_private_tmpdir(dir, row.first_unprivileged);
        first.unprivileged = false;
        first.var_tmp = dir.path("vartmp");
        RunOptions second = first;
        if (row.second_unprivileged != row.first_unprivileged) {
            second.environment.clear();
            second.environment.push_back({"TMPDIR", dir.path("tmp")});
            give_own_home(dir, "second-home", row.second_unprivileged, second);
        }
        // LeakSanitizer cannot work under a tracer.
        second.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
        // No inode for a temporary: both users' runs rewrite in place.
        InPlaceFile file(dir, false, old_bytes);
        ASSERT_TRUE(file.ready);
        const std::string& args = file.relative;
        std::vector<std::string> calls;
        ASSERT_EQ(0, traced_run(dir, row.first_unprivileged, args, first, "", &calls).status);
        EXPECT_EQ("", mark_of(file.path)) << "the mark outlived a rewrite that finished";
        const std::vector<int> writes = rewrite_writes_of(calls);
        ASSERT_GE(writes.size(), 2u);
        write_file(file.path, old_bytes);
        const std::string name = backup_name_of(file.path, row.first_unprivileged);
        const std::string backup = dir.trusted() + "/home/state/kestrel/" + name;
        const bool mid = std::string(row.death) == "mid";
        EXPECT_NE(0, traced_run(dir, row.first_unprivileged, args, first,
                                mid ? kill_at("pwrite64", writes[writes.size() / 2]) : kill_at("fremovexattr", 1))
                         .status);
        const std::string mark = mark_of(file.path);
        EXPECT_EQ(0u, mark.find("kestrel rewrite: owner " + std::string(row.first_unprivileged ? "65534" : "0") + " "))
            << mark;
        EXPECT_EQ(backup, mark.substr(mark.rfind(' ') + 1)) << "the mark names no backup: " << mark;
        EXPECT_EQ(mid, file_exists(backup));
        if (mid) {
            EXPECT_FALSE(same_bytes(old_bytes, read_file(file.path))) << "killed before the rewrite began";
        }
        std::string target = args;
        const std::string between = row.between;
        if (between == "cp-a") {
            ASSERT_EQ(0, std::system(("cp -a '" + file.path + "' '" + dir.path("copy.pdb") + "'").c_str()));
            target = "copy.pdb";
        } else if (between == "changed") {
            write_file(file.path, "changed since");
        }
        if (row.by_rename) {
            ASSERT_TRUE(file.allow_replace());
        }
        const std::string after = read_file(dir.path(target));
        std::string inject = row.inject;
        // The injection of an error opening the backup's directory, and nothing else.
        if (inject.find("STATE") != std::string::npos)
            inject.replace(inject.find("STATE"), 5, backup.substr(0, backup.rfind('/')));
        const std::string command = std::string(row.prefix) + (inject.empty() ? "" : "strace -o trace " + inject + " ") +
                                    as_user(row.second_unprivileged) + " " + target;
        const RunResult next = run_shell(dir.root, within_seconds("sh -c '" + command + "'"), second);
        std::string expected_err = row.expected_err;
        for (const auto& [word, value] : {std::pair<std::string, std::string>{"FILE", target}, {"BACKUP", backup}}) {
            for (std::size_t at = expected_err.find(word); at != std::string::npos; at = expected_err.find(word))
                expected_err.replace(at, word.size(), value);
        }
        EXPECT_EQ(expected_err, next.err);
        EXPECT_EQ(row.expected_status, next.status);
        unlink(dir.path("trace").c_str());
        if (mid && row.expected_status == 0 && between.empty()) {
            EXPECT_TRUE(same_bytes(database, without_dates(read_file(file.path)))) << "not healed first";
        }
        if (row.expected_status != 0) {
            EXPECT_TRUE(after == read_file(dir.path(target))) << "the file changed";
            EXPECT_EQ(mid, file_exists(backup)) << "the backup went";
            EXPECT_NE("", mark_of(dir.path(target))) << "the mark went";
        } else {
            EXPECT_EQ("", mark_of(dir.path(target)));
        }
        if (between == "cp-a") {
            ASSERT_EQ(0, std::system(("setfattr -x user.kestrel.rewrite '" + dir.path(target) + "'").c_str()));
            EXPECT_EQ(0, run_shell(dir.root, within_seconds(as_user(false) + " " + target), second).status);
        }
        if (between != "changed") {
            // The writer's own run heals the file, then converts it once.
            const RunResult own = run_shell(dir.root, within_seconds(as_user(row.first_unprivileged) + " " + args), first);
            EXPECT_EQ("", own.err);
            EXPECT_EQ(0, own.status);
            if (mid && row.expected_status != 0) {
                EXPECT_TRUE(same_bytes(database, without_dates(read_file(file.path))));
            }
            EXPECT_FALSE(file_exists(backup));
            EXPECT_EQ("", mark_of(file.path));
        }
        EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
        file.unlock();
    }
}

// Where the file system keeps no extended attribute, a rewrite in place
// could not be seen by another user's run after a death: it is refused
// before a byte changes, and no backup is left.
TEST(Survival, NoRewriteInPlaceWithoutAMark)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a ramfs mount and the unprivileged user";
    if (std::system("unshare --mount --propagation private sh -c 'mount -t ramfs kestrel-test /mnt' 2>/dev/null") != 0)
        GTEST_SKIP() << "no ramfs here to stand for a file system that keeps no extended attribute";
    ScratchDir dir;
    const std::string old_bytes = varied_bytes(100001, 9);
    write_file(dir.path("old"), old_bytes);
    write_file(dir.path("in"), "new input");
    chmod(dir.path("in").c_str(), 0644);
    ASSERT_EQ(0, mkdir(dir.path("disk").c_str(), 0777));
    ASSERT_EQ(0, mkdir(dir.path("vartmp").c_str(), 01777));
    chmod(dir.path("vartmp").c_str(), 01777);
    RunOptions options = with_private_tmpdir(dir, true);
    options.unprivileged = false;
    // The directory the user may not write, so that the file is rewritten in place.
    const std::string script =
        "unshare --mount --propagation private sh -c 'mount -t ramfs -o mode=0777 kestrel-test disk && "
        "mount --bind vartmp /var/tmp && cp old disk/file.pdb && chown 65534 disk/file.pdb && "
        "chmod 0666 disk/file.pdb && chmod 0555 disk && " +
        as_user(true) + " in disk/file.pdb; echo status $?; cmp -s old disk/file.pdb && echo unchanged'";
    const RunResult result = run_shell(dir.root, within_seconds(script), options);
    EXPECT_EQ("Output file disk/file.pdb is on a file system that keeps no extended attributes, so a rewrite of it "
              "in place could not be marked as unfinished; the file is unchanged. In a directory you may write to "
              "it is replaced by rename instead.\n",
              result.err);
    EXPECT_EQ("status 2\nunchanged\n", result.out);
    EXPECT_TRUE(backups_left(dir).empty());
    EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
    EXPECT_TRUE(list_directory(dir.path("tmp")).empty());
}

// A test build stands for a file system that keeps neither a birth time nor
// a generation: a backup found there is never applied by itself, since a
// file made later on a reused inode looks the same. The run changes nothing
// and prints the commands that restore the old bytes or drop them; a run
// ended by a signal still puts its own old bytes back.
TEST(Survival, WithoutIdentityABackupIsLeftToTheUser)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a rewrite in place (a tmpfs mount) and the unprivileged user";
    if (!strace_available())
        GTEST_SKIP() << "strace is not installed";
    const std::string binary = KESTREL_NO_IDENTITY_BINARY;
    const std::string old_bytes = varied_bytes(300001, 11);
    for (const bool unprivileged : both_users()) {
        for (const char* signal_name : {"KILL", "INT"}) {
            SCOPED_TRACE(std::string(user_title(unprivileged)) + ", SIG" + signal_name + " mid-rewrite");
            ScratchDir dir;
            ASSERT_EQ(0, mkdir(dir.path("vartmp").c_str(), 01777));
            chmod(dir.path("vartmp").c_str(), 01777);
            RunOptions options = with_private_tmpdir(dir, unprivileged);
            options.unprivileged = false;
            options.var_tmp = dir.path("vartmp");
            options.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
            InPlaceFile file(dir, false, old_bytes);
            ASSERT_TRUE(file.ready);
            const auto traced = [&](const std::string& inject) {
                return run_shell(dir.root,
                                 within_seconds("strace -o trace -e trace=pwrite64,fsync,fdatasync " + inject + " " +
                                                as_user(unprivileged, binary) + " " + file.relative),
                                 options);
            };
            ASSERT_EQ(0, traced("").status);
            const std::vector<int> writes = rewrite_writes_of(traced_calls(read_file(dir.path("trace"))));
            ASSERT_GE(writes.size(), 2u);
            write_file(file.path, old_bytes);
            const std::string name = backup_name_of(file.path, unprivileged);
            const std::string birth = birth_of(file.path);
            const std::string backup = dir.trusted() + "/home/state/kestrel/" +
                                       (birth == "none" ? name : name.substr(0, name.size() - birth.size() - 1));
            const RunResult died = traced(kill_at("pwrite64", writes[writes.size() / 2], signal_name));
            unlink(dir.path("trace").c_str());
            if (std::string(signal_name) == "INT") {
                EXPECT_EQ(128 + SIGINT, died.status);
                EXPECT_TRUE(same_bytes(old_bytes, read_file(file.path))) << "its own old bytes were not put back";
                EXPECT_TRUE(backups_left(dir).empty());
                continue;
            }
            const std::string mix = read_file(file.path);
            ASSERT_TRUE(file_exists(backup));
            const RunResult next =
                run_shell(dir.root, within_seconds(as_user(unprivileged, binary) + " " + file.relative), options);
            const std::string clear = " && setfattr -x user.kestrel.rewrite '" + file.relative + "'";
            const std::string restore = "dd if='" + backup + "' of='" + file.relative + "' bs=4096 skip=" +
                                        std::to_string(offset_of_old_bytes(backup) / 4096) + " && rm '" + backup + "'" +
                                        clear;
            EXPECT_EQ("Output file " + file.relative + " has a backup " + backup +
                          " from a run that died rewriting it, but its file system cannot tell it from a later file; "
                          "both are left as they are. To put the old bytes back: " +
                          restore + ". To drop them: rm '" + backup + "'" + clear + "\n",
                      next.err);
            EXPECT_EQ(2, next.status);
            EXPECT_TRUE(mix == read_file(file.path)) << "the file changed";
            EXPECT_TRUE(file_exists(backup));
            // The command it printed puts the old bytes back.
            EXPECT_EQ(0, run_shell(dir.root, restore + " 2>/dev/null", options).status);
            EXPECT_TRUE(same_bytes(old_bytes, read_file(file.path)));
            EXPECT_TRUE(backups_left(dir).empty());
            EXPECT_EQ("", mark_of(file.path));
            file.unlock();
        }
    }
}

}  // namespace

}  // namespace kestrel
