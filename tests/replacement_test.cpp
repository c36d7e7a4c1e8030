// Replacing an output as an adversary would try it: racing links, shared directories, signals, full
// disks, attributes, descriptor paths and names that can never be made.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

using Clock = std::chrono::steady_clock;

/// A scratch directory of its own for the temporary files kestrel makes
/// elsewhere, and one that stands for /var/tmp, where a rewrite in place keeps
/// its backup.
RunOptions with_private_tmpdir(const ScratchDir& dir, RunOptions options = RunOptions{})
{
    // mkdir cuts its mode by the umask, so the chmod after it sets the exact bits. Runs under
    // another user must be able to make files here too.
    mkdir(dir.path("tmp").c_str(), 0777);
    chmod(dir.path("tmp").c_str(), 0777);
    options.environment.push_back({"TMPDIR", dir.path("tmp")});
    // The sticky bit gives this directory the mode a shared temporary directory has: anyone may
    // add a file, but not remove another user's.
    mkdir(dir.path("vartmp").c_str(), 01777);
    chmod(dir.path("vartmp").c_str(), 01777);
    // Unlike tmp, this path travels in a field of its own and not in the environment. options is a
    // copy, so callers can go on to set unprivileged or a limit on what they get back without
    // touching what they passed in.
    options.var_tmp = dir.path("vartmp");
    return options;
}

// An unprivileged user flips a name of their own between their own file and a
// link to root's file while root converts to that name. Whatever root's run
// then does, root's file keeps its owner and mode, and holds its old bytes or
// one complete database.
TEST(Replacement, RacingLinkNeverHandsOverAnotherFile)
{
    // Root is needed to give home to user 65534 and for the forked child to change its ids to that
    // user.
    if (!running_as_root())
        GTEST_SKIP() << "needs root and the unprivileged user 65534";
    ScratchDir dir;
    const std::string home = dir.path("home");
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    // The flipping user owns home and so can rename freely inside it, while the victim lies one
    // level up, outside that user's directory.
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
    const std::string victim = dir.path("victim");
    const std::string old_bytes = "root's own bytes";
    write_file(victim, old_bytes);
    // With 0600 the flipping user can neither read nor write the victim. The loop below expects
    // exactly this mode after each run.
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    write_file(dir.path("in"), "payload");

    // The child never returns into the test: it leaves through _exit when its setup fails, or
    // loops until the parent kills it.
    const pid_t flipper = fork();
    if (flipper == 0) {
        // The order matters: groups and gid have to change while the process is still root,
        // because after setuid it may no longer do so. _exit skips the destructors and exit
        // handlers the child inherited, so it cannot remove the parent's scratch directory.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
            chdir(home.c_str()) != 0)
            _exit(1);
        for (;;) {
            // Each turn builds the new entry under a temporary name and renames it over out.pdb.
            // rename swaps a name in one step, so after the first turn out.pdb exists at each
            // moment, either as a plain file or as a link.
            const int fd = open("file.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0666);
            (void)!write(fd, "mine", 4);
            close(fd);
            rename("file.tmp", "out.pdb");
            (void)!symlink("../victim", "link.tmp");
            // rename moves the link itself and does not follow it. Its text ../victim is resolved
            // from home, so it leads to the victim in the scratch directory.
            rename("link.tmp", "out.pdb");
        }
    }
    int runs = 0;
    int victim_replaced = 0;
    // The race is bounded by time and not by a number of runs, so a slower build makes fewer
    // attempts in the same three seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
        // The exit status is left unread: a refusal and a success are both acceptable here, and
        // only the victim's state is judged.
        run_kestrel(dir.root, {"in", "home/out.pdb"});
        runs++;
        const struct stat info = status_of(victim);
        ASSERT_TRUE(S_ISREG(info.st_mode)) << "after run " << runs;
        ASSERT_EQ(0u, info.st_uid) << "after run " << runs;
        ASSERT_EQ(0u, info.st_gid) << "after run " << runs;
        ASSERT_EQ(0600u, info.st_mode & 07777) << "after run " << runs;
        const std::string bytes = read_file(victim);
        // Changed bytes are accepted only if they form the whole database of "payload", compared
        // without its dates since those differ from run to run. The old bytes are then put back,
        // so the next run is judged from the same starting point.
        if (bytes != old_bytes) {
            ASSERT_EQ(binary_layout_of("payload"), without_dates(bytes)) << "after run " << runs;
            victim_replaced++;
            write_file(victim, old_bytes);
        }
    }
    // The child has to be dead and reaped before the directory is listed and removed, or it would
    // still be making names inside home.
    kill(flipper, SIGKILL);
    wait_for(flipper);
    std::printf("%d runs against the flipping link; root's file was replaced whole %d times\n", runs,
                victim_replaced);
    // The list holds top-level names only: what the flipper left inside home does not show, but a
    // temporary left beside the victim would.
    EXPECT_EQ((std::vector<std::string>{"home", "in", "victim"}), dir.entries());
}

