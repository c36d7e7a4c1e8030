#include "tests/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dump/front_end.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

void put_be32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t get_be32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Rows of 16 bytes as offset, hex and text, from the row before the one
// holding offset to the row after it; the byte at offset is bracketed.
std::string dump_around(const std::string& bytes, std::size_t offset)
{
    constexpr std::size_t width = 16;
    const std::size_t first = offset / width > 0 ? (offset / width - 1) * width : 0;
    const std::size_t end = std::min(bytes.size(), (offset / width + 2) * width);
    std::string out;
    for (std::size_t row = first; row < end; row += width) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "  %08zx ", row);
        out += cell;
        std::string text;
        for (std::size_t i = row; i < row + width; ++i) {
            out += i == offset ? '[' : i == offset + 1 && i != row ? ']' : ' ';
            if (i >= bytes.size()) {
                out += "  ";
                continue;
            }
            const unsigned char byte = static_cast<unsigned char>(bytes[i]);
            std::snprintf(cell, sizeof cell, "%02x", byte);
            out += cell;
            text += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
        }
        out += row + width == offset + 1 ? ']' : ' ';
        out += ' ' + text + '\n';
    }
    if (offset >= bytes.size())
        out += "  (ends at offset " + std::to_string(bytes.size()) + ")\n";
    return out;
}

void write_all_or_stop(int fd, const std::string& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t done = write(fd, bytes.data() + at, bytes.size() - at);
        if (done < 0 && errno == EINTR)
            continue;
        // A kestrel that stopped reading closed the pipe: the rest is not wanted.
        if (done <= 0)
            return;
        at += static_cast<std::size_t>(done);
    }
}

