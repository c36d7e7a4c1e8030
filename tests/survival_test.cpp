// What a run promises against deaths, shared directories, /proc links and names
// that would steer a terminal, each shown as root and as an unprivileged user.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace
