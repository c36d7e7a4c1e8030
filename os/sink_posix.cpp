#include "os/sink_posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/platform.h"

#if KESTREL_LINUX
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace {

constexpr std::size_t copy_chunk = 128 * 1024;
alignas(4096) unsigned char copy_buffer[copy_chunk];

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// What a signal handler must undo before the process dies: one process-wide record, as signals are.
struct CleanupRecord {
    volatile std::sig_atomic_t armed = 0;
    /// install_signal_cleanup was called; the handlers go in with the first name to remove.
    bool wanted = false;
    bool installed = false;
    int directory_fd = -1;
    char name[32] = {};
};
CleanupRecord cleanup;

void on_fatal_signal(int signal_number)
{
    if (cleanup.armed)
        unlinkat(cleanup.directory_fd, cleanup.name, 0);
    // The handler was reset to the default on entry, so this ends the process
    // by the same signal once the handler returns.
    raise(signal_number);
}

/// The signals the caller kept blocked when the run began.
sigset_t blocked_at_start;

bool stops_by_default(int signal_number)
{
    switch (signal_number) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGKILL:
        return false;
    default:
        return true;
    }
}

/// A signal that ends the process unless handled, and that the caller neither
/// ignored nor kept blocked at the start: one that is pending is a request to
/// stop. An ignored signal stays ignored.
bool stops(int signal_number)
{
    if (!cleanup.wanted || !stops_by_default(signal_number) || sigismember(&blocked_at_start, signal_number) == 1)
        return false;
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN;
}

// Called with every signal blocked, so that a handler set over an ignored
// signal and taken back at once is never run: one call a signal, not two.
void install_handlers()
{
    for (int signal_number : cleanup_signals) {
        if (sigismember(&blocked_at_start, signal_number) == 1)
            continue;
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        for (int other : cleanup_signals)
            sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESETHAND;
        struct sigaction previous {};
        if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN)
            sigaction(signal_number, &previous, nullptr);
    }
}

// Called with the signals blocked, before a file gets a name that lives while
// signals are let through. Until then there is nothing for a handler to
// remove, and the default action ends the process just as the handler would:
// a run whose temporary is unnamed, and gets a name only under the blocked
// mask on its way into place, never installs them and saves their calls.
void install_handlers_once()
{
    if (cleanup.wanted && !cleanup.installed) {
        install_handlers();
        cleanup.installed = true;
    }
}

void arm_cleanup(int directory_fd, const char* name)
{
    cleanup.armed = 0;
    cleanup.directory_fd = directory_fd;
    std::memcpy(cleanup.name, name, sizeof cleanup.name);
    cleanup.armed = 1;
}

void disarm_cleanup()
{
    cleanup.armed = 0;
}

// Every signal that can be blocked waits: only SIGKILL, a crash or a power cut
// can come between the steps taken under this mask.
void block_signals(sigset_t& previous)
{
    sigset_t set;
    sigfillset(&set);
    sigprocmask(SIG_BLOCK, &set, &previous);
}

void restore_signals(const sigset_t& previous)
{
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

bool signal_pending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int signal_number = 1; signal_number < 65; ++signal_number) {
        // Dispositions are asked only of a signal that came, which is rare.
        if (sigismember(&pending, signal_number) == 1 && stops(signal_number))
            return true;
    }
    return false;
}

#if KESTREL_LINUX
int sync_data(int fd)
{
    return fdatasync(fd);
}
#else
// fdatasync is optional in POSIX, and macOS does not declare it.
int sync_data(int fd)
{
    return fsync(fd);
}
#endif

bool pwrite_all(int fd, std::uint64_t offset, const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t done = pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = EIO;
            return false;
        }
        bytes += done;
        offset += static_cast<std::uint64_t>(done);
        count -= static_cast<std::size_t>(done);
    }
    return true;
}