/// Starts /bin/sh -c command in dir with its output into out_fd.
pid_t start_shell(const std::string& dir, const std::string& command, int out_fd,
                  const std::vector<int>& to_close)
{
    const pid_t child = fork();
    if (child == 0) {
        dup2(out_fd, 1);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        for (int fd : to_close)
            close(fd);
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

}  // namespace

const std::string expected_usage =
    "kestrel [options] ifile [ofile] \n"
    "Embed file in Palm Computing(R) Platform PDB file.\n"
    "   Options:\n"
    "       -a             Text file: one record per line\n"
    "       -b             Set backup flag\n"
    "       -c crid        Creator ID (application unique)\n"
    "       -n name        Database name (max 31 characters)\n"
    "       -r             Mark read only\n"
    "       -t type        Database type for application\n"
    "       -u             Print this message\n"
    "       -w             Raw binary (no length before binary data)\n";

std::FILE* open_capture()
{
    return std::tmpfile();
}

std::string close_capture(std::FILE* stream)
{
    std::fflush(stream);
    std::rewind(stream);
    const std::string text = read_all(fileno(stream));
    std::fclose(stream);
    return text;
}

ArgVector::ArgVector(const std::vector<std::string>& args)
{
    texts.push_back("kestrel");
    texts.insert(texts.end(), args.begin(), args.end());
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
}

ScratchDir::ScratchDir()
{
    std::string pattern = (fs::temp_directory_path() / "kestrel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
    // Unprivileged runs must be able to reach the directory.
    chmod(root.c_str(), 0777);
}

ScratchDir::~ScratchDir()
{
    // Restore search and write rights that a test may have taken away.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root, ignored);
}

std::vector<std::string> ScratchDir::entries() const
{
    return list_directory(root);
}

std::vector<std::string> list_directory(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

RunResult run_dump_in_process(const std::vector<std::string>& args)
{
    std::vector<std::string> texts = {"kestrel-dump"};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::FILE* out = open_capture();
    std::FILE* err = open_capture();
    RunResult result;
    result.status = run_dump(static_cast<int>(texts.size()), argv.data(), out, err);
    result.out = close_capture(out);
    result.err = close_capture(err);
    return result;
}

std::string run_command(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    if (pipe == nullptr)
        return text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, got);
    pclose(pipe);
    return text;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

PrivateTmpfs::PrivateTmpfs(const std::string& mount_point, const std::string& options)
    : path(mount_point)
{
    if (!running_as_root() || (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST))
        return;
    const std::string command =
        "mount -t tmpfs -o " + options + " kestrel-test '" + path + "' 2>/dev/null";
    mounted = std::system(command.c_str()) == 0;
}

PrivateTmpfs::~PrivateTmpfs()
{
    if (mounted) {
        EXPECT_EQ(0, std::system(("umount '" + path + "'").c_str()));
    }
}

bool running_as_root()
{
    return geteuid() == 0;
}

bool binary_is_sanitized()
{
#ifdef KESTREL_SANITIZED
    return true;
#else
    return false;
#endif
}

bool binary_is_portable()
{
#ifdef KESTREL_PORTABLE_BINARY
    return true;
#else
    return false;
#endif
}

bool testing_windows_binary()
{
#ifdef KESTREL_WINDOWS_BINARY
    return true;
#else
    return false;
#endif
}

std::string as_written(const std::string& expected_err, bool native)
{
#ifdef KESTREL_WINDOWS_BINARY
    if (!native && expected_err.rfind("kestrel: ", 0) == 0) {
        std::string path = "Z:" KESTREL_WINDOWS_BINARY;
        std::replace(path.begin(), path.end(), '/', '\\');
        return path + expected_err.substr(7);
    }
#else
    (void)native;
#endif
    return expected_err;
}

namespace {

/// The child's environment, built before the fork: the child only calls what is
/// safe there. SOURCE_DATE_EPOCH is always taken out first, so that a build
/// exporting it cannot fix the dates of a test's run.
struct ChildEnvironment {
    explicit ChildEnvironment(const RunOptions& options)
    {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool replaced = name == "SOURCE_DATE_EPOCH" || name == "KESTREL";
            for (const auto& setting : options.environment)
                replaced = replaced || name == setting.first;
            if (!replaced)
                variables.push_back(text);
        }
        for (const auto& [name, value] : options.environment)
            variables.push_back(name + "=" + value);
        variables.push_back(std::string("KESTREL=") + KESTREL_BINARY);
        for (std::string& variable : variables)
            pointers.push_back(variable.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> variables;
    std::vector<char*> pointers;
};

/// What the child does between fork and exec, common to every way of starting one.
void prepare_child(const std::string& dir, const RunOptions& options)
{
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    umask(options.umask);
    if (options.file_size_limit >= 0) {
        signal(SIGXFSZ, options.ignore_file_size_signal ? SIG_IGN : SIG_DFL);
        const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                           static_cast<rlim_t>(options.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.address_space_limit >= 0) {
        const rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                           static_cast<rlim_t>(options.address_space_limit)};
        setrlimit(RLIMIT_AS, &limit);
    }
    if (!options.var_tmp.empty() && geteuid() == 0 &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(options.var_tmp.c_str(), "/var/tmp", nullptr, MS_BIND, nullptr) != 0))
        _exit(124);
    if (options.unprivileged && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                                 setuid(65534) != 0))
        _exit(125);
}

RunResult run_program(const std::string& dir, const char* program,
                      const std::vector<std::string>& args, const RunOptions& options)
{
    // A kestrel that refuses a stream closes it early; the writer here must
    // see EPIPE instead of dying.
    signal(SIGPIPE, SIG_IGN);
    ArgVector vector(args);
    ChildEnvironment environment(options);
    const std::string path = options.program.empty() ? program : options.program;
    const bool piped = options.stdin_from_pipe || !options.stdin_pieces.empty() ||
                       !options.stdin_command.empty();
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t shell = -1;
    if (!options.stdin_command.empty())
        shell = start_shell(dir, options.stdin_command, in_pipe[1],
                            {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]});
    const pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(in_pipe[1]);
        int in_fd = piped ? in_pipe[0] : open("/dev/null", O_RDONLY);
        if (!options.stdin_path.empty() && chdir(dir.c_str()) == 0)
            in_fd = open(options.stdin_path.c_str(), O_RDWR);
        dup2(in_fd, 0);
        // Only the three standard descriptors reach the program.
        for (const int fd : {out_pipe[1], err_pipe[1], in_pipe[0], in_fd}) {
            if (fd > 2)
                close(fd);
        }
        signal(SIGPIPE, SIG_DFL);
        prepare_child(dir, options);
        execve(path.c_str(), vector.argv(), environment.pointers.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    std::thread feeder;
    if (shell >= 0) {
        close(in_pipe[1]);
    } else {
        // On a thread of its own, so that a stream larger than the pipe's
        // buffer cannot block against the reading of the outputs below.
        feeder = std::thread([fd = in_pipe[1], &options] {
            write_all_or_stop(fd, options.stdin_bytes);
            for (const std::string& piece : options.stdin_pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                write_all_or_stop(fd, piece);
            }
            close(fd);
        });
    }
    RunResult result;
    // Outputs are small, so reading one pipe after the other cannot deadlock.
    result.out = read_all(out_pipe[0]);
    result.err = read_all(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.status = wait_for(child);
    if (feeder.joinable())
        feeder.join();
    if (shell >= 0) {
        int shell_status = 0;
        waitpid(shell, &shell_status, 0);
    }
    return result;
}

#ifdef KESTREL_WINDOWS_BINARY
std::string wine_path()
{
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/wine";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}
#endif

/// Where the tests run kestrel.exe: wine, with its own prefix and quiet, and the exe's path in front.
struct WineRun {
    std::string wine;
    std::vector<std::string> args;
    RunOptions options;
};

WineRun under_wine(const std::vector<std::string>& args, const RunOptions& options)
{
    WineRun run;
#ifdef KESTREL_WINDOWS_BINARY
    run.wine = wine_path();
    run.args = {options.windows_program.empty() ? std::string(KESTREL_WINDOWS_BINARY)
                                                : options.windows_program};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.options = options;
    run.options.environment.push_back({"WINEPREFIX", KESTREL_WINE_PREFIX});
    run.options.environment.push_back({"WINEDEBUG", "-all"});
    // No prompt to install what a console program never needs.
    run.options.environment.push_back({"WINEDLLOVERRIDES", "mscoree,mshtml="});
#else
    (void)args;
    (void)options;
#endif
    return run;
}

}  // namespace

RunResult run_kestrel(const std::string& dir, const std::vector<std::string>& args,
                      const RunOptions& options)
{
    if (testing_windows_binary() && !options.native) {
        // Wine's session is started first, away from this run's pipes.
        (void)wine_unavailable();
        const WineRun wine = under_wine(args, options);
        return run_program(dir, wine.wine.c_str(), wine.args, wine.options);
    }
    return run_program(dir, KESTREL_BINARY, args, options);
}

RunResult run_shell(const std::string& dir, const std::string& script, const RunOptions& options)
{
    RunResult result = run_program(dir, "/bin/sh", {"-c", script}, options);
    return result;
}

pid_t start_kestrel(const std::string& dir, const std::vector<std::string>& args,
                    const RunOptions& options, int input_fd)
{
    const bool wine = testing_windows_binary() && !options.native;
    if (wine)
        (void)wine_unavailable();
    const WineRun under = under_wine(args, options);
    ArgVector vector(wine ? under.args : args);
    ChildEnvironment environment(wine ? under.options : options);
    const std::string program = wine ? under.wine : std::string(KESTREL_BINARY);
    const pid_t child = fork();
    if (child == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(input_fd >= 0 ? input_fd : null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        for (const int fd : {null_fd, input_fd}) {
            if (fd > 2)
                close(fd);
        }
        // Whatever the test runner ignores, the signals a test sends must be felt.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(signal_number, SIG_DFL);
        prepare_child(dir, options);
        execve(program.c_str(), vector.argv(), environment.pointers.data());
        _exit(127);
    }
    return child;
}

int wait_for(pid_t child)
{
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

std::string wine_unavailable()
{
    if (!testing_windows_binary())
        return "";
    static bool asked = false;
    static std::string reason;
    if (asked)
        return reason;
    asked = true;
#ifdef KESTREL_WINDOWS_BINARY
    // The first program of a wine session starts the session's own services,
    // which keep its descriptors for as long as the session lasts: started
    // here, with files for its output, they hold no test's pipe open. The
    // server outlives the last program by 10 s, so the next run finds it.
    const ScratchDir dir;
    const std::string environment = "WINEPREFIX='" KESTREL_WINE_PREFIX
                                    "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' ";
    (void)!std::system((environment + "wineserver -p10 >/dev/null 2>&1").c_str());
    // Wine's own command interpreter, so that a fault of kestrel.exe is never taken for wine's.
    const std::string probe =
        "cd '" + dir.root + "' && " + environment + "wine cmd /c exit >out 2>err </dev/null";
    const int status = std::system(probe.c_str());
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 127)
        reason = "wine is not installed";
    else if (code != 0)
        reason = "wine cannot start a program here (status " + std::to_string(code) + "): " +
                 read_file(dir.path("err")).substr(0, 200);
#endif
    return reason;
}

std::string with_length(const std::string& bytes)
{
    std::string record;
    put_be32(record, static_cast<std::uint32_t>(bytes.size()));
    return record + bytes;
}

ExpectedDatabase binary_database(const std::string& data)
{
    ExpectedDatabase db;
    db.records = {with_length(data)};
    return db;
}

ExpectedDatabase raw_database(const std::string& data)
{
    ExpectedDatabase db;
    db.records = {data};
    return db;
}

ExpectedDatabase text_database(const std::vector<std::string>& lines)
{
    ExpectedDatabase db;
    for (const std::string& line : lines)
        db.records.push_back(line + '\0');
    return db;
}

std::string layout_of(const ExpectedDatabase& db)
{
    std::string out = db.name;
    out.resize(32, '\0');
    out += static_cast<char>(db.attributes >> 8);
    out += static_cast<char>(db.attributes & 0xFF);
    out.append(2 + 8 + 16, '\0');
    std::string type = db.type;
    type.resize(4, '\0');
    std::string creator = db.creator;
    creator.resize(4, '\0');
    out += type + creator;
    out.append(8, '\0');
    out += static_cast<char>(db.records.size() >> 8);
    out += static_cast<char>(db.records.size() & 0xFF);
    std::uint32_t offset = static_cast<std::uint32_t>(80 + 8 * db.records.size());
    for (std::size_t i = 0; i < db.records.size(); ++i) {
        put_be32(out, offset);
        put_be32(out, static_cast<std::uint32_t>(i));
        offset += static_cast<std::uint32_t>(db.records[i].size());
    }
    out.append(2, '\0');
    for (const std::string& record : db.records)
        out += record;
    return out;
}

::testing::AssertionResult dates_within(std::string& database, std::time_t before, std::time_t after)
{
    if (database.size() < 44)
        return ::testing::AssertionFailure() << "only " << database.size() << " bytes";
    const std::uint32_t created = get_be32(database, 36);
    const std::uint32_t modified = get_be32(database, 40);
    const std::uint32_t low = static_cast<std::uint32_t>(before) + 2082844800u;
    const std::uint32_t high = static_cast<std::uint32_t>(after) + 2082844800u;
    if (created != modified)
        return ::testing::AssertionFailure() << "dates differ: " << created << " " << modified;
    if (created < low || created > high)
        return ::testing::AssertionFailure()
               << "date " << created << " outside [" << low << ", " << high << "]";
    std::fill(database.begin() + 36, database.begin() + 44, '\0');
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return ::testing::AssertionSuccess();
    const auto mismatch =
        std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    const std::size_t offset = static_cast<std::size_t>(mismatch.first - expected.begin());
    char where[64];
    std::snprintf(where, sizeof where, "first difference at offset %zu (0x%zx)", offset, offset);
    return ::testing::AssertionFailure()
           << where << " of " << expected.size() << " expected and " << actual.size()
           << " actual bytes\nexpected:\n"
           << dump_around(expected, offset) << "actual:\n"
           << dump_around(actual, offset);
}