// In a sticky, world-writable directory Linux follows a link only if the link's owner is the user
// following it or also owns the directory. Here the directory is root's, so user 65534 may follow
// links owned by 65534 or by 0, but not one owned by 1, and root may not follow one owned by
// 65534.
TEST(Replacement, LinksInSharedDirectoriesFollowTheKernelsRule)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to own links as other users";
    struct Row {
        const char* title;
        bool unprivileged;
        uid_t link_owner;
        bool target_exists;
        // The expected outcome: true means the database lands in the target through the link,
        // false means the run is refused and nothing changes.
        bool followed;
    };
    const Row rows[] = {
        {"another user's link to an existing file", false, 65534, true, false},
        {"another user's link to a missing file", false, 65534, false, false},
        {"the runner's own link", false, 0, true, true},
        {"unprivileged, its own link", true, 65534, true, true},
        {"unprivileged, a link of the directory's owner", true, 0, true, true},
        {"unprivileged, a third user's link", true, 1, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        const std::string shared = dir.path("t");
        ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
        // The rule applies only with both the sticky and the world-write bit set, and the umask
        // may have taken the latter from mkdir's mode.
        ASSERT_EQ(0, chmod(shared.c_str(), 01777));
        write_file(dir.path("in"), "x");
        const std::string target = dir.path("target");
        if (row.target_exists) {
            write_file(target, "old");
            // The target belongs to root, so an unprivileged run can write it only with 0666; for
            // root 0600 is enough. The same mode is expected again after the run, which shows that
            // a replacement carries it over.
            ASSERT_EQ(0, chmod(target.c_str(), row.unprivileged ? 0666 : 0600));
        }
        // The link's text is resolved from t, so ../target is the file beside in. In the row
        // without a target the link dangles.
        ASSERT_EQ(0, symlink("../target", (shared + "/link").c_str()));
        // lchown changes the owner of the link itself; chown would follow it and change the
        // target, or fail where the target is missing.
        ASSERT_EQ(0, lchown((shared + "/link").c_str(), row.link_owner, row.link_owner));
        // Taken after all setup. In the row without a target the list is in and t, so finding it
        // unchanged also proves that no target was created through the link.
        const std::vector<std::string> before = dir.entries();
        RunOptions options;
        options.unprivileged = row.unprivileged;
        const RunResult result = run_kestrel(dir.root, {"in", "t/link"}, options);
        if (row.followed) {
            EXPECT_EQ("", result.err);
            EXPECT_EQ(0, result.status);
            EXPECT_TRUE(same_bytes(binary_layout_of("x"), without_dates(read_file(target))));
            EXPECT_EQ(row.unprivileged ? 0666u : 0600u, status_of(target).st_mode & 07777);
        } else {
            EXPECT_EQ("Cannot create output file t/link.\n", result.err);
            EXPECT_EQ(2, result.status);
            EXPECT_EQ(before, dir.entries());
            if (row.target_exists) {
                EXPECT_EQ("old", read_file(target));
                EXPECT_EQ(row.unprivileged ? 0666u : 0600u, status_of(target).st_mode & 07777);
            }
        }
        // Holds for followed and refused links alike: the name is still there, and no temporary
        // was left beside it.
        EXPECT_EQ(std::vector<std::string>{"link"}, list_directory(shared));
    }
}

