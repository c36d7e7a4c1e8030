#include "tests/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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

#include "base/big_endian.h"
#include "dump/front_end.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// Collects bytes until end of file; an error other than EINTR also ends the loop and returns what
// has come so far. On a pipe the end comes once no process holds the write end, which is why
// run_program closes its own copies first.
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

// Rows of 16 bytes as offset, hex and text, from the row before the one
// holding offset to the row after it; the byte at offset is bracketed.
std::string dump_around(const std::string& bytes, std::size_t offset)
{
    constexpr std::size_t width = 16;
    // For offset 40 the row holding it is number 2, so first is 16 and end at most 64: rows 16, 32
    // and 48. An offset below 16 has no row before it and starts at 0.
    const std::size_t first = offset / width > 0 ? (offset / width - 1) * width : 0;
    const std::size_t end = std::min(bytes.size(), (offset / width + 2) * width);
    std::string out;
    for (std::size_t row = first; row < end; row += width) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "  %08zx ", row);
        out += cell;
        std::string text;
        for (std::size_t i = row; i < row + width; ++i) {
            // The bracket characters take the place of the space between bytes, so the columns
            // stay aligned. The closing one stands before byte offset + 1, unless that byte begins
            // the next row; then the line after this loop closes it, as for offset 15 in row 0.
            out += i == offset ? '[' : i == offset + 1 && i != row ? ']' : ' ';
            // A short last row is padded with blanks so that its text column lines up with the
            // rows above.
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
    // Happens when one string is a prefix of the other: the first difference then lies just past
    // the shorter one, where there is no byte to bracket.
    if (offset >= bytes.size())
        out += "  (ends at offset " + std::to_string(bytes.size()) + ")\n";
    return out;
}

// Carries on after a partial write and gives up silently on an error. Callers must have SIGPIPE
// ignored, or a closed reader would end the test process instead of making write return EPIPE.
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

/// How long a FIFO's reading peer waits for the child to open its end.
constexpr auto fifo_patience = std::chrono::seconds(20);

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

// Reads below stdio, straight from the descriptor, so buffered text has to be flushed and the file
// position moved back to 0 first. The stream is closed here and must not be used afterwards.
std::string close_capture(std::FILE* stream)
{
    std::fflush(stream);
    std::rewind(stream);
    const std::string text = read_all(fileno(stream));
    std::fclose(stream);
    return text;
}

// Pointers are taken once texts has its final size: growing the vector could move the strings and
// leave earlier pointers dangling. For the same reason texts must not be changed later.
ArgVector::ArgVector(const std::vector<std::string>& args)
{
    texts.push_back("kestrel");
    texts.insert(texts.end(), args.begin(), args.end());
    for (std::string& text : texts)
        pointers.push_back(text.data());
    // execve finds the end of the arguments by this null pointer; argc() subtracts it again.
    pointers.push_back(nullptr);
}