/// Copies length bytes from the start of one file over the start of another.
/// With watch_signals it gives up as soon as a cleanup signal is pending.
bool copy_between(int from, int to, std::uint64_t length, bool watch_signals)
{
    for (std::uint64_t at = 0; at < length;) {
        if (watch_signals && signal_pending())
            return false;
        const std::size_t wanted =
            length - at < copy_chunk ? static_cast<std::size_t>(length - at) : copy_chunk;
        const ssize_t got = pread(from, copy_buffer, wanted, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || !pwrite_all(to, at, copy_buffer, static_cast<std::size_t>(got)))
            return false;
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

void make_temporary_name(char (&name)[32])
{
    static unsigned long counter = 0;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned long seed = static_cast<unsigned long>(getpid()) * 2654435761ul ^
                         static_cast<unsigned long>(std::time(nullptr)) ^ (++counter * 40503ul);
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    seed ^= static_cast<unsigned long>(now.tv_nsec) * 2246822519ul;
    std::memcpy(name, ".kestrel-", 9);
    for (int i = 9; i < 15; ++i) {
        name[i] = letters[seed % 62];
        seed /= 62;
    }
    name[15] = '\0';
}

/// A new file under a fresh temporary name in directory_fd, as mkstemp makes one.
int create_named(int directory_fd, char (&name)[32], mode_t mode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        make_temporary_name(name);
        const int fd = openat(directory_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

#if KESTREL_LINUX
// An unnamed file is linked into place through its /proc entry; without /proc
// only a privileged process could, so the temporary gets a name instead.
bool can_link_unnamed()
{
    static int state = -1;
    if (state < 0)
        state = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    return state == 1;
}

int open_unnamed(int directory_fd, mode_t mode)
{
    if (!can_link_unnamed()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return openat(directory_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

bool unnamed_unsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}
#endif

/// The temporary that becomes the output: unnamed where the system allows, so
/// that not even a crash leaves a name behind.
int create_temporary(Sink& sink, mode_t mode)
{
    const int directory_fd = sink.path.directory_fd;
#if KESTREL_LINUX
    const int fd = open_unnamed(directory_fd, mode);
    if (fd >= 0) {
        sink.unnamed = true;
        return fd;
    }
    if (!unnamed_unsupported(errno))
        return -1;
#endif
    sigset_t previous;
    block_signals(previous);
    install_handlers_once();
    const int named = create_named(directory_fd, sink.temporary_name, mode);
    const int saved = errno;
    if (named >= 0)
        arm_cleanup(directory_fd, sink.temporary_name);
    else
        sink.temporary_name[0] = '\0';
    restore_signals(previous);
    errno = saved;
    return named;
}

int private_file_in(int directory_fd)
{
#if KESTREL_LINUX
    const int fd = open_unnamed(directory_fd, 0600);
    if (fd >= 0 || !unnamed_unsupported(errno))
        return fd;
#endif
    char name[32];
    sigset_t previous;
    block_signals(previous);
    const int named = create_named(directory_fd, name, 0600);
    if (named >= 0)
        unlinkat(directory_fd, name, 0);
    restore_signals(previous);
    return named;
}

bool lock_exclusively(int fd)
{
#if KESTREL_LINUX
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
#else
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &lock) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
#endif
}

#if KESTREL_LINUX
bool is_mount_point(int fd)
{
    struct statx info {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) != 0)
        return false;
    return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

/// The file flags (chattr) of the output's directory; 0 where they cannot be read.
int directory_flags(int directory_fd)
{
    const int fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = 0;
    close(fd);
    return flags;
}

constexpr char access_acl[] = "system.posix_acl_access";

// Every attribute the old file had that may be set here goes to the new one.
// An ACL is part of the file's permissions: if it cannot be kept, the file is
// not replaced, since the new one would be open to more users than the old.
// The kernel takes a buffer of the size it is offered before it looks, and
// one of 64 KiB costs a fifth of a millisecond: the sizes are asked first,
// and most files have no attribute at all. One that grew in between is read
// again with all the room.
ssize_t list_attributes(int fd, char* names, std::size_t room)
{
    const ssize_t needed = flistxattr(fd, nullptr, 0);
    if (needed <= 0)
        return needed;
    const std::size_t asked = static_cast<std::size_t>(needed) < room ? static_cast<std::size_t>(needed) : room;
    ssize_t listed = flistxattr(fd, names, asked);
    if (listed < 0 && errno == ERANGE)
        listed = flistxattr(fd, names, room);
    return listed;
}

ssize_t get_attribute(int fd, const char* name, char* value, std::size_t room)
{
    const ssize_t needed = fgetxattr(fd, name, nullptr, 0);
    if (needed <= 0)
        return needed;
    const std::size_t asked = static_cast<std::size_t>(needed) < room ? static_cast<std::size_t>(needed) : room;
    ssize_t size = fgetxattr(fd, name, value, asked);
    if (size < 0 && errno == ERANGE)
        size = fgetxattr(fd, name, value, room);
    return size;
}

bool copy_attributes(int from, int to)
{
    static char names[65536];
    static char value[65536];
    const ssize_t listed = list_attributes(from, names, sizeof names);
    if (listed < 0)
        return errno == ENOTSUP || errno == ENOSYS;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        const bool is_acl = std::strcmp(name, access_acl) == 0;
        const ssize_t size = get_attribute(from, name, value, sizeof value);
        if (size < 0 || fsetxattr(to, name, value, static_cast<std::size_t>(size), 0) != 0) {
            if (is_acl)
                return false;
        }
    }
    return true;
}
#endif

bool copy_metadata(const Sink& sink)
{
    const struct stat& old = sink.target;
#if KESTREL_LINUX
    // A default ACL of the directory was given to the temporary; the old file's own comes instead.
    fremovexattr(sink.fd, access_acl);
#endif
    if (fchown(sink.fd, old.st_uid, old.st_gid) != 0) {
        // Only root may give a file away; others can at best keep its group.
        (void)!fchown(sink.fd, static_cast<uid_t>(-1), old.st_gid);
    }
    if (fchmod(sink.fd, old.st_mode & 07777) != 0)
        return false;
#if KESTREL_LINUX
    return copy_attributes(sink.target_fd, sink.fd);
#else
    return true;
#endif
}

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void release(Sink& sink)
{
    close_fd(sink.fd);
    close_fd(sink.target_fd);
    release_resolved_path(sink.path);
}

bool plan_write_through(Sink& sink)
{
    if (sink.path.kind == OutputKind::descriptor) {
        const int flags = fcntl(sink.path.descriptor, F_GETFL);
        if (flags < 0)
            return false;
        if ((flags & O_ACCMODE) == O_RDONLY) {
            errno = EBADF;
            return false;
        }
        // A duplicate shares the descriptor's offset and flags: >> still appends.
        sink.fd = fcntl(sink.path.descriptor, F_DUPFD_CLOEXEC, 3);
    } else {
        sink.fd = openat(sink.path.directory_fd, sink.path.name,
                         O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        struct stat now {};
        if (sink.fd >= 0 && (fstat(sink.fd, &now) != 0 || S_ISREG(now.st_mode) || S_ISDIR(now.st_mode))) {
            // It was replaced by a regular file since the walk: not to be written over in place.
            close_fd(sink.fd);
            errno = EEXIST;
        }
    }
    sink.kind = SinkKind::write_through;
    return sink.fd >= 0;
}

#if KESTREL_LINUX
bool link_unnamed(int fd, int directory_fd, const char* name)
{
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc_path, directory_fd, name, AT_SYMLINK_FOLLOW) == 0;
}
#endif

#if KESTREL_LINUX
bool reserve_space(int fd, std::uint64_t old_length, std::uint64_t length)
{
    if (length <= old_length)
        return true;
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_length),
                     static_cast<off_t>(length - old_length)) == 0 ||
           (errno != ENOSPC && errno != EDQUOT && errno != EFBIG);
}

// Truncating to the length a file already has need not free the blocks kept
// past its end, so those are punched out as well.
void give_back_space(int fd, std::uint64_t old_length, std::uint64_t length)
{
    (void)!ftruncate(fd, static_cast<off_t>(old_length));
    if (length > old_length)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_length),
                  static_cast<off_t>(length - old_length));
}
#else
bool reserve_space(int, std::uint64_t, std::uint64_t)
{
    return true;
}