// A pipe as the input holds the run at a moment of the test's choosing: before
// any byte came, or halfway through.
TEST(Replacement, SignalsMidRunLeaveEverythingAsItWas)
{
    // One mebibyte, far more than a pipe buffers, which is what makes the write below a sign of
    // progress.
    const std::string half(1 << 20, 'h');
    struct Row {
        bool text_mode;
        bool existing;
        bool halfway;
    };
    int cases = 0;
    // SIGKILL cannot be caught: only a temporary without a name leaves nothing then.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
        if (signal_number == SIGKILL && binary_is_portable()) {
            std::printf("SIGKILL skipped: the portable build's temporary has a name until the end\n");
            continue;
        }
        // Five chosen combinations of the eight possible. The fields are text_mode, existing and
        // halfway, in that order.
        for (const Row row : {Row{false, false, false}, Row{false, true, true}, Row{true, false, true},
                              Row{true, true, false}, Row{false, false, true}}) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + (row.text_mode ? ", text" : ", binary") +
                         (row.existing ? ", existing output" : ", new output") +
                         (row.halfway ? ", halfway" : ", before any input"));
            ScratchDir dir;
            const RunOptions options = with_private_tmpdir(dir);
            if (row.existing)
                write_file(dir.path("out.pdb"), "old database");
            // Listed after tmp and vartmp were made, so both are part of the expected state.
            const std::vector<std::string> before = dir.entries();
            int feed[2];
            // O_CLOEXEC keeps the raw pipe ends from leaking into the converter. If it inherited
            // the writing end, it would itself keep its input from ever ending.
            ASSERT_EQ(0, pipe2(feed, O_CLOEXEC));
            std::vector<std::string> args = {"/dev/stdin", "out.pdb"};
            if (row.text_mode)
                args.insert(args.begin(), "-a");
            const pid_t child = start_kestrel(dir.root, args, options, feed[0]);
            // The run now holds the reading end alone, so if it dies early the write below cannot
            // hang on a full pipe that nobody drains.
            close(feed[0]);
            if (row.halfway) {
                // A pipe usually holds 64 KiB, so this write returns only after the run has read
                // about 960 KiB of the 1024. The writing end stays open, so the run then waits for
                // more and cannot finish.
                ASSERT_EQ(static_cast<ssize_t>(half.size()), write(feed[1], half.data(), half.size()));
            }
            // Gives the run time to start and to block on its input, above all in the rows where
            // nothing was written.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(child, signal_number);
            // Death by a signal is expected in the shell's form, 128 plus its number: 130 for
            // SIGINT, 137 for SIGKILL.
            EXPECT_EQ(128 + signal_number, wait_for(child));
            // Closed only once the run is gone. Closing it earlier would end the input and let the
            // conversion complete.
            close(feed[1]);
            EXPECT_EQ(before, dir.entries());
            if (row.existing) {
                EXPECT_EQ("old database", read_file(dir.path("out.pdb")));
            }
            EXPECT_TRUE(list_directory(dir.path("tmp")).empty());
            EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
            cases++;
        }
    }
    // Five signals times five rows make 25; without SIGKILL four signals are left, which makes 20.
    // The count catches a loop that quietly covered less.
    EXPECT_EQ(binary_is_portable() ? 20 : 25, cases);
}

// A large input named as its own output, and a rewrite in place of a file in a
// locked directory, signalled at several moments: killed, the old bytes are
// all there; finished, the database is whole.
TEST(Replacement, SignalsAtAnyMomentOfALargeRun)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    // Large enough to take a while; a sanitized build takes a while with less.
    const std::string text = numbered_lines_crlf(32000, binary_is_sanitized() ? 250 : 2000);
    // The binary input is the same text with one byte turned to zero, so both kinds of run work on
    // the same number of bytes.
    std::string binary = text;
    binary[5] = '\0';
    struct Row {
        const char* title;
        bool text_mode;
        bool in_place;
    };
    const Row rows[] = {
        {"binary input as its own output", false, false},
        {"text input as its own output", true, false},
        {"binary rewrite in place", false, true},
        {"text rewrite in place", true, true},
    };
    for (const Row& row : rows) {
        // The in-place rows run the converter as another user, which takes root. The other two
        // rows still run without it.
        if (row.in_place && !running_as_root())
            continue;
        int killed = 0;
        int finished = 0;
        for (const int delay_ms : {0, 5, 15, 30, 60, 100, 160}) {
            SCOPED_TRACE(std::string(row.title) + ", signal after " + std::to_string(delay_ms) + " ms");
            ScratchDir dir;
            RunOptions options = with_private_tmpdir(dir);
            const std::string& input = row.text_mode ? text : binary;
            std::string target = "in.pdb";
            std::unique_ptr<LockedDirectory> locked;
            // A locked directory together with an unprivileged run leaves no way to put a new file
            // beside the old one, which forces the rewrite in place.
            if (row.in_place) {
                locked = std::make_unique<LockedDirectory>(dir, "locked");
                target = "locked/in.pdb";
                options.unprivileged = true;
            }
            write_file(dir.path(target), input);
            // The unprivileged run may not own the file, so it needs the write bit for others to
            // rewrite it.
            chmod(dir.path(target).c_str(), 0666);
            // The lock comes after the input is written, since the file has to be created in that
            // directory first.
            if (locked)
                locked->lock();
            // A single name and no second one: the same file is both input and output.
            std::vector<std::string> args = {target};
            if (row.text_mode)
                args.insert(args.begin(), "-a");
            const pid_t child = start_kestrel(dir.root, args, options);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            kill(child, SIGTERM);
            const int status = wait_for(child);
            const std::string after = read_file(dir.path(target));
            // Status 143, which is 128 plus 15, sorts the run as killed and demands the old bytes
            // in full. Any other status must be 0 and come with the complete database, so a partly
            // written file fails in both branches.
            if (status == 128 + SIGTERM) {
                killed++;
                EXPECT_TRUE(same_bytes(input, after)) << "the old bytes were not kept";
            } else {
                finished++;
                EXPECT_EQ(0, status);
                EXPECT_TRUE(same_bytes(row.text_mode ? layout_of(text_database(crlf_lines(text))) : binary_layout_of(binary),
                                       without_dates(after)));
            }
            if (locked) {
                // The directory is opened again before it is listed; in.pdb must be its one name,
                // whether the run was killed or finished.
                locked->unlock();
                EXPECT_EQ(std::vector<std::string>{"in.pdb"}, list_directory(locked->path));
            }
            EXPECT_TRUE(list_directory(dir.path("tmp")).empty());
            // The backup of an in-place rewrite must be gone after both outcomes: after a
            // completed run, and after a killed one whose old bytes were put back.
            EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
        }
        std::printf("%s: %d runs killed, %d finished\n", row.title, killed, finished);
        // At least one signal must have hit a running conversion, or the row would have shown
        // nothing about interruption. Finished runs are not demanded, since on a slow machine all
        // seven delays may strike midway.
        EXPECT_GT(killed, 0) << row.title;
    }
}