ScratchDir::ScratchDir()
{
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the directory's real name.
    std::string pattern = (fs::temp_directory_path() / "kestrel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
    // Unprivileged runs must be able to reach the directory.
    chmod(root.c_str(), 0777);
}

namespace {

/// Whether the directory and every one above it are root's or the user's and
/// writable by nobody else, as kestrel asks of its state directory.
bool trusted_chain(std::string path)
{
    for (;;) {
        struct stat st {};
        if (stat(path.empty() ? "/" : path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0)
            return false;
        if (path.empty() || path == "/")
            return true;
        const std::size_t slash = path.find_last_of('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
}

/// Where a trusted scratch directory can go: below the build tree, which is no
/// other user's to write, unless it lies below one that is (a checkout in /tmp);
/// then below /run for root, whose tests let uid 65534 reach it, or the home.
std::string trusted_base()
{
    const std::string build = fs::absolute(KESTREL_TEST_TRUSTED_BASE).lexically_normal().string();
    if (trusted_chain(build))
        return build;
    const char* home = std::getenv("HOME");
    const std::string fallback = geteuid() == 0 ? "/run" : home != nullptr ? home : "";
    return !fallback.empty() && trusted_chain(fallback) ? fallback : build;
}

}  // namespace

const std::string& ScratchDir::trusted() const
{
    if (trusted_root.empty()) {
        std::string pattern = trusted_base() + "/kestrel-trusted-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        // Unprivileged runs must be able to reach it, and no one else to write it.
        chmod(pattern.c_str(), 0755);
        trusted_root = pattern;
    }
    return trusted_root;
}

ScratchDir::~ScratchDir()
{
    if (!trusted_root.empty()) {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(trusted_root, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(trusted_root, ignored);
    }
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

// Sorted because directory iteration has no defined order, which lets a test compare with a fixed
// list. A directory that cannot be opened throws.
std::vector<std::string> list_directory(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as an empty string; a test that must tell the two apart asks
// file_exists as well.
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

// lstat looks at the name itself, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Calls run_dump directly, without a fork, and gives it two temporary files as its streams. The
// argument pointers are taken after texts is complete, and the count passed leaves out the closing
// null.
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

// Standard error is not captured and the exit status is dropped; an empty result can therefore
// also mean that the command failed or that popen did.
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
    // Taking each byte as unsigned keeps the table index within 0 to 15: 0xAF gives 10 and 15,
    // hence "af", where a negative char would index before the table.
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// The thread holds peer by reference, so peer must stay where it is until finish has joined the
// thread; path and bytes are copied. Ignoring SIGPIPE applies to the whole test process from here
// on.
void FifoPeer::write_into(FifoPeer& peer, const std::string& path, const std::string& bytes)
{
    // A child that stops reading closes the FIFO: the write meets EPIPE, not SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // A path that is not empty tells finish that this peer writes and may be stuck in open;
    // read_from leaves it empty.
    peer.path = path;
    peer.thread = std::thread([&peer, path, bytes] {
        // A plain open, which waits for a reader as the child expects (wine
        // reads a FIFO that has no writer yet as empty); finish lets it go
        // when the child never came.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        // The open may have been let through by finish rather than by the child. finish sets
        // child_ended before it opens the FIFO, so such an open is not counted as the child's.
        if (!peer.child_ended)
            peer.opened = true;
        write_all_or_stop(fd, bytes);
        close(fd);
    });
}

// The thread fills received while it runs, so the test should look at it after finish has
// returned.
void FifoPeer::read_from(FifoPeer& peer, const std::string& path)
{
    peer.thread = std::thread([&peer, path] {
        // Open at once, writer or not; poll tells when one has come and gone.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + fifo_patience;
        char buffer[65536];
        for (;;) {
            // Decided before the poll, so bytes the child wrote just before it ended are still
            // fetched: one more look without waiting follows, and continue repeats it while data
            // keeps coming. The deadline too ends the loop only when a look finds nothing to read.
            const bool last_look = peer.child_ended || std::chrono::steady_clock::now() > deadline;
            pollfd ready{fd, POLLIN, 0};
            // The 10 ms timeout bounds how long the thread takes to notice that child_ended was
            // set.
            if (poll(&ready, 1, last_look ? 0 : 10) > 0) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    peer.opened = true;
                    peer.received.append(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                // The end: a writer came and closed its end.
                if (got == 0 && (ready.revents & POLLHUP) != 0) {
                    peer.opened = true;
                    break;
                }
                // EAGAIN means that a writer holds the FIFO open but has sent nothing yet, so the
                // loop goes on; other errors end it.
                if (got < 0 && errno != EAGAIN && errno != EINTR)
                    break;
            }
            if (last_look)
                break;
        }
        close(fd);
    });
}

// Call it after the child has ended, since it tells the thread to stop waiting. A second call,
// such as the destructor's, finds no thread to join and an empty path, and returns the same
// answer.
bool FifoPeer::finish()
{
    child_ended = true;
    if (!path.empty() && !opened) {
        // A writer still waiting in its open is let through by a reader that
        // is gone at once: what it writes then meets a closed pipe.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
    }
    if (thread.joinable())
        thread.join();
    path.clear();
    return opened;
}

// Destroying a std::thread that is still joinable terminates the process, so a test that leaves
// early without calling finish is covered here.
FifoPeer::~FifoPeer()
{
    finish();
}

PrivateTmpfs::PrivateTmpfs(const std::string& mount_point, const std::string& options)
    : path(mount_point)
{
    // A directory already there is accepted. Without root, or when mkdir fails otherwise, mounted
    // stays false and the destructor does nothing, so callers have to check mounted.
    if (!running_as_root() || (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST))
        return;
    // The path stands in single quotes for the shell and so must not contain one itself.
    const std::string command =
        "mount -t tmpfs -o " + options + " kestrel-test '" + path + "' 2>/dev/null";
    mounted = std::system(command.c_str()) == 0;
}

PrivateTmpfs::~PrivateTmpfs()
{
    if (mounted) {
        // Must run before the scratch directory around the mount point is removed. A failure is
        // recorded against the test rather than thrown, as this is a destructor.
        EXPECT_EQ(0, std::system(("umount '" + path + "'").c_str()));
    }
}

LockedDirectory::LockedDirectory(const ScratchDir& dir, const std::string& name) : path(dir.path(name))
{
    // The umask takes bits away from mkdir's mode, for instance 0777 to 0755 under 022; the chmod
    // below puts them back. A directory that already exists fails the expectation.
    EXPECT_EQ(0, mkdir(path.c_str(), 0777)) << path;
    chmod(path.c_str(), 0777);
}

LockedDirectory::~LockedDirectory()
{
    unlock();
}

// The chmod follows the write because a new file's mode is cut by the umask; with 0666 a user who
// does not own the file can still open it for writing.
void LockedDirectory::put(const std::string& file, const std::string& bytes, mode_t mode)
{
    write_file(at(file), bytes);
    chmod(at(file).c_str(), mode);
}

// Without the write bit on the directory, names in it cannot be created, renamed or removed, while
// existing files still open by their own modes. Mode bits do not hold root back, which is why
// InPlaceFile has a second way.
void LockedDirectory::lock(mode_t mode)
{
    chmod(path.c_str(), mode);
}

void LockedDirectory::unlock()
{
    chmod(path.c_str(), 0777);
}

InPlaceFile::InPlaceFile(const ScratchDir& dir, bool unprivileged, const std::string& bytes, const char* size)
    : directory(dir.path("disk")), path(directory + "/file.pdb"), relative("disk/file.pdb")
{
    if (unprivileged) {
        locked = std::make_unique<LockedDirectory>(dir, "disk");
        locked->put("file.pdb", bytes);
        locked->lock();
        return;
    }
    tmpfs = std::make_unique<PrivateTmpfs>(directory, std::string("size=") + size + ",nr_inodes=3,mode=0777");
    ready = tmpfs->mounted && leave_no_inode(directory);
    write_file(path, bytes);
    chmod(path.c_str(), 0666);
}

bool leave_no_inode(const std::string& directory)
{
    // A tmpfs counts the extended attributes of its files against the room
    // nr_inodes gives, 1 KiB an inode: with three, the directory and the file
    // leave one, and this attribute leaves less than one, enough for a rewrite's mark.
    const std::string pad(300, 'p');
    return std::system(("setfattr -n user.kestrel-test-pad -v " + pad + " '" + directory + "'").c_str()) == 0;
}

void InPlaceFile::unlock()
{
    chmod(directory.c_str(), 0777);
}

// For the locked directory opening the rights is enough and the result is true; the tmpfs also
// needs more inodes, which the remount raises from 2 to 16 while keeping the file.
bool InPlaceFile::allow_replace()
{
    unlock();
    return !tmpfs || std::system(("mount -o remount,nr_inodes=16 '" + directory + "'").c_str()) == 0;
}

std::string no_mark_message(const std::string& shown)
{
    return "Output file " + shown +
           " is on a file system that keeps no extended attributes, so a rewrite of it in place could not be "
           "marked as unfinished; the file is unchanged. In a directory you may write to it is replaced by rename "
           "instead.\n";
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
    // rfind with position 0 tests for a prefix. Cutting 7 characters removes "kestrel" and keeps
    // the colon, so with a binary at /b/kestrel.exe the text "kestrel: x" becomes
    // "Z:\b\kestrel.exe: x".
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

/// The home of every run whose test gives it none, made once for the process.
const std::string& scratch_home()
{
    // Built at the first call and destroyed at normal process exit, which removes the directory. A
    // forked child leaves through execve or _exit, neither of which runs that destructor, so it
    // cannot delete the directory under the parent.
    static const ScratchDir home;
    return home.root;
}

/// The child's environment, built before the fork: the child only calls what is
/// safe there. SOURCE_DATE_EPOCH is always taken out first, so that a build
/// exporting it cannot fix the dates of a test's run.
struct ChildEnvironment {
    explicit ChildEnvironment(const RunOptions& options)
    {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            // "HOME=/x" gives "HOME"; an entry without an equals sign is taken whole.
            const std::string name = text.substr(0, text.find('='));
            bool replaced = name == "SOURCE_DATE_EPOCH" || name == "KESTREL" || name == "HOME" ||
                            name == "XDG_STATE_HOME";
            // A variable the options set is dropped from the inherited ones, so the child does not
            // find the old value beside the new.
            for (const auto& setting : options.environment)
                replaced = replaced || name == setting.first;
            if (!replaced)
                variables.push_back(text);
        }
        for (const auto& [name, value] : options.environment)
            variables.push_back(name + "=" + value);
        // A run that keeps a backup in the user's state directory keeps it in a scratch one.
        for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
            bool given = false;
            for (const auto& setting : options.environment)
                given = given || setting.first == name;
            if (!given)
                variables.push_back(std::string(name) + "=" + scratch_home());
        }
        variables.push_back(std::string("KESTREL=") + KESTREL_BINARY);
        // Comes last because adding to variables may move the strings these pointers refer to.
        for (std::string& variable : variables)
            pointers.push_back(variable.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> variables;
    std::vector<char*> pointers;
};

/// What the child does between fork and exec.
void prepare_child(const std::string& dir, const RunOptions& options)
{
    // Failures leave by _exit with a code of their own, so that neither exit handlers nor the
    // parent's buffered output run twice: 126 for the directory, 124 for the mounts, 125 for the
    // change of user, and 127 in spawn when execve fails.
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    umask(options.umask);
    if (options.file_size_limit >= 0) {
        // An ignored signal stays ignored across execve and one at its default stays so, which is
        // how this choice reaches the program.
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
    // Done while the child is still root. Making the mounts private first, recursively, keeps the
    // bind mount from spreading to the namespace the tests run in. Without root var_tmp has no
    // effect.
    if (!options.var_tmp.empty() && geteuid() == 0 &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(options.var_tmp.c_str(), "/var/tmp", nullptr, MS_BIND, nullptr) != 0))
        _exit(124);
    // Groups go before the user: once setuid has given up root, the process may no longer change
    // its groups.
    if (options.unprivileged && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                                 setuid(65534) != 0))
        _exit(125);
}

/// The one way the tests start a child: program in dir with args (argv[0]
/// "kestrel") and the options' environment, limits and user, its standard
/// input, output and error the three descriptors given. Every other
/// descriptor the tests open is close-on-exec, so none of them reaches it.
pid_t spawn(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options, const int (&standard)[3])
{
    // Built before the fork: the child only calls what is safe there.
    ArgVector vector(args);
    // Must outlive the fork, since execve in the child reads the strings its pointers refer to.
    ChildEnvironment environment(options);
    const pid_t child = fork();
    if (child == 0) {
        // dup2 clears close-on-exec on the copy; a descriptor already in place keeps it, so it is cleared here.
        for (int fd = 0; fd < 3; ++fd) {
            // The copies are made in the order 0, 1, 2. A source must therefore not be a lower
            // standard descriptor, say 1 given for standard error, because by then it would
            // already have been replaced.
            if (standard[fd] == fd)
                fcntl(fd, F_SETFD, 0);
            else
                dup2(standard[fd], fd);
        }
        // Whatever the test runner ignores, the signals a test sends must be felt.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            signal(signal_number, SIG_DFL);
        prepare_child(dir, options);
        execve(program.c_str(), vector.argv(), environment.pointers.data());
        _exit(127);
    }
    if (child < 0)
        throw std::runtime_error("fork failed");
    return child;
}

// Close-on-exec is set as the pipe is made, so children do not inherit stray ends; a child holding
// a write end of its own input would never see that input end.
void make_pipe(int (&ends)[2])
{
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
}

// Passes no mode, so flags must not ask for the file to be created.
int open_or_throw(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    return fd;
}

// Starts one child, feeds its input, reads both outputs to their end and then collects the status.
// The order matters: a child blocked on a full output pipe could not exit, so waiting comes after
// reading.
RunResult run_program(const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args, const RunOptions& options)
{
    // A kestrel that refuses a stream closes it early; the writer here must
    // see EPIPE instead of dying.
    signal(SIGPIPE, SIG_IGN);
    // stdin_bytes does not count by itself: a test that sets it must also set stdin_from_pipe, or
    // the child reads /dev/null. With stdin_from_pipe and no bytes the child gets a pipe that ends
    // at once.
    const bool piped = options.stdin_from_pipe || !options.stdin_pieces.empty() ||
                       !options.stdin_command.empty();
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2];
    make_pipe(out_pipe);
    make_pipe(err_pipe);
    make_pipe(in_pipe);
    const int null_fd = open_or_throw("/dev/null", O_RDWR);
    pid_t shell = -1;
    // The producing command runs with default options, so the limits and user meant for the
    // program do not apply to it. Its errors go to the test's own standard error.
    if (!options.stdin_command.empty())
        shell = spawn(dir, "/bin/sh", {"-c", options.stdin_command}, RunOptions{}, {null_fd, in_pipe[1], 2});
    int in_fd = piped ? in_pipe[0] : null_fd;
    // A named file wins over both the pipe and /dev/null; read and write access is asked for, so
    // it must exist and allow both.
    if (!options.stdin_path.empty())
        in_fd = open_or_throw(dir + "/" + options.stdin_path, O_RDWR);
    const pid_t child = spawn(dir, program, args, options, {in_fd, out_pipe[1], err_pipe[1]});
    if (in_fd != in_pipe[0] && in_fd != null_fd)
        close(in_fd);
    close(null_fd);
    // The parent's copies have to go before reading: while it held the write ends, read_all would
    // wait for ever, and while it held in_pipe[0], a writer would never get EPIPE from a child
    // that stopped reading.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    std::thread feeder;
    if (shell >= 0) {
        // The shell holds its own copy; with this one gone, the child's input ends when the
        // shell's output does.
        close(in_pipe[1]);
    } else {
        // On a thread of its own, so that a stream larger than the pipe's
        // buffer cannot block against the reading of the outputs below.
        feeder = std::thread([fd = in_pipe[1], &options] {
            write_all_or_stop(fd, options.stdin_bytes);
            for (const std::string& piece : options.stdin_pieces) {
                // The pause gives the child time to read what came before, since pieces waiting
                // together in the pipe could be returned by a single read.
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
    // The feeder uses options by reference, so it must be finished before this function returns.
    // The shell is reaped after it, and its status is dropped.
    if (feeder.joinable())
        feeder.join();
    if (shell >= 0)
        wait_for(shell);
    return result;
}

#ifdef KESTREL_WINDOWS_BINARY
// execve does not search PATH, so the search is done here. An empty PATH element stands for the
// current directory. When nothing is found the result is empty, execve fails and the run ends with
// status 127.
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

enum class Built { kestrel, kestrel_dump };

/// How a program of the build is run: its path and arguments, under wine with
/// its own prefix and quiet where the tests are aimed at the Windows build.
struct Invocation {
    std::string program;
    std::vector<std::string> args;
    RunOptions options;
};

// Works on a copy of the options, so the variables added for wine do not leak into the caller's.
Invocation invocation_of(Built built, const std::vector<std::string>& args, const RunOptions& options)
{
    Invocation run{built == Built::kestrel ? KESTREL_BINARY : KESTREL_DUMP_BINARY, args, options};
#ifdef KESTREL_WINDOWS_BINARY
    if (options.native)
        return run;
    // Wine's session is started first, away from this run's pipes.
    (void)wine_unavailable();
    run.program = wine_path();
    // Wine takes the program to run as its first argument, so the .exe goes in front of the test's
    // own arguments.
    run.args = {built == Built::kestrel ? KESTREL_WINDOWS_BINARY : KESTREL_WINDOWS_DUMP_BINARY};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.options.environment.push_back({"WINEPREFIX", KESTREL_WINE_PREFIX});
    run.options.environment.push_back({"WINEDEBUG", "-all"});
    // No prompt to install what a console program never needs.
    run.options.environment.push_back({"WINEDLLOVERRIDES", "mscoree,mshtml="});
#endif
    return run;
}

}  // namespace

RunResult run_kestrel(const std::string& dir, const std::vector<std::string>& args,
                      const RunOptions& options)
{
    const Invocation run = invocation_of(Built::kestrel, args, options);
    return run_program(dir, run.program, run.args, run.options);
}

RunResult run_kestrel_dump(const std::string& dir, const std::vector<std::string>& args,
                           const RunOptions& options)
{
    const Invocation run = invocation_of(Built::kestrel_dump, args, options);
    return run_program(dir, run.program, run.args, run.options);
}

RunResult run_kestrel_make(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options)
{
    return run_program(dir, KESTREL_MAKE_BINARY, args, options);
}

pid_t start_kestrel_make(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options,
                         int input_fd)
{
    const int null_fd = open_or_throw("/dev/null", O_RDWR);
    const pid_t child = spawn(dir, KESTREL_MAKE_BINARY, args, options, {input_fd >= 0 ? input_fd : null_fd, null_fd, null_fd});
    close(null_fd);
    return child;
}

// Does not pass through invocation_of: the script runs under the native shell even where the tests
// are aimed at the Windows build.
RunResult run_shell(const std::string& dir, const std::string& script, const RunOptions& options)
{
    return run_program(dir, "/bin/sh", {"-c", script}, options);
}

// The input settings in options, such as stdin_bytes or stdin_path, are not used here; input_fd is
// the way in. That descriptor stays open in the caller, who also has to reap the pid with
// wait_for.
pid_t start_kestrel(const std::string& dir, const std::vector<std::string>& args,
                    const RunOptions& options, int input_fd)
{
    const Invocation run = invocation_of(Built::kestrel, args, options);
    const int null_fd = open_or_throw("/dev/null", O_RDWR);
    const pid_t child = spawn(dir, run.program, run.args, run.options,
                              {input_fd >= 0 ? input_fd : null_fd, null_fd, null_fd});
    close(null_fd);
    return child;
}

// out_fd and err_fd stay open in the caller. If they are write ends of pipes, the caller must
// close them before it can see the end of the output.
pid_t start_kestrel_dump(const std::string& dir, const std::vector<std::string>& args, int out_fd,
                         int err_fd, const RunOptions& options)
{
    const Invocation run = invocation_of(Built::kestrel_dump, args, options);
    const int null_fd = open_or_throw("/dev/null", O_RDWR);
    const pid_t child = spawn(dir, run.program, run.args, run.options, {null_fd, out_fd, err_fd});
    close(null_fd);
    return child;
}

// An exit status of 3 gives 3; a child ended by signal 9 gives 128 + 9 = 137. An interrupted wait
// is taken up again.
int wait_for(pid_t child)
{
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The answer is kept in statics, so the probe runs once although invocation_of asks before each
// run under wine.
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
    // -1 stands for a shell that did not exit normally. 127 is the shell's own status for a
    // command it cannot find.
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
    return be32_bytes(static_cast<std::uint32_t>(bytes.size())) + bytes;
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
    // Adding the char '\0' appends a real zero byte, so "ab" becomes a record of three bytes; the
    // string literal "\0" would add nothing.
    for (const std::string& line : lines)
        db.records.push_back(line + '\0');
    return db;
}

std::string layout_of(const ExpectedDatabase& db)
{
    std::string out = db.name;
    out.resize(32, '\0');
    out += be16_bytes(db.attributes);
    out.append(2 + 8 + 16, '\0');
    std::string type = db.type;
    type.resize(4, '\0');
    std::string creator = db.creator;
    creator.resize(4, '\0');
    out += type + creator;
    out.append(8, '\0');
    out += be16_bytes(static_cast<std::uint16_t>(db.records.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(80 + 8 * db.records.size());
    for (std::size_t i = 0; i < db.records.size(); ++i) {
        out += be32_bytes(offset) + be32_bytes(static_cast<std::uint32_t>(i));
        offset += static_cast<std::uint32_t>(db.records[i].size());
    }
    out.append(2, '\0');
    for (const std::string& record : db.records)
        out += record;
    return out;
}

::testing::AssertionResult dates_within(std::string& database, std::time_t before, std::time_t after)
{
    // The second date ends at byte 44, so a shorter string cannot hold both.
    if (database.size() < 44)
        return ::testing::AssertionFailure() << "only " << database.size() << " bytes";
    const std::uint32_t created = get_be32(database, 36);
    const std::uint32_t modified = get_be32(database, 40);
    // The file counts its seconds from an earlier start than time_t, 2082844800 further back, so
    // both bounds are shifted before comparing.
    const std::uint32_t low = static_cast<std::uint32_t>(before) + 2082844800u;
    const std::uint32_t high = static_cast<std::uint32_t>(after) + 2082844800u;
    if (created != modified)
        return ::testing::AssertionFailure() << "dates differ: " << created << " " << modified;
    if (created < low || created > high)
        return ::testing::AssertionFailure()
               << "date " << created << " outside [" << low << ", " << high << "]";
    // Reached on success alone: a database that fails a check keeps its dates for the message or a
    // later look.
    std::fill(database.begin() + 36, database.begin() + 44, '\0');
    return ::testing::AssertionSuccess();
}

std::string database_at(const std::string& path)
{
    std::string bytes = read_file(path);
    EXPECT_TRUE(dates_within(bytes, 0, std::time(nullptr))) << path;
    return bytes;
}

std::string palm_pdb_unavailable()
{
    if (std::system("perl -MPalm::PDB -MPalm::Raw -e 1 >/dev/null 2>&1") == 0)
        return "";
    return "Palm::PDB is not installed (Debian: libpalm-pdb-perl libpalm-perl)";
}

::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return ::testing::AssertionSuccess();
    // The form with four iterators stops at the end of the shorter string. For "abc" against
    // "abcd" the offset is 3, which dump_around reports as the end of the first.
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

std::string binary_layout_of(const std::string& data)
{
    return layout_of(binary_database(data));
}

std::string be16_bytes(std::uint16_t value)
{
    unsigned char field[2];
    kestrel::store_be16(field, value);
    return std::string(reinterpret_cast<const char*>(field), sizeof field);
}

std::string be32_bytes(std::uint32_t value)
{
    unsigned char field[4];
    kestrel::store_be32(field, value);
    return std::string(reinterpret_cast<const char*>(field), sizeof field);
}

void store_be32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    bytes.replace(at, 4, be32_bytes(value));
}

std::uint16_t get_be16(const std::string& bytes, std::size_t at)
{
    return kestrel::load_be16(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

std::uint32_t get_be32(const std::string& bytes, std::size_t at)
{
    return kestrel::load_be32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

std::string doc_header_record(unsigned compression, std::uint32_t length, unsigned count)
{
    return be16_bytes(static_cast<std::uint16_t>(compression)) + be16_bytes(0) + be32_bytes(length) +
           be16_bytes(static_cast<std::uint16_t>(count)) + be16_bytes(4096) + std::string(4, '\0');
}

std::string doc_book(const std::vector<std::string>& records)
{
    ExpectedDatabase book;
    book.name = "Book";
    book.type = "TEXt";
    book.creator = "REAd";
    book.records = records;
    return dated_layout_of(book);
}

std::string dated_layout_of(const ExpectedDatabase& db)
{
    std::string bytes = layout_of(db);
    // 0xE56ED080 is 3849244800; less the 2082844800 used in dates_within it is 1766400000 in Unix
    // time.
    store_be32(bytes, 36, 0xE56ED080u);
    store_be32(bytes, 40, 0xE56ED080u);
    return bytes;
}

std::string numbered_lines_mixed_ends(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    return text;
}

std::string numbered_lines_crlf(int count, int width)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string line = std::to_string(i);
        line.resize(static_cast<std::size_t>(width), static_cast<char>('a' + i % 26));
        text += line + "\r\n";
    }
    return text;
}

// Takes its own copy, so the caller's string keeps its dates; one shorter than 44 bytes comes back
// unchanged.
std::string without_dates(std::string bytes)
{
    if (bytes.size() >= 44)
        std::fill(bytes.begin() + 36, bytes.begin() + 44, '\0');
    return bytes;
}

struct stat status_of(const std::string& path)
{
    struct stat info {};
    lstat(path.c_str(), &info);
    return info;
}

// Needs the last line to be ended by CR LF as well. "a\r\n\r\nb\r\n" is cut at 1, 3 and 6 into
// "a", an empty line and "b"; at then equals the size, so no empty line is added at the end.
std::vector<std::string> crlf_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

}  // namespace kestrel