void give_back_space(int fd, std::uint64_t old_length, std::uint64_t)
{
    (void)!ftruncate(fd, static_cast<off_t>(old_length));
}
#endif

// A rewrite in place keeps the bytes it overwrites in a named backup that has
// reached the disk, so that even SIGKILL or a power cut leaves them somewhere
// the next run looks: a fixed name in each of three directories, so that
// finding one costs a few system calls and never a directory scan.
//
// The backup begins with one line of text saying which file it belongs to and
// where its old bytes begin, then a checksum of each block of the database
// the run was writing (to recognise a prefix of it), then the old bytes.

constexpr std::uint64_t backup_block = 4096;

/// The three places a backup may be, most lasting first: /var/tmp survives a
/// reboot where /tmp and $TMPDIR may be memory.
int backup_directories(const char* (&directories)[3])
{
    int count = 0;
    directories[count++] = "/var/tmp";
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] != '\0' && std::strcmp(tmpdir, "/var/tmp") != 0 &&
        std::strcmp(tmpdir, "/tmp") != 0)
        directories[count++] = tmpdir;
    directories[count++] = "/tmp";
    return count;
}

/// The backup's name says whose it is and which file it belongs to.
void backup_name(const struct stat& target, char (&name)[96])
{
    std::snprintf(name, sizeof name, "kestrel-backup-%lu-%llu-%llu", static_cast<unsigned long>(geteuid()),
                  static_cast<unsigned long long>(target.st_dev), static_cast<unsigned long long>(target.st_ino));
}

std::uint64_t block_checksum(const unsigned char* bytes, std::size_t count)
{
    std::uint64_t hash = 0x84222325cbf29ce4ull ^ count;
    std::size_t at = 0;
    for (; at + 8 <= count; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
        hash ^= hash >> 29;
    }
    for (; at < count; ++at)
        hash = (hash ^ bytes[at]) * 0x100000001b3ull;
    return hash;
}