// Each row takes away one resource, such as space, inodes or the right to make names. The run must
// either still succeed, or end with status 2 and leave the old file byte for byte.
TEST(Replacement, FailuresInPlaceKeepTheOldBytes)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for private tmpfs mounts and the unprivileged user";
    struct Row {
        const char* title;
        /// Options of a private tmpfs for the output's directory; empty for none.
        std::string tmpfs;
        // When set, the directory is locked and the run is unprivileged as well; the two go
        // together below.
        bool locked;
        // Handed on to the run's options; -1 stands for no limit.
        long file_size_limit;
        std::size_t input_size;
        std::string expected_err;
        int expected_status;
    };
    const std::string write_error = "Error writing output file disk/out.pdb.\n";
    // The sizes decide the outcome: 200000 bytes of input exceed the limit of 100000, and 400000
    // exceed the 262144 of a 256k tmpfs but fit in 4m. With nr_inodes=2 the tmpfs root and out.pdb
    // use up both inodes, so no temporary can be made there.
    const Row rows[] = {
        {"file-size limit", "", true, 100000, 200000, write_error, 2},
        {"full filesystem", "size=256k", true, -1, 400000, write_error, 2},
        {"no inode for a temporary", "size=4m,nr_inodes=3", false, -1, 400000, "", 0},
        // A tmpfs keeps extended attributes in the room its inodes have.
        {"no inode for a temporary, nor room for the mark", "size=4m,nr_inodes=2", false, -1, 400000,
         "Cannot mark output file disk/out.pdb as being rewritten in place: No space left on device; the file is "
         "unchanged.\n",
         2},
        {"no inode and no room", "size=256k,nr_inodes=2", false, -1, 400000, write_error, 2},
        {"locked directory", "", true, -1, 400000, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        RunOptions options = with_private_tmpdir(dir);
        LockedDirectory locked(dir, "disk");
        const std::string disk = locked.path;
        // Declared after the directory it is mounted on, so it is destroyed first.
        std::unique_ptr<PrivateTmpfs> tmpfs;
        if (!row.tmpfs.empty()) {
            // mode=0777 opens the root of the new tmpfs to all users, as a mount hides the mode of
            // the directory beneath it.
            tmpfs = std::make_unique<PrivateTmpfs>(disk, row.tmpfs + ",mode=0777");
            ASSERT_TRUE(tmpfs->mounted);
            if (row.tmpfs.find("nr_inodes=3") != std::string::npos) {
                ASSERT_TRUE(leave_no_inode(disk));
            }
        }
        std::string input(row.input_size, 'i');
        input[7] = '\n';
        write_file(dir.path("in"), input);
        // Old and new contents are filled with different letters, so a file that was overwritten
        // in part cannot pass for either of them.
        std::string old_bytes(100000, 'o');
        old_bytes[99] = '\0';
        // Written after the mount, so that it lies on the tmpfs, and before the lock.
        write_file(disk + "/out.pdb", old_bytes);
        chmod((disk + "/out.pdb").c_str(), 0666);
        if (row.locked) {
            locked.lock();
            options.unprivileged = true;
        }
        // The limit is for the run alone; the test has already written its own larger input
        // without it.
        options.file_size_limit = row.file_size_limit;
        const RunResult result = run_kestrel(dir.root, {"in", "disk/out.pdb"}, options);
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(row.expected_status, result.status);
        locked.unlock();
        const std::string after = read_file(disk + "/out.pdb");
        // Success here also means growth: the old file has 100000 bytes, and the database of a
        // 400000-byte input has to replace all of them.
        if (row.expected_status == 0) {
            EXPECT_TRUE(same_bytes(binary_layout_of(input), without_dates(after)));
        } else {
            EXPECT_TRUE(same_bytes(old_bytes, after)) << "the old bytes were not kept";
        }
        EXPECT_EQ(std::vector<std::string>{"out.pdb"}, list_directory(disk));
        EXPECT_TRUE(list_directory(dir.path("tmp")).empty());
        EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
    }
}

// Two runs rewrite one file at the same time. Both must succeed, and the result must be the
// database of one of them, never a mixture.
TEST(Replacement, RunsInPlaceTakeTurns)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for the unprivileged user";
    ScratchDir dir;
    RunOptions options = with_private_tmpdir(dir);
    options.unprivileged = true;
    // The inputs differ in size, 30 and 50 MiB, as well as in content. A long database's tail left
    // behind a shorter one would therefore show, as would interleaved writes.
    const std::string first(30 << 20, '1');
    const std::string second(50 << 20, '2');
    write_file(dir.path("first"), first);
    write_file(dir.path("second"), second);
    LockedDirectory locked(dir, "locked");
    locked.put("out.pdb", "old");
    locked.lock();
    // From the second round on the old file is a database from the round before, so there is far
    // more to save and overwrite than the first three bytes.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t one = start_kestrel(dir.root, {"first", "locked/out.pdb"}, options);
        const pid_t two = start_kestrel(dir.root, {"second", "locked/out.pdb"}, options);
        EXPECT_EQ(0, wait_for(one));
        EXPECT_EQ(0, wait_for(two));
        const std::string after = without_dates(read_file(dir.path("locked/out.pdb")));
        // Compared inside EXPECT_TRUE, so a failure prints only the size and not tens of megabytes
        // of content.
        EXPECT_TRUE(after == binary_layout_of(first) || after == binary_layout_of(second))
            << "neither database: " << after.size() << " bytes";
    }
    EXPECT_TRUE(list_directory(dir.path("tmp")).empty());
    EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
}

// The run overwrites the very file it reads. The expected database is built from the copy in
// memory, so any line overwritten before it was read would show as a difference.
TEST(Replacement, InputAsItsOwnTextOutputInPlace)
{
    if (binary_is_portable())
        GTEST_SKIP() << portable_rewrites_nothing_in_place;
    if (!running_as_root())
        GTEST_SKIP() << "needs root for the unprivileged user";
    ScratchDir dir;
    RunOptions options = with_private_tmpdir(dir);
    options.unprivileged = true;
    const std::string text = numbered_lines_crlf(20000, 30);
    LockedDirectory locked(dir, "locked");
    locked.put("notes.pdb", text);
    locked.lock();
    const RunResult result = run_kestrel(dir.root, {"-a", "locked/notes.pdb"}, options);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_TRUE(same_bytes(layout_of(text_database(crlf_lines(text))),
                           without_dates(read_file(dir.path("locked/notes.pdb")))));
    EXPECT_TRUE(list_directory(dir.path("vartmp")).empty());
}

/// Every extended attribute of a file, ACLs included, by name.
std::map<std::string, std::string> attributes_of(const std::string& path)
{
    std::map<std::string, std::string> found;
    char names[65536];
    // 64 KiB is the largest list of names, and also the largest value, that Linux returns, so
    // neither buffer can be too small.
    const ssize_t listed = llistxattr(path.c_str(), names, sizeof names);
    // The names come packed one after another, each ended by a zero byte. For user.a and user.b
    // the list has 14 bytes, and at goes 0, 7, 14 and stops. On failure listed is -1, the loop
    // does not run, and the map stays empty.
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[65536];
        const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
        // An attribute that cannot be read is left out. The value is built with its size because
        // it may hold zero bytes, as the binary form of an ACL does.
        if (size >= 0)
            found[names + at] = std::string(value, static_cast<std::size_t>(size));
    }
    return found;
}

bool attributes_supported(const std::string& dir)
{
    const std::string probe = dir + "/probe";
    write_file(probe, "");
    // Support is tried out by setting one ACL and one attribute on a real file. A missing setfacl
    // makes the shell command fail and so counts as no support.
    const bool supported = std::system(("setfacl -m u:nobody:r '" + probe + "' 2>/dev/null").c_str()) == 0 &&
                           setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    // Removed whatever the result, so the probe does not turn up in a later listing of the
    // directory.
    unlink(probe.c_str());
    return supported;
}