void store_u64(unsigned char* into, std::uint64_t value)
{
    for (int i = 7; i >= 0; --i) {
        into[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

std::uint64_t load_u64(const unsigned char* from)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | from[i];
    return value;
}

bool read_all_at(int fd, std::uint64_t offset, unsigned char* into, std::size_t count)
{
    while (count > 0) {
        const ssize_t got = pread(fd, into, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

/// Copies length bytes of one file at one offset to another at another.
/// With watch_signals it gives up as soon as a request to stop is pending.
bool copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::uint64_t length,
                bool watch_signals)
{
    for (std::uint64_t done = 0; done < length;) {
        if (watch_signals && signal_pending())
            return false;
        const std::size_t wanted =
            length - done < copy_chunk ? static_cast<std::size_t>(length - done) : copy_chunk;
        if (!read_all_at(from, from_offset + done, copy_buffer, wanted) ||
            !pwrite_all(to, to_offset + done, copy_buffer, wanted))
            return false;
        done += wanted;
    }
    return true;
}

struct BackupHeader {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned long owner = 0;
    std::uint64_t old_length = 0;
    std::uint64_t new_length = 0;
    /// Where the checksums begin (just past the line) and where the old bytes do.
    std::uint64_t checksums_at = 0;
    std::uint64_t old_at = 0;
};

std::uint64_t block_count(std::uint64_t length)
{
    return (length + backup_block - 1) / backup_block;
}

/// The header line; its length is where the checksums begin.
int format_backup_line(char (&line)[256], const BackupHeader& header)
{
    return std::snprintf(line, sizeof line,
                         "kestrel backup: device %llu inode %llu owner %lu: %llu old bytes at offset %llu, "
                         "under a database of %llu bytes\n",
                         header.device, header.inode, header.owner,
                         static_cast<unsigned long long>(header.old_length),
                         static_cast<unsigned long long>(header.old_at),
                         static_cast<unsigned long long>(header.new_length));
}

bool parse_backup_line(int fd, BackupHeader& header)
{
    char line[256] = {};
    const ssize_t got = pread(fd, line, sizeof line - 1, 0);
    if (got <= 0)
        return false;
    char* end = static_cast<char*>(std::memchr(line, '\n', static_cast<std::size_t>(got)));
    if (end == nullptr)
        return false;
    *end = '\0';
    unsigned long long old_length = 0;
    unsigned long long old_at = 0;
    unsigned long long new_length = 0;
    if (std::sscanf(line,
                    "kestrel backup: device %llu inode %llu owner %lu: %llu old bytes at offset %llu, "
                    "under a database of %llu bytes",
                    &header.device, &header.inode, &header.owner, &old_length, &old_at, &new_length) != 6)
        return false;
    header.old_length = old_length;
    header.old_at = old_at;
    header.new_length = new_length;
    header.checksums_at = static_cast<std::uint64_t>(end - line) + 1;
    return header.old_at >= header.checksums_at + 8 * block_count(header.new_length);
}

/// Where a backup lives: its directory and name, to remove it at the end.
struct Backup {
    int fd = -1;
    int directory_fd = -1;
    char name[96] = {};
    /// Where the old bytes begin in it.
    std::uint64_t old_at = 0;
};

void close_backup(Backup& backup, bool remove)
{
    if (remove && backup.directory_fd >= 0 && backup.name[0] != '\0') {
        unlinkat(backup.directory_fd, backup.name, 0);
        fsync(backup.directory_fd);
    }
    if (backup.fd >= 0)
        close(backup.fd);
    if (backup.directory_fd >= 0)
        close(backup.directory_fd);
    backup = Backup{};
}

/// Writes the header, the checksums of the database in database_fd and the
/// old bytes of the target, and syncs file and directory.
bool fill_backup(const Backup& backup, const BackupHeader& header, int database_fd, int target_fd)
{
    char line[256];
    const int line_length = format_backup_line(line, header);
    if (line_length <= 0 || !pwrite_all(backup.fd, 0, reinterpret_cast<const unsigned char*>(line),
                                        static_cast<std::size_t>(line_length)))
        return false;
    static unsigned char sums[copy_chunk / backup_block * 8];
    std::uint64_t at = header.checksums_at;
    for (std::uint64_t offset = 0; offset < header.new_length; offset += copy_chunk) {
        const std::size_t wanted = header.new_length - offset < copy_chunk
                                       ? static_cast<std::size_t>(header.new_length - offset)
                                       : copy_chunk;
        if (!read_all_at(database_fd, offset, copy_buffer, wanted))
            return false;
        std::size_t count = 0;
        for (std::size_t block = 0; block < wanted; block += backup_block) {
            const std::size_t size = wanted - block < backup_block ? wanted - block : backup_block;
            store_u64(sums + 8 * count++, block_checksum(copy_buffer + block, size));
        }
        if (!pwrite_all(backup.fd, at, sums, 8 * count))
            return false;
        at += 8 * count;
    }
    return !signal_pending() && copy_range(target_fd, 0, backup.fd, header.old_at, header.old_length, true) &&
           fsync(backup.fd) == 0;
}

/// A named backup in the first of the three places that takes it. A name
/// someone else holds there, of any kind, is passed over for the next place.
bool make_backup(Backup& backup, const BackupHeader& header, const struct stat& target, int database_fd,
                 int target_fd)
{
    const char* directories[3];
    const int count = backup_directories(directories);
    for (int i = 0; i < count; ++i) {
        backup.directory_fd = open(directories[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (backup.directory_fd < 0)
            continue;
        backup_name(target, backup.name);
        // Made without a name and given one only once complete, where the
        // system allows, so that a run killed meanwhile leaves no half backup.
        bool unnamed = false;
#if KESTREL_LINUX
        backup.fd = open_unnamed(backup.directory_fd, 0600);
        unnamed = backup.fd >= 0;
#endif
        if (!unnamed)
            backup.fd = openat(backup.directory_fd, backup.name,
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool made = backup.fd >= 0 && fill_backup(backup, header, database_fd, target_fd);
#if KESTREL_LINUX
        if (made && unnamed)
            made = link_unnamed(backup.fd, backup.directory_fd, backup.name);
#endif
        if (made && fsync(backup.directory_fd) == 0) {
            backup.old_at = header.old_at;
            return true;
        }
        if (unnamed && !made)
            backup.name[0] = '\0';
        close_backup(backup, backup.fd >= 0 && backup.name[0] != '\0');
    }
    return false;
}

BackupHeader header_for(const struct stat& target, std::uint64_t new_length)
{
    BackupHeader header;
    header.device = static_cast<unsigned long long>(target.st_dev);
    header.inode = static_cast<unsigned long long>(target.st_ino);
    header.owner = static_cast<unsigned long>(target.st_uid);
    header.old_length = static_cast<std::uint64_t>(target.st_size);
    header.new_length = new_length;
    char line[256];
    header.checksums_at = static_cast<std::uint64_t>(format_backup_line(line, header));
    // The offset is written into the line itself, so room is left for its digits to grow.
    const std::uint64_t after_sums = header.checksums_at + 24 + 8 * block_count(new_length);
    header.old_at = (after_sums + backup_block - 1) / backup_block * backup_block;
    header.checksums_at = static_cast<std::uint64_t>(format_backup_line(line, header));
    return header;
}

/// Whether the file is what a run that died while writing the database could
/// have left over the old bytes: a prefix of the database over the old bytes,
/// or the whole database.
bool left_by_dead_run(int target_fd, int backup_fd, const BackupHeader& header)
{
    struct stat now {};
    if (fstat(target_fd, &now) != 0)
        return false;
    const std::uint64_t size = static_cast<std::uint64_t>(now.st_size);
    static unsigned char file_block[backup_block];
    static unsigned char old_block[backup_block];
    std::uint64_t prefix = 0;
    for (std::uint64_t block = 0; block < block_count(header.new_length); ++block) {
        const std::uint64_t start = block * backup_block;
        const std::uint64_t end = std::min(start + backup_block, header.new_length);
        unsigned char sum[8];
        if (end > size || !read_all_at(target_fd, start, file_block, static_cast<std::size_t>(end - start)) ||
            !read_all_at(backup_fd, header.checksums_at + 8 * block, sum, 8) ||
            block_checksum(file_block, static_cast<std::size_t>(end - start)) != load_u64(sum))
            break;
        prefix = end;
    }
    if (prefix == header.new_length && size == header.new_length)
        return true;
    if (size != std::max(header.old_length, prefix))
        return false;
    for (std::uint64_t at = prefix; at < size; at += backup_block) {
        const std::size_t count = static_cast<std::size_t>(std::min(backup_block, size - at));
        if (!read_all_at(target_fd, at, file_block, count) ||
            !read_all_at(backup_fd, header.old_at + at, old_block, count) ||
            std::memcmp(file_block, old_block, count) != 0)
            return false;
    }
    return true;
}

/// Puts the old bytes back from the end towards the start, so that a run that
/// dies meanwhile still leaves a prefix of the database over the old bytes.
bool put_old_bytes_back(int target_fd, int backup_fd, const BackupHeader& header)
{
    struct stat now {};
    if (fstat(target_fd, &now) != 0)
        return false;
    const std::uint64_t old_length = header.old_length;
    const std::uint64_t boundary = (old_length + backup_block - 1) / backup_block * backup_block;
    if (static_cast<std::uint64_t>(now.st_size) > boundary && ftruncate(target_fd, static_cast<off_t>(boundary)) != 0)
        return false;
    if (static_cast<std::uint64_t>(now.st_size) < old_length) {
        const std::uint64_t from = static_cast<std::uint64_t>(now.st_size);
        if (!copy_range(backup_fd, header.old_at + from, target_fd, from, old_length - from, false))
            return false;
    }
    for (std::uint64_t block = block_count(old_length); block-- > 0;) {
        const std::uint64_t start = block * backup_block;
        const std::uint64_t count = std::min(backup_block, old_length - start);
        if (!copy_range(backup_fd, header.old_at + start, target_fd, start, count, false))
            return false;
    }
    if (ftruncate(target_fd, static_cast<off_t>(old_length)) != 0)
        return false;
    // The space the dead run reserved past the old end goes back too.
    give_back_space(target_fd, old_length, header.new_length);
    return sync_data(target_fd) == 0;
}

enum class HealResult {
    nothing,
    healed,
    /// A backup of this file is there but the file changed since: both left alone.
    kept,
};

bool still_named(const char* path, const struct stat& opened)
{
    struct stat now {};
    return lstat(path, &now) == 0 && same_file(now, opened);
}

/// Looks for a backup of the target that a run which died left behind, and
/// puts its old bytes back when the file is still what that run could have
/// left. kept names the backup left alone.
HealResult heal_target(Sink& sink)
{
    const char* directories[3];
    const int count = backup_directories(directories);
    char name[96];
    backup_name(sink.target, name);
    for (int i = 0; i < count; ++i) {
        char path[PATH_MAX];
        if (std::snprintf(path, sizeof path, "%s/%s", directories[i], name) >= static_cast<int>(sizeof path))
            continue;
        const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info {};
        BackupHeader header;
        // Only a file of this user's that says it belongs to this very file is a backup.
        const bool own = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                         info.st_nlink == 1 && (info.st_mode & 077) == 0;
        const bool parsed = own && parse_backup_line(fd, header);
        const bool this_file = parsed && header.device == static_cast<unsigned long long>(sink.target.st_dev) &&
                               header.inode == static_cast<unsigned long long>(sink.target.st_ino) &&
                               header.owner == static_cast<unsigned long>(sink.target.st_uid);
        const bool complete =
            this_file && static_cast<std::uint64_t>(info.st_size) >= header.old_at + header.old_length;
        if (!own || (parsed && !this_file)) {
            close(fd);
            continue;
        }
        sigset_t previous;
        block_signals(previous);
        // A run rewriting the file holds its lock for as long as its backup
        // has a name: a backup still there once the lock is ours is a dead run's.
        if (!lock_exclusively(sink.target_fd) || !still_named(path, info)) {
            close(fd);
            restore_signals(previous);
            continue;
        }
        if (!complete) {
            // A run that died while it made its backup had not yet changed a
            // byte of the file: what it left under the name is of no use.
            const int directory_fd = open(directories[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (directory_fd >= 0) {
                unlinkat(directory_fd, name, 0);
                close(directory_fd);
            }
            close(fd);
            restore_signals(previous);
            continue;
        }
        bool healed = left_by_dead_run(sink.target_fd, fd, header) && put_old_bytes_back(sink.target_fd, fd, header);
        if (healed) {
            const int directory_fd = open(directories[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            healed = directory_fd >= 0 && unlinkat(directory_fd, name, 0) == 0;
            if (directory_fd >= 0) {
                fsync(directory_fd);
                close(directory_fd);
            }
        }
        close(fd);
        restore_signals(previous);
        if (!healed) {
            sink.kept_backup = path;
            return HealResult::kept;
        }
        if (fstat(sink.target_fd, &sink.target) != 0)
            return HealResult::kept;
        sink.path.found = sink.target;
        return HealResult::healed;
    }
    return HealResult::nothing;
}

bool plan_in_place(Sink& sink, bool readable)
{
    // Without the old bytes in hand a failure could not put them back.
    if (!readable) {
        errno = EACCES;
        return false;
    }
    if (!lock_exclusively(sink.target_fd))
        return false;
    sink.fd = open_private_file(-1);
    sink.kind = SinkKind::in_place;
    sink.seekable = true;
    return sink.fd >= 0;
}

bool plan_existing(Sink& sink)
{
    const ResolvedPath& path = sink.path;
    const int open_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool readable = true;
    sink.target_fd = openat(path.directory_fd, path.name, O_RDWR | open_flags);
    if (sink.target_fd < 0 && errno == EACCES) {
        readable = false;
        sink.target_fd = openat(path.directory_fd, path.name, O_WRONLY | open_flags);
    }
    // A file that cannot be opened for writing is not replaced either, as > would refuse it.
    if (sink.target_fd < 0 || fstat(sink.target_fd, &sink.target) != 0)
        return false;
    if (!S_ISREG(sink.target.st_mode) || !same_file(sink.target, path.found)) {
        errno = EEXIST;
        return false;
    }
    // What a run that died rewriting this file left is put right before anything reads it.
    if (readable)
        heal_target(sink);
    bool immutable_directory = false;
#if KESTREL_LINUX
    if (is_mount_point(sink.target_fd)) {
        errno = EBUSY;
        return false;
    }
    const int flags = directory_flags(path.directory_fd);
    if ((flags & FS_APPEND_FL) != 0) {
        // New names could be made there, but the old one can never be replaced.
        errno = EPERM;
        return false;
    }
    immutable_directory = (flags & FS_IMMUTABLE_FL) != 0;
#endif
    if (!immutable_directory) {
        sink.fd = create_temporary(sink, 0600);
        if (sink.fd >= 0) {
            sink.kind = SinkKind::replace;
            sink.seekable = true;
            return true;
        }
        if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ENOSPC &&
            errno != EDQUOT)
            return false;
    }
    return plan_in_place(sink, readable);
}

bool plan(Sink& sink, const char* path)
{
    if (!walk_output_path(path, sink.path))
        return false;
    switch (sink.path.kind) {
    case OutputKind::descriptor:
    case OutputKind::special:
        return plan_write_through(sink);
    case OutputKind::through_link:
        sink.fd = sink.path.descriptor;
        sink.path.descriptor = -1;
        sink.kind = SinkKind::write_through;
        sink.seekable = S_ISREG(sink.path.found.st_mode);
        sink.empty_first = sink.seekable;
        return true;
    case OutputKind::regular:
        return plan_existing(sink);
    case OutputKind::missing:
        break;
    }
    // The kernel applies the umask and any default ACL, exactly as for >.
    sink.fd = create_temporary(sink, 0666);
    sink.kind = SinkKind::create;
    sink.seekable = true;
    return sink.fd >= 0;
}


/// Gives the finished temporary the output's name. Signals wait meanwhile, so
/// that no temporary name outlives the run.
bool put_in_place(Sink& sink)
{
    const int directory_fd = sink.path.directory_fd;
    sigset_t previous;
    block_signals(previous);
    // A signal that already came ends the run before anything is replaced.
    if (signal_pending()) {
        restore_signals(previous);
        return false;
    }
    bool placed = false;
#if KESTREL_LINUX
    if (sink.unnamed) {
        // Once the database is in place a signal comes too late to undo the
        // run, and dying by it would tell the caller that the old file was
        // kept: the signals stay blocked to the end, and the run ends as it
        // finished.
        if (sink.kind == SinkKind::create && link_unnamed(sink.fd, directory_fd, sink.path.name))
            return true;
        // A name that exists, or appeared since the walk, is replaced by rename.
        if (sink.kind == SinkKind::replace || errno == EEXIST) {
            for (int attempt = 0; attempt < 100 && !placed; ++attempt) {
                make_temporary_name(sink.temporary_name);
                placed = link_unnamed(sink.fd, directory_fd, sink.temporary_name);
                if (!placed && errno != EEXIST)
                    break;
            }
        }
        if (!placed) {
            sink.temporary_name[0] = '\0';
            restore_signals(previous);
            return false;
        }
        arm_cleanup(directory_fd, sink.temporary_name);
    }
#endif
    placed = renameat(directory_fd, sink.temporary_name, directory_fd, sink.path.name) == 0;
    if (!placed)
        unlinkat(directory_fd, sink.temporary_name, 0);
    sink.temporary_name[0] = '\0';
    disarm_cleanup();
    if (!placed)
        restore_signals(previous);
    return placed;
}

CommitResult commit_by_name(Sink& sink)
{
    if (sink.kind == SinkKind::replace) {
        if (!copy_metadata(sink)) {
            abandon_output(sink);
            return CommitResult::uncreatable;
        }
        // The old database is only let go once the new one is on the disk.
        if (sync_data(sink.fd) != 0) {
            abandon_output(sink);
            return CommitResult::write_error;
        }
        // Another process may have put something else under the name meanwhile:
        // the old file's owner and mode are not given to that.
        struct stat now {};
        if (fstatat(sink.path.directory_fd, sink.path.name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(now, sink.target)) {
            abandon_output(sink);
            return CommitResult::uncreatable;
        }
    }
    if (!sink.unnamed && close(sink.fd) != 0) {
        sink.fd = -1;
        abandon_output(sink);
        return CommitResult::write_error;
    }
    if (!sink.unnamed)
        sink.fd = -1;
    const bool placed = put_in_place(sink);
    if (!placed) {
        abandon_output(sink);
        return CommitResult::uncreatable;
    }
    release(sink);
    return CommitResult::done;
}


CommitResult commit_in_place(Sink& sink)
{
    const std::uint64_t length = sink.length;
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        length > limit.rlim_cur) {
        abandon_output(sink);
        return CommitResult::write_error;
    }
    struct stat old {};
    if (fstat(sink.target_fd, &old) != 0) {
        abandon_output(sink);
        return CommitResult::write_error;
    }
    const std::uint64_t old_length = static_cast<std::uint64_t>(old.st_size);
    // The space is reserved before the first byte changes, so that a full disk
    // is found while the old file is still whole.
    if (!reserve_space(sink.target_fd, old_length, length)) {
        give_back_space(sink.target_fd, old_length, length);
        abandon_output(sink);
        return CommitResult::write_error;
    }
    // Signals wait from here on, so that no half-made backup is left under its
    // name; one that comes while it is made ends the run before a byte changes.
    sigset_t previous;
    block_signals(previous);
    Backup backup;
    const BackupHeader header = header_for(old, length);
    if (!make_backup(backup, header, old, sink.fd, sink.target_fd) && !signal_pending()) {
        // With no place for a named backup the old bytes are still kept aside,
        // though only for as long as the process lives.
        backup.fd = open_private_file(-1);
        backup.old_at = 0;
        if (backup.fd < 0 || !copy_range(sink.target_fd, 0, backup.fd, 0, old_length, true)) {
            close_backup(backup, false);
            give_back_space(sink.target_fd, old_length, length);
            abandon_output(sink);
            restore_signals(previous);
            return CommitResult::uncreatable;
        }
    }
    const bool rewritten = copy_between(sink.fd, sink.target_fd, length, true) &&
                           ftruncate(sink.target_fd, static_cast<off_t>(length)) == 0 &&
                           sync_data(sink.target_fd) == 0 && !signal_pending();
    bool restored = false;
    if (!rewritten) {
        restored = copy_range(backup.fd, backup.old_at, sink.target_fd, 0, old_length, false);
        give_back_space(sink.target_fd, old_length, length);
        restored = sync_data(sink.target_fd) == 0 && restored;
    }
    // A backup whose bytes could not be put back stays for the next run.
    close_backup(backup, rewritten || restored);
    release(sink);
    // A signal that came meanwhile ends the process here, the old file put
    // back; after a rewrite that succeeded, it comes too late and stays blocked.
    if (!rewritten)
        restore_signals(previous);
    return rewritten ? CommitResult::done : CommitResult::write_error;
}

bool empty_if_first(Sink& sink)
{
    if (!sink.empty_first)
        return true;
    sink.empty_first = false;
    if (ftruncate(sink.fd, 0) == 0)
        return true;
    sink.error = errno;
    return false;
}

}  // namespace

bool prepare_output(Sink& sink, const char* path)
{
    return plan(sink, path);
}

bool sink_write(Sink& sink, const ByteSpan* pieces, int count)
{
    if (sink.error != 0 || !empty_if_first(sink))
        return false;
    static iovec vectors[max_gathered_spans];
    int used = 0;
    for (int i = 0; i < count && used < max_gathered_spans; ++i) {
        // An empty piece would make a write of nothing look like a failure.
        if (pieces[i].size > 0)
            vectors[used++] = iovec{const_cast<unsigned char*>(pieces[i].bytes), pieces[i].size};
    }
    int first = 0;
    while (first < used) {
        ssize_t done = writev(sink.fd, vectors + first, used - first);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            sink.error = done == 0 ? EIO : errno;
            return false;
        }
        sink.length += static_cast<std::uint64_t>(done);
        // A short write may stop inside any piece; the rest is written from there.
        while (first < used && static_cast<std::size_t>(done) >= vectors[first].iov_len) {
            done -= static_cast<ssize_t>(vectors[first].iov_len);
            first++;
        }
        if (first < used) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + done;
            vectors[first].iov_len -= static_cast<std::size_t>(done);
        }
    }
    return true;
}

bool sink_write_at(Sink& sink, std::uint64_t offset, const void* bytes, std::size_t count)
{
    if (sink.error != 0)
        return false;
    if (!pwrite_all(sink.fd, offset, static_cast<const unsigned char*>(bytes), count)) {
        sink.error = errno;
        return false;
    }
    return true;
}

CopyResult sink_copy(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count)
{
    CopyResult result;
    if (sink.error != 0 || !empty_if_first(sink))
        return result;
#if KESTREL_LINUX
    // The kernel copies without a trip through this process. Where it cannot
    // (another filesystem, a device, an appending descriptor), or fails midway,
    // the plain loop below carries on from where it stopped and tells a read
    // error from a write error.
    off_t from = static_cast<off_t>(offset);
    while (result.copied < count) {
        const std::uint64_t left = count - result.copied;
        const ssize_t got = copy_file_range(input_fd, &from, sink.fd, nullptr,
                                            left < (1u << 30) ? static_cast<std::size_t>(left) : (1u << 30), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.copied += static_cast<std::uint64_t>(got);
        sink.length += static_cast<std::uint64_t>(got);
    }
#endif
    while (result.copied < count) {
        const std::uint64_t left = count - result.copied;
        const std::size_t wanted = left < copy_chunk ? static_cast<std::size_t>(left) : copy_chunk;
        const ssize_t got = pread(input_fd, copy_buffer, wanted, static_cast<off_t>(offset + result.copied));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            result.input_failed = true;
            break;
        }
        const ByteSpan piece{copy_buffer, static_cast<std::size_t>(got)};
        if (!sink_write(sink, &piece, 1))
            break;
        result.copied += static_cast<std::uint64_t>(got);
    }
    return result;
}

CommitResult commit_output(Sink& sink)
{
    switch (sink.kind) {
    case SinkKind::write_through: {
        const bool closed = close(sink.fd) == 0;
        sink.fd = -1;
        release(sink);
        return closed ? CommitResult::done : CommitResult::write_error;
    }
    case SinkKind::in_place:
        return commit_in_place(sink);
    case SinkKind::create:
    case SinkKind::replace:
        break;
    }
    return commit_by_name(sink);
}

void abandon_output(Sink& sink)
{
    if (sink.temporary_name[0] != '\0' && sink.path.directory_fd >= 0) {
        sigset_t previous;
        block_signals(previous);
        unlinkat(sink.path.directory_fd, sink.temporary_name, 0);
        sink.temporary_name[0] = '\0';
        disarm_cleanup();
        restore_signals(previous);
    }
    release(sink);
}

int open_private_file(int directory_fd)
{
    if (directory_fd >= 0) {
        const int fd = private_file_in(directory_fd);
        if (fd >= 0)
            return fd;
    }
    // A $TMPDIR that cannot take the file is passed over for /tmp.
    const char* tmpdir = std::getenv("TMPDIR");
    const char* const candidates[] = {tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : nullptr, "/tmp"};
    int error = errno;
    for (const char* candidate : candidates) {
        if (candidate == nullptr)
            continue;
        const int temporary_directory = open(candidate, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (temporary_directory < 0) {
            error = errno;
            continue;
        }
        const int fd = private_file_in(temporary_directory);
        error = errno;
        close(temporary_directory);
        if (fd >= 0)
            return fd;
    }
    errno = error;
    return -1;
}

void install_signal_cleanup()
{
    sigprocmask(SIG_BLOCK, nullptr, &blocked_at_start);
    cleanup.wanted = true;
}