TEST(Replacement, AttributesOfTheOldFileAreKept)
{
    if (binary_is_portable())
        GTEST_SKIP() << "the portable build leaves extended attributes and ACLs out";
    ScratchDir dir;
    if (!attributes_supported(dir.root))
        GTEST_SKIP() << "setfacl missing or no ACLs and user attributes on " << dir.root;
    write_file(dir.path("in"), "x");
    struct Row {
        const char* title;
        std::string setup;
    };
    // The scripts run in the scratch directory on an out.pdb of mode 0644 made anew for each row.
    const Row rows[] = {
        {"an ACL with a named user and a mask", "setfacl -m u:nobody:rw,g::r,m::rw out.pdb"},
        {"a user attribute", "setfattr -n user.origin -v handheld out.pdb"},
        {"both, with a narrow mode", "chmod 0640 out.pdb && setfacl -m u:nobody:r out.pdb && "
                                     "setfattr -n user.a -v 1 out.pdb && setfattr -n user.b -v 2 out.pdb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        write_file(dir.path("out.pdb"), "old");
        chmod(dir.path("out.pdb").c_str(), 0644);
        ASSERT_EQ(0, run_shell(dir.root, row.setup).status);
        const auto before = attributes_of(dir.path("out.pdb"));
        // Read after the setup, as an ACL shows its mask in the group bits: the first row turns
        // 0644 into 0664, and that is the mode the replacement must have.
        const mode_t mode = status_of(dir.path("out.pdb")).st_mode;
        const RunResult result = run_kestrel(dir.root, {"in", "out.pdb"});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(before, attributes_of(dir.path("out.pdb")));
        EXPECT_EQ(mode, status_of(dir.path("out.pdb")).st_mode);
        EXPECT_TRUE(same_bytes(binary_layout_of("x"), without_dates(read_file(dir.path("out.pdb")))));
        // Without this the next row would write into the same file and inherit this row's
        // attributes.
        unlink(dir.path("out.pdb").c_str());
    }
}

// A new file gets what > would give it: the umask and the directory's default ACL.
TEST(Replacement, NewFileUnderADefaultAclAsTheShellMakesIt)
{
    ScratchDir dir;
    if (!attributes_supported(dir.root))
        GTEST_SKIP() << "setfacl missing or no ACLs on " << dir.root;
    ASSERT_EQ(0, mkdir(dir.path("shared").c_str(), 0755));
    // Where a directory has a default ACL, new files take their permissions from it and the umask
    // is not applied, so a program that computes the mode from the umask itself would differ from
    // the shell.
    ASSERT_EQ(0, run_shell(dir.root, "setfacl -d -m u:nobody:rwx,g::rx,m::rwx shared").status);
    write_file(dir.path("in"), "x");
    for (const mode_t mask : {022, 077}) {
        // The number is printed in decimal: 022 appears as 18 and 077 as 63.
        SCOPED_TRACE("umask " + std::to_string(mask));
        RunOptions options;
        options.umask = mask;
        const RunResult result =
            run_shell(dir.root, "\"$KESTREL\" in shared/new.pdb && : > shared/shell.pdb", options);
        EXPECT_EQ(0, result.status) << result.err;
        // Both files were made by one shell under one umask, and && makes status 0 cover both. The
        // shell's file serves as the expected value, so no ACL is spelled out here.
        EXPECT_EQ(attributes_of(dir.path("shared/shell.pdb")), attributes_of(dir.path("shared/new.pdb")));
        EXPECT_EQ(status_of(dir.path("shared/shell.pdb")).st_mode,
                  status_of(dir.path("shared/new.pdb")).st_mode);
        // Both names go, so that the next umask again meets the creation of a new file and not a
        // replacement.
        unlink(dir.path("shared/new.pdb").c_str());
        unlink(dir.path("shared/shell.pdb").c_str());
    }
}

// The old database is let go only once the new one is on the disk; a new file
// has nothing old to lose and is not synced.
TEST(Replacement, DataReachesTheDiskBeforeTheRename)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    ScratchDir dir;
    write_file(dir.path("in"), "x");
    // LeakSanitizer cannot work under a tracer.
    RunOptions options;
    options.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    const std::string trace =
        "strace -f -o trace -e trace=fsync,fdatasync,rename,renameat,renameat2,linkat \"$KESTREL\" in out.pdb";
    // The same command runs twice: the first time out.pdb is missing and gets created, the second
    // time it exists and gets replaced. strace writes its trace file anew each time, so it is read
    // after each run.
    RunResult result = run_shell(dir.root, trace, options);
    ASSERT_EQ(0, result.status) << result.err;
    const std::string created = read_file(dir.path("trace"));
    // The text sync( is part of both fsync( and fdatasync(, so one search rules out either call.
    EXPECT_EQ(std::string::npos, created.find("sync(")) << created;
    result = run_shell(dir.root, trace, options);
    ASSERT_EQ(0, result.status) << result.err;
    const std::string replaced = read_file(dir.path("trace"));
    // The portable build has only fsync.
    const std::size_t sync = replaced.find(binary_is_portable() ? "fsync(" : "fdatasync(");
    // Also finds renameat and renameat2, which begin with the same word.
    const std::size_t rename = replaced.find("rename");
    ASSERT_NE(std::string::npos, sync) << replaced;
    ASSERT_NE(std::string::npos, rename) << replaced;
    // The trace lists calls in the order they were made, so a smaller position in the text means
    // an earlier call.
    EXPECT_LT(sync, rename) << replaced;
    EXPECT_NE(std::string::npos, replaced.find("= 0", sync));
}

// Such a path names a descriptor that is already open. The database must go through it at its
// current position, keeping what the shell wrote before and after, instead of putting a new file
// under some name.
TEST(Replacement, DescriptorPathsAreWrittenThrough)
{
    struct Row {
        const char* title;
        std::string script;
        /// The file that gets the database, and what must come before and after it there.
        std::string receiver;
        // In the row with echo a this is empty, because that line goes to standard output while
        // the log is opened on descriptor 3.
        std::string before;
        std::string after;
        std::string expected_err;
        int expected_status;
    };
    // In the row that appends to the input itself, the expected file is the old input followed by
    // the database of that input alone, so the run must not take its own output for more input.
    const Row rows[] = {
        {"appended to", "echo log > log && \"$KESTREL\" in /dev/stdout >> log", "log", "log\n", "", "", 0},
        {"a brace group keeps its order", "{ echo h; \"$KESTREL\" in /dev/stdout; echo t; } > log", "log",
         "h\n", "t\n", "", 0},
        {"/dev/fd/3", "\"$KESTREL\" in /dev/fd/3 3> log", "log", "", "", "", 0},
        {"/proc/self/fd/3 after a line", "{ echo a; \"$KESTREL\" in /proc/self/fd/3; } 3> log", "log", "",
         "", "", 0},
        {"standard error", "\"$KESTREL\" in /dev/stderr 2> log", "log", "", "", "", 0},
        {"standard output closed", "\"$KESTREL\" in /dev/stdout >&-", "", "", "", "", 0},
        {"the input's own descriptor", "\"$KESTREL\" in /dev/stdout >> in", "in", "input bytes", "", "", 0},
        {"a descriptor open only for reading", "\"$KESTREL\" in /dev/fd/3 3< in", "", "", "",
         "Cannot create output file /dev/fd/3.\n", 2},
        {"a closed descriptor", "\"$KESTREL\" in /dev/fd/9 9>&-", "", "", "",
         "Cannot create output file /dev/fd/9.\n", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("in"), "input bytes");
        const RunResult result = run_shell(dir.root, row.script);
        EXPECT_EQ(row.expected_status, result.status);
        // The message is compared only in rows without a receiver; where standard error is itself
        // the log, there is no separate message to look at.
        if (row.receiver.empty()) {
            EXPECT_EQ(row.expected_err, result.err);
        } else {
            const std::string got = read_file(dir.path(row.receiver));
            const std::string database = binary_layout_of("input bytes");
            // The length is settled first and ends the test if wrong, so the offsets below stay
            // inside the string. For the brace group it is 2 bytes, the database, and 2 bytes
            // more.
            ASSERT_EQ(row.before.size() + database.size() + row.after.size(), got.size()) << got;
            EXPECT_EQ(row.before, got.substr(0, row.before.size()));
            EXPECT_TRUE(same_bytes(database, without_dates(got.substr(row.before.size(), database.size()))));
            EXPECT_EQ(row.after, got.substr(row.before.size() + database.size()));
        }
        // The input must survive unchanged unless it is the receiver, where the appended database
        // was checked above.
        if (row.receiver != "in") {
            EXPECT_EQ("input bytes", read_file(dir.path("in")));
        }
        // The log exists because the shell's redirection made it; a third name would be a leftover
        // of the run.
        const std::vector<std::string> expected_names = row.receiver.empty() || row.receiver == "in"
                                                            ? std::vector<std::string>{"in"}
                                                            : std::vector<std::string>{"in", "log"};
        EXPECT_EQ(expected_names, dir.entries());
    }
}

/// True when chattr can set flag on a file in dir.
bool file_flags_supported(const std::string& dir)
{
    const std::string probe = dir + "/flag-probe";
    write_file(probe, "");
    // Setting the flag takes both a filesystem that knows it and the privilege to use it; if
    // either is missing, the answer is false.
    const bool supported = std::system(("chattr +a '" + probe + "' 2>/dev/null").c_str()) == 0;
    (void)!std::system(("chattr -a '" + probe + "' 2>/dev/null").c_str());
    // Works only because the flag was cleared first: an append-only file cannot be unlinked.
    unlink(probe.c_str());
    return supported;
}

// Names that can never be created are found before converting and reported as such.
TEST(Replacement, NamesThatCannotBeMadeSayCannotCreate)
{
    // One byte more than the 255 that Linux allows for a name.
    const std::string long_name(256, 'n');
    // A link may hold this text, since its contents are bounded by the path limit and not by the
    // name limit. Only the name it leads to cannot be made.
    const std::string longer_name(300, 'n');
    struct Row {
        const char* title;
        std::string output;
        /// Shell commands run in the scratch directory first.
        std::string setup;
        // Undoes what would block the removal of the scratch directory: a mount, or an append-only
        // flag. Empty where the setup leaves nothing of the kind.
        std::string teardown;
        bool needs_root;
        bool needs_flags;
    };
    // The last three rows rest on kernel rules: a name with a mount on it cannot be renamed over,
    // an append-only file can be neither truncated nor replaced, and an append-only directory
    // takes new names but does not let existing ones go.
    const Row rows[] = {
        {"empty name", "", "", "", false, false},
        {"a name past NAME_MAX", long_name, "", "", false, false},
        {"a link to a name past NAME_MAX", "link", "ln -s " + longer_name + " link", "", false, false},
        {"a name under a missing directory", "nodir/out.pdb", "", "", false, false},
        {"a directory", "sub", "mkdir sub", "", false, false},
        {"a path through a file", "in/out.pdb", "", "", false, false},
        {"a bind-mounted file", "mounted.pdb",
         "echo old > mounted.pdb && echo other > other && mount --bind other mounted.pdb", "umount mounted.pdb",
         true, false},
        {"an append-only file", "appended.pdb", "echo old > appended.pdb && chattr +a appended.pdb",
         "chattr -a appended.pdb", true, true},
        {"an existing file in an append-only directory", "logs/out.pdb",
         "mkdir logs && echo old > logs/out.pdb && chattr +a logs", "chattr -a logs", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        // Skips a single row with a printed note, where GTEST_SKIP would give up the remaining
        // rows as well.
        if (row.needs_root && !running_as_root()) {
            std::printf("skipped \"%s\": needs root\n", row.title);
            continue;
        }
        if (row.needs_flags && binary_is_portable()) {
            std::printf("skipped \"%s\": the portable build reads no file flags\n", row.title);
            continue;
        }
        if (row.needs_flags && !file_flags_supported(dir.root)) {
            std::printf("skipped \"%s\": chattr flags unsupported on %s\n", row.title, dir.root.c_str());
            continue;
        }
        write_file(dir.path("in"), "x");
        if (!row.setup.empty()) {
            ASSERT_EQ(0, run_shell(dir.root, row.setup).status);
        }
        const auto before = dir.entries();
        // Only rows whose setup writes an old file have bytes to compare. For the bind mount the
        // read goes through the mount and gives the contents of other, not the text old.
        const std::string old_bytes = row.setup.find("echo old >") != std::string::npos
                                          ? read_file(dir.path(row.output))
                                          : std::string();
        const RunResult result = run_kestrel(dir.root, {"in", row.output});
        // The name appears exactly as given, so the link row reports link and not its long target,
        // and the empty name leaves just a space before the full stop.
        EXPECT_EQ("Cannot create output file " + row.output + ".\n", result.err);
        EXPECT_EQ(2, result.status);
        EXPECT_EQ(before, dir.entries());
        if (!old_bytes.empty()) {
            EXPECT_EQ(old_bytes, read_file(dir.path(row.output)));
        }
        // The listing above stops at the top level, so a temporary left inside logs has to be
        // looked for separately.
        if (row.output == "logs/out.pdb") {
            EXPECT_EQ(std::vector<std::string>{"out.pdb"}, list_directory(dir.path("logs")));
        }
        // Run after the checks, since they have to see the mount or the flag still in place.
        if (!row.teardown.empty()) {
            EXPECT_EQ(0, run_shell(dir.root, row.teardown).status);
        }
    }
}

// A new file in an append-only directory can still be made, and nothing else is left there.
TEST(Replacement, NewFileInAnAppendOnlyDirectory)
{
    if (binary_is_portable())
        GTEST_SKIP() << "the portable build's temporary has a name, which an append-only directory never lets go";
    ScratchDir dir;
    if (!running_as_root() || !file_flags_supported(dir.root))
        GTEST_SKIP() << "needs root and chattr flags on " << dir.root;
    write_file(dir.path("in"), "x");
    // The flag is set on a still empty directory, so the run meets only the question of adding a
    // name, in contrast to the row above that has an existing file there.
    ASSERT_EQ(0, run_shell(dir.root, "mkdir logs && chattr +a logs").status);
    const RunResult result = run_kestrel(dir.root, {"in", "logs/new.pdb"});
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    // One name and no more: a temporary that had ever been given a name here could not have been
    // removed again.
    EXPECT_EQ(std::vector<std::string>{"new.pdb"}, list_directory(dir.path("logs")));
    EXPECT_TRUE(same_bytes(binary_layout_of("x"), without_dates(read_file(dir.path("logs/new.pdb")))));
    // The flag has to go before the scratch directory is cleaned up, or new.pdb could not be
    // deleted.
    EXPECT_EQ(0, run_shell(dir.root, "chattr -a logs").status);
}

}  // namespace

}  // namespace kestrel
