// The named backup of a file rewritten in place, and the heal of one a dead run left, on POSIX systems.
#include "os/backup_posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "os/descriptor.h"
#include "os/signals_posix.h"
#include "os/unnamed_posix.h"

#if KESTREL_LINUX
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <sys/xattr.h>
#elif defined(__FreeBSD__) || defined(__NetBSD__)
#include <sys/extattr.h>
#endif

namespace kestrel {

// A rewrite in place changes no byte of the file before the bytes it
// overwrites stand in a named backup that has reached the disk, so that even
// SIGKILL or a power cut leaves them where the next run looks: a fixed name
// in each of four places, so that finding one costs an open a place and never
// a directory scan. The first place is one no other user can write, so that
// no one can take the name there; the shared ones follow.
//
// The backup begins with one line of text saying which file it belongs to and
// where its old bytes begin, then a checksum of each 4 KiB block of the
// database the run was writing, and of the block the old length cuts as far
// as the old length, then the old bytes. The rewrite goes forwards and the
// put-back sets the old length first, then copies old blocks from the last to
// the first: every state either leaves is a file whose every block is old or
// new, which is what the heal accepts, so a death during the heal or the
// put-back is healed by the next run as the first death was.

namespace {

constexpr std::uint64_t backup_block = 4096;

/// The user's own state directory, as the XDG rules place it; empty when there is none.
std::string state_directory()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative path is no valid setting, and is passed over.
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/kestrel";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return "";
    return std::string(home) + "/.local/state/kestrel";
}

/// Makes the missing directories of path 0700, once $HOME is the user's own.
void make_state_directory(const std::string& path)
{
    const char* home = std::getenv("HOME");
    struct stat info {};
    if (home == nullptr || home[0] != '/' || stat(home, &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != geteuid())
        return;
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return;
        if (slash == std::string::npos)
            return;
    }
}

/// Opens the directory at an absolute path, following only links owned by
/// the user or root, and only when it is the user's own with no group or
/// other access and no directory on the way is open to another user's
/// writes; -1 otherwise, with errno EPERM for a directory not to be trusted.
int open_private_directory(const std::string& path)
{
    std::string rest = path;
    int links = 0;
    int at = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (at >= 0) {
        // Whoever may write a directory on the way may move what lies below
        // it, backups and all: each one is the user's or root's and writable
        // by no one else, a sticky one such as /tmp included.
        struct stat here {};
        if (fstat(at, &here) != 0 || (here.st_uid != geteuid() && here.st_uid != 0) ||
            (here.st_mode & 022) != 0) {
            close(at);
            errno = EPERM;
            return -1;
        }
        while (!rest.empty() && rest[0] == '/')
            rest.erase(0, 1);
        if (rest.empty())
            break;
        const std::size_t slash = rest.find('/');
        const std::string part = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
        struct stat info {};
        if (fstatat(at, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            close(at);
            return -1;
        }
        if (S_ISLNK(info.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = readlinkat(at, part.c_str(), target, sizeof target - 1);
            if ((info.st_uid != geteuid() && info.st_uid != 0) || length <= 0 || ++links > 40) {
                close(at);
                return -1;
            }
            rest = std::string(target, static_cast<std::size_t>(length)) + "/" + rest;
            if (target[0] == '/') {
                close(at);
                at = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            }
            continue;
        }
        const int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(at);
        at = next;
    }
    struct stat info {};
    if (at >= 0 && (fstat(at, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
                    (info.st_mode & 077) != 0)) {
        close(at);
        errno = EPERM;
        return -1;
    }
    return at;
}

/// The places a backup may be, in the order they are tried: the user's own
/// first, then /var/tmp, which survives a reboot where /tmp and $TMPDIR may
/// be memory.
int backup_places(std::string (&places)[4])
{
    int count = 0;
    places[count] = state_directory();
    if (!places[count].empty())
        ++count;
    places[count++] = "/var/tmp";
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] != '\0' && std::strcmp(tmpdir, "/var/tmp") != 0 &&
        std::strcmp(tmpdir, "/tmp") != 0 && (count < 2 || places[0] != tmpdir))
        places[count++] = tmpdir;
    places[count++] = "/tmp";
    return count;
}

/// The place's directory, or -1; the user's own only when it is private.
int open_place(const std::string& place, bool own)
{
    if (own)
        return open_private_directory(place);
    return open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool is_state_place(const std::string (&places)[4], int i)
{
    return i == 0 && places[0] != "/var/tmp";
}

/// The file's birth time, or else its inode's generation, as text for a
/// name; empty when the system keeps neither.
void file_birth(int fd, char (&birth)[48])
{
    birth[0] = '\0';
#if KESTREL_TEST_NO_IDENTITY
    // A build for the tests alone, standing for a file system that keeps neither.
    (void)fd;
#elif KESTREL_LINUX
    struct statx info {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &info) == 0 && (info.stx_mask & STATX_BTIME) != 0) {
        std::snprintf(birth, sizeof birth, "%lld.%09u", static_cast<long long>(info.stx_btime.tv_sec),
                      static_cast<unsigned>(info.stx_btime.tv_nsec));
        return;
    }
    int generation = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
        std::snprintf(birth, sizeof birth, "g%u", static_cast<unsigned>(generation));
#elif defined(__APPLE__)
    struct stat info {};
    if (fstat(fd, &info) == 0)
        std::snprintf(birth, sizeof birth, "%lld.%09ld", static_cast<long long>(info.st_birthtimespec.tv_sec),
                      static_cast<long>(info.st_birthtimespec.tv_nsec));
#elif defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_birthtim.tv_sec > 0)
        std::snprintf(birth, sizeof birth, "%lld.%09ld", static_cast<long long>(info.st_birthtim.tv_sec),
                      static_cast<long>(info.st_birthtim.tv_nsec));
#else
    (void)fd;
#endif
}

/// The backup's name says whose it is and which file it belongs to.
void backup_name(const BackupHeader& header, char (&name)[128])
{
    std::snprintf(name, sizeof name, "kestrel-backup-%lu-%llu-%llu%s%s", static_cast<unsigned long>(geteuid()),
                  header.device, header.inode, header.birth[0] != '\0' ? "-" : "", header.birth);
}

// The mark on the file itself is what tells any run, whoever's, that a
// rewrite of it began and did not finish: a backup's name says whose it is,
// and no other user's run would look for it. Only someone who may write the
// file can set one, and it holds no byte of the file.

/// The mark's value; the backup's path comes last and runs to the end.
std::string mark_text(const BackupHeader& header, const std::string& backup_path)
{
    char start[160];
    std::snprintf(start, sizeof start, "kestrel rewrite: owner %lu device %llu inode %llu birth %s backup ",
                  static_cast<unsigned long>(geteuid()), header.device, header.inode,
                  header.birth[0] != '\0' ? header.birth : "none");
    return start + backup_path;
}

/// 0, or errno; ENOTSUP where the file system keeps no attribute.
int set_mark_value(int fd, const std::string& value)
{
#if KESTREL_LINUX
    return fsetxattr(fd, kestrel::rewrite_mark_name, value.data(), value.size(), 0) == 0 ? 0 : errno;
#elif defined(__APPLE__)
    return fsetxattr(fd, kestrel::rewrite_mark_name, value.data(), value.size(), 0, 0) == 0 ? 0 : errno;
#elif defined(__FreeBSD__) || defined(__NetBSD__)
    const ssize_t set = extattr_set_fd(fd, EXTATTR_NAMESPACE_USER, kestrel::rewrite_mark_name + 5, value.data(),
                                       value.size());
    return set == static_cast<ssize_t>(value.size()) ? 0 : set < 0 ? errno : EIO;
#else
    // A system without extended attributes can keep no mark.
    (void)fd;
    (void)value;
    return ENOTSUP;
#endif
}

/// The mark's value: its length, 0 with none there, or -1 with errno set.
ssize_t get_mark_value(int fd, char* value, std::size_t room)
{
#if KESTREL_LINUX
    const ssize_t got = fgetxattr(fd, kestrel::rewrite_mark_name, value, room);
    if (got < 0 && (errno == ENODATA || errno == ENOTSUP))
        return 0;
    return got;
#elif defined(__APPLE__)
    const ssize_t got = fgetxattr(fd, kestrel::rewrite_mark_name, value, room, 0, 0);
    if (got < 0 && (errno == ENOATTR || errno == ENOTSUP))
        return 0;
    return got;
#elif defined(__FreeBSD__) || defined(__NetBSD__)
    const ssize_t got = extattr_get_fd(fd, EXTATTR_NAMESPACE_USER, kestrel::rewrite_mark_name + 5, value, room);
    if (got < 0 && (errno == ENOATTR || errno == EOPNOTSUPP))
        return 0;
    return got;
#else
    (void)fd;
    (void)value;
    (void)room;
    return 0;
#endif
}

void remove_mark(int fd)
{
#if KESTREL_LINUX
    fremovexattr(fd, kestrel::rewrite_mark_name);
#elif defined(__APPLE__)
    fremovexattr(fd, kestrel::rewrite_mark_name, 0);
#elif defined(__FreeBSD__) || defined(__NetBSD__)
    extattr_delete_fd(fd, EXTATTR_NAMESPACE_USER, kestrel::rewrite_mark_name + 5);
#else
    (void)fd;
#endif
}

/// A mark as read back.
struct Mark {
    unsigned long owner = 0;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char birth[48] = {};
    std::string backup;
};

/// 1 with a mark read, 0 with none, -1 with errno set when it cannot be read;
/// a value that is no mark of ours reads as a mark of no file.
int read_mark(int fd, Mark& mark)
{
    char value[PATH_MAX + 256];
    const ssize_t got = get_mark_value(fd, value, sizeof value - 1);
    if (got <= 0)
        return got < 0 ? -1 : 0;
    value[got] = '\0';
    int used = 0;
    if (std::sscanf(value, "kestrel rewrite: owner %lu device %llu inode %llu birth %47s backup %n", &mark.owner,
                    &mark.device, &mark.inode, mark.birth, &used) != 4 ||
        used <= 0) {
        mark = Mark{};
        mark.owner = geteuid();
        std::snprintf(mark.birth, sizeof mark.birth, "unreadable");
        return 1;
    }
    if (std::strcmp(mark.birth, "none") == 0)
        mark.birth[0] = '\0';
    mark.backup.assign(value + used, static_cast<std::size_t>(got - used));
    return 1;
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

std::uint64_t block_count(std::uint64_t length)
{
    return (length + backup_block - 1) / backup_block;
}

/// The block of the database the old length cuts, checksummed as far as the
/// old length: what a put-back leaves of it once the length is set back.
bool has_cut_block(const BackupHeader& header)
{
    return header.old_length < header.new_length && header.old_length % backup_block != 0;
}

/// The checksums: one a block of the database, then the cut block's.
std::uint64_t checksum_count(const BackupHeader& header)
{
    return block_count(header.new_length) + 1;
}

/// The header line; its length is where the checksums begin.
int format_backup_line(char (&line)[256], const BackupHeader& header)
{
    return std::snprintf(line, sizeof line,
                         "kestrel backup: device %llu inode %llu owner %lu birth %s: %llu old bytes at offset %llu, "
                         "under a database of %llu bytes\n",
                         header.device, header.inode, header.owner, header.birth[0] != '\0' ? header.birth : "none",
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
                    "kestrel backup: device %llu inode %llu owner %lu birth %47[^:]: %llu old bytes at offset %llu, "
                    "under a database of %llu bytes",
                    &header.device, &header.inode, &header.owner, header.birth, &old_length, &old_at,
                    &new_length) != 7)
        return false;
    if (std::strcmp(header.birth, "none") == 0)
        header.birth[0] = '\0';
    header.old_length = old_length;
    header.old_at = old_at;
    header.new_length = new_length;
    header.checksums_at = static_cast<std::uint64_t>(end - line) + 1;
    return header.old_at >= header.checksums_at + 8 * checksum_count(header);
}

/// Writes the header, the checksums of the database in database_fd and the
/// old bytes of the target, and syncs the backup.
bool fill_backup(int fd, const BackupHeader& header, int database_fd, int target_fd)
{
    char line[256];
    const int line_length = format_backup_line(line, header);
    if (line_length <= 0 ||
        !pwrite_all(fd, 0, reinterpret_cast<const unsigned char*>(line), static_cast<std::size_t>(line_length)))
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
        if (!pwrite_all(fd, at, sums, 8 * count))
            return false;
        at += 8 * count;
    }
    unsigned char cut[8] = {};
    if (has_cut_block(header)) {
        const std::uint64_t start = header.old_length / backup_block * backup_block;
        const std::size_t size = static_cast<std::size_t>(header.old_length - start);
        if (!read_all_at(database_fd, start, copy_buffer, size))
            return false;
        store_u64(cut, block_checksum(copy_buffer, size));
    }
    return pwrite_all(fd, at, cut, sizeof cut) &&
           copy_range(target_fd, 0, fd, header.old_at, header.old_length, true) && fsync(fd) == 0;
}

/// Made without a name and given one only once complete where the system
/// allows, so that a run killed meanwhile leaves no half backup; a name
/// taken is passed over like a place that cannot take the backup.
bool make_backup_in(Backup& backup, const BackupHeader& header, int database_fd, int target_fd,
                    sigset_t& previous)
{
    // A name already taken costs no byte: the place is passed over before the backup is filled.
    struct stat taken {};
    if (fstatat(backup.directory_fd, backup.name, &taken, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        backup.name[0] = '\0';
        return false;
    }
#if KESTREL_LINUX
    backup.fd = open_unnamed(backup.directory_fd, 0600);
    if (backup.fd >= 0) {
        if (fill_backup(backup.fd, header, database_fd, target_fd)) {
            block_signals(previous);
            if (link_unnamed(backup.fd, backup.directory_fd, backup.name))
                return true;
            restore_signals(previous);
        }
        backup.name[0] = '\0';
        return false;
    }
    if (!unnamed_unsupported(errno)) {
        backup.name[0] = '\0';
        return false;
    }
#endif
    // A signal while it is made removes the half backup before the run ends,
    // as it would a temporary's name: the name and the cleanup come together.
    block_signals(previous);
    install_handlers_once();
    backup.fd = openat(backup.directory_fd, backup.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (backup.fd >= 0)
        arm_cleanup(backup.directory_fd, backup.name);
    restore_signals(previous);
    if (backup.fd < 0) {
        backup.name[0] = '\0';
        return false;
    }
    const bool filled = fill_backup(backup.fd, header, database_fd, target_fd);
    block_signals(previous);
    // Removed under a name this run made, so that what goes is only its own.
    if (!filled) {
        unlinkat(backup.directory_fd, backup.name, 0);
        backup.name[0] = '\0';
    }
    disarm_cleanup();
    if (!filled)
        restore_signals(previous);
    return filled;
}
}  // namespace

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

bool make_backup(Backup& backup, const BackupHeader& header, int database_fd, int target_fd, sigset_t& previous)
{
    std::string places[4];
    const int count = backup_places(places);
    places_tried_by_os.clear();
    for (int i = 0; i < count && !signal_pending(); ++i) {
        const bool own = is_state_place(places, i);
        places_tried_by_os.push_back(places[i]);
        if (own)
            make_state_directory(places[i]);
        backup.directory_fd = open_place(places[i], own);
        if (backup.directory_fd < 0)
            continue;
        backup_name(header, backup.name);
        backup.header = header;
        backup.path = places[i] + "/" + backup.name;
        if (make_backup_in(backup, header, database_fd, target_fd, previous)) {
            if (fsync(backup.directory_fd) == 0)
                return true;
            close_backup(backup, true);
            restore_signals(previous);
            continue;
        }
        close_backup(backup, backup.name[0] != '\0');
    }
    return false;
}

bool header_for(int target_fd, const struct stat& target, std::uint64_t new_length, BackupHeader& header)
{
    header = BackupHeader{};
    header.device = static_cast<unsigned long long>(target.st_dev);
    header.inode = static_cast<unsigned long long>(target.st_ino);
    header.owner = static_cast<unsigned long>(target.st_uid);
    file_birth(target_fd, header.birth);
    header.old_length = static_cast<std::uint64_t>(target.st_size);
    header.new_length = new_length;
    char line[256];
    const int first = format_backup_line(line, header);
    if (first <= 0 || first >= static_cast<int>(sizeof line))
        return false;
    header.checksums_at = static_cast<std::uint64_t>(first);
    // The offset is written into the line itself, so room is left for its digits to grow.
    const std::uint64_t after_sums = header.checksums_at + 24 + 8 * checksum_count(header);
    header.old_at = (after_sums + backup_block - 1) / backup_block * backup_block;
    header.checksums_at = static_cast<std::uint64_t>(format_backup_line(line, header));
    return true;
}

namespace {

bool all_zeros(const unsigned char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

/// Whether the file's bytes from `from` to `to` (inside one block) are the
/// old bytes where the old file had them and zeros past its end.
bool old_or_zero_tail(const unsigned char* file_block, std::uint64_t start, std::uint64_t from, std::uint64_t to,
                      const unsigned char* old_block, std::uint64_t old_length, bool zeros_allowed)
{
    if (from >= to)
        return true;
    const std::uint64_t old_end = std::min(to, std::max(from, old_length));
    const std::size_t a = static_cast<std::size_t>(from - start);
    const std::size_t b = static_cast<std::size_t>(old_end - start);
    const std::size_t c = static_cast<std::size_t>(to - start);
    const bool old_part = std::memcmp(file_block + a, old_block + a, b - a) == 0 ||
                          (zeros_allowed && all_zeros(file_block + a, b - a));
    return old_part && all_zeros(file_block + b, c - b);
}

/// Whether the file is one a run that died rewriting it, or putting its old
/// bytes back, could have left: its length between the old and the new
/// database's, and every block the old one or the new one, where past the
/// shorter of the two a block may also be zeros or absent.
enum class Verdict {
    left_by_dead_run,
    changed,
    /// A read failed, errno saying why: what the file holds cannot be told.
    unreadable,
};

Verdict judge_file(int target_fd, int backup_fd, const BackupHeader& header)
{
    struct stat now {};
    if (fstat(target_fd, &now) != 0)
        return Verdict::unreadable;
    const std::uint64_t size = static_cast<std::uint64_t>(now.st_size);
    const std::uint64_t old_length = header.old_length;
    const std::uint64_t new_length = header.new_length;
    const std::uint64_t shorter = std::min(old_length, new_length);
    if (size < shorter || size > std::max(old_length, new_length))
        return Verdict::changed;
    static unsigned char file_block[backup_block];
    static unsigned char old_block[backup_block];
    unsigned char sum[8];
    unsigned char cut_sum[8] = {};
    if (!read_all_at(backup_fd, header.checksums_at + 8 * block_count(new_length), cut_sum, 8))
        return Verdict::unreadable;
    for (std::uint64_t block = 0; block < block_count(size); ++block) {
        const std::uint64_t start = block * backup_block;
        const std::uint64_t end = std::min(start + backup_block, size);
        const std::size_t count = static_cast<std::size_t>(end - start);
        std::memset(old_block, 0, sizeof old_block);
        if (!read_all_at(target_fd, start, file_block, count) ||
            (start < old_length &&
             !read_all_at(backup_fd, header.old_at + start, old_block,
                          static_cast<std::size_t>(std::min(end, old_length) - start))))
            return Verdict::unreadable;
        // The old block, followed by zeros past the old end.
        const std::uint64_t old_end = std::max(start, std::min(start + backup_block, old_length));
        const std::uint64_t same = std::min(old_end, end);
        if (std::memcmp(file_block, old_block, static_cast<std::size_t>(same - start)) == 0 &&
            all_zeros(file_block + (same - start), static_cast<std::size_t>(end - same)))
            continue;
        // Wholly past the shorter length: zeros, as a length set back leaves them.
        if (start >= shorter && all_zeros(file_block, count))
            continue;
        // The new block, followed past the database's end by old bytes or zeros.
        const std::uint64_t new_end = std::min(start + backup_block, new_length);
        if (start < new_length && new_end <= end &&
            !read_all_at(backup_fd, header.checksums_at + 8 * block, sum, 8))
            return Verdict::unreadable;
        if (start < new_length && new_end <= end &&
            block_checksum(file_block, static_cast<std::size_t>(new_end - start)) == load_u64(sum) &&
            old_or_zero_tail(file_block, start, new_end, end, old_block, old_length, true))
            continue;
        // The new block cut at the old length, as the put-back leaves it.
        if (has_cut_block(header) && block == old_length / backup_block && end >= old_length &&
            block_checksum(file_block, static_cast<std::size_t>(old_length - start)) == load_u64(cut_sum) &&
            all_zeros(file_block + (old_length - start), static_cast<std::size_t>(end - old_length)))
            continue;
        return Verdict::changed;
    }
    return Verdict::left_by_dead_run;
}

void (*wait_notice)(void*) = nullptr;
void* wait_notice_context = nullptr;

bool try_lock(int fd, bool wait)
{
#if KESTREL_LINUX
    return flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0;
#else
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) == 0;
#endif
}
}  // namespace

bool put_old_bytes_back(int target_fd, int backup_fd, const BackupHeader& header)
{
    const std::uint64_t old_length = header.old_length;
    if (ftruncate(target_fd, static_cast<off_t>(old_length)) != 0)
        return false;
    // Whole chunks, each on block boundaries, from the end towards the start:
    // a write cut short leaves blocks that are each old or as they were.
    for (std::uint64_t end = old_length; end > 0;) {
        const std::uint64_t start = end > copy_chunk ? (end - 1) / copy_chunk * copy_chunk : 0;
        if (!copy_range(backup_fd, header.old_at + start, target_fd, start, end - start, false))
            return false;
        end = start;
    }
    // The space the run reserved past the old end goes back too.
    give_back_space(target_fd, old_length, header.new_length);
    return sync_data(target_fd) == 0;
}

void set_wait_notice(void (*notice)(void* context), void* context)
{
    wait_notice = notice;
    wait_notice_context = context;
}

// No signal is held while a run waits: one that would end it ends it there,
// the file as it was.
bool take_lock(int fd)
{
    timespec pause {0, 10 * 1000 * 1000};
    for (int tries = 0; tries < 100; ++tries) {
        if (try_lock(fd, false))
            return true;
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES && errno != EINTR)
            return false;
        nanosleep(&pause, nullptr);
    }
    static bool told = false;
    if (wait_notice != nullptr && !told)
        wait_notice(wait_notice_context);
    told = true;
    while (!try_lock(fd, true)) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

namespace {

/// A backup the heal found and opened: its place's directory and its name there.
struct Found {
    int fd = -1;
    int directory_fd = -1;
    std::string name;
    std::string path;
    struct stat info {};
    BackupHeader header;
};

void close_found(Found& found)
{
    if (found.fd >= 0)
        close(found.fd);
    if (found.directory_fd >= 0)
        close(found.directory_fd);
    found = Found{};
}

/// The errors of an open or a look-up that mean nothing stands there.
bool nothing_there(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

/// The errors of opening a place that hide what it holds; any other means
/// the place is not in use (missing, or a state directory not to be trusted).
bool hides_place(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
}

HealResult refuse(Sink& sink, kestrel::HealFinding finding, kestrel::HealStep step, int error,
                  const std::string& backup)
{
    sink.heal.finding = finding;
    sink.heal.step = step;
    sink.heal.error = error != 0 ? error : EIO;
    sink.heal.backup = backup;
    return HealResult::refused;
}

/// Whether the backup found is one of this very file, whole.
bool of_this_file(const Found& found, const BackupHeader& wanted)
{
    const BackupHeader& header = found.header;
    return header.device == wanted.device && header.inode == wanted.inode && header.owner == wanted.owner &&
           std::strcmp(header.birth, wanted.birth) == 0;
}

bool complete(const Found& found)
{
    return static_cast<std::uint64_t>(found.info.st_size) >= found.header.old_at + found.header.old_length;
}

/// The user's own backup under name in a place: 1 opened into found, 0 none
/// there, -1 with errno set when what stands there cannot be told. A link, a
/// FIFO or another user's file at the name is no backup, so that whoever
/// planted it blocks nothing.
int open_own_backup(int directory_fd, const std::string& place, const char* name, Found& found)
{
    struct stat info {};
    if (fstatat(directory_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return nothing_there(errno) ? 0 : -1;
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1 || (info.st_mode & 077) != 0)
        return 0;
    const int fd = openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nothing_there(errno) || errno == ELOOP ? 0 : -1;
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    // Swapped for something else between the look and the open.
    if (!same_file(now, info)) {
        close(fd);
        return 0;
    }
    found.fd = fd;
    found.name = name;
    found.path = place + "/" + name;
    found.info = now;
    found.directory_fd = fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (found.directory_fd < 0) {
        const int error = errno;
        close_found(found);
        errno = error;
        return -1;
    }
    return 1;
}

/// The backup a mark names: 1 opened, its owner the mark's writer; 0 when
/// none of the writer's stands there; -1 with errno set when it cannot be opened.
int open_marked_backup(const Mark& mark, Found& found)
{
    const std::size_t slash = mark.backup.rfind('/');
    if (mark.backup.empty() || mark.backup[0] != '/' || slash == std::string::npos)
        return 0;
    const std::string place = slash == 0 ? "/" : mark.backup.substr(0, slash);
    const std::string name = mark.backup.substr(slash + 1);
    const int directory_fd = open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0)
        return nothing_there(errno) ? 0 : -1;
    struct stat info {};
    if (fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        close(directory_fd);
        errno = error;
        return nothing_there(error) ? 0 : -1;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != mark.owner || info.st_nlink != 1) {
        close(directory_fd);
        return 0;
    }
    found.fd = openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    found.directory_fd = directory_fd;
    found.name = name;
    found.path = mark.backup;
    found.info = info;
    if (found.fd < 0) {
        const int error = errno;
        close_found(found);
        errno = error;
        return nothing_there(error) ? 0 : -1;
    }
    return 1;
}

/// Whether the heal must look under the lock: a mark, a name taken in a place, or anything that cannot be told.
bool anything_to_heal(const Sink& sink, const std::string (&places)[4], int count, const char* name,
                      std::string& seen)
{
    Mark mark;
    const int marked = read_mark(sink.target_fd, mark);
    if (marked != 0) {
        seen = mark.backup;
        return true;
    }
    // One look a place, by the full path: whether the place is to be
    // trusted is asked only once something stands there.
    for (int i = 0; i < count; ++i) {
        const std::string path = places[i] + "/" + name;
        struct stat info {};
        const bool looked = fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        // What someone else planted at the name is no backup, and costs no lock.
        if ((looked && S_ISREG(info.st_mode) && info.st_uid == geteuid()) || (!looked && !nothing_there(errno))) {
            seen = path;
            return true;
        }
    }
    return false;
}

/// The heal proper, under the file's lock: what the mark and the places say,
/// asked once, and the old bytes put back where a dead run of the user's left them.
HealResult judge_under_lock(Sink& sink, const BackupHeader& wanted, const std::string (&places)[4], int count,
                            const char* name)
{
    using kestrel::HealFinding;
    using kestrel::HealStep;
    Mark mark;
    const int marked = read_mark(sink.target_fd, mark);
    if (marked < 0)
        return refuse(sink, HealFinding::cannot_tell, HealStep::read_mark, errno, "");
    Found found;
    if (marked > 0) {
        sink.heal.marked = true;
        sink.heal.owner = mark.owner;
        // A copy carries the mark of the file it was copied from, whose
        // device, inode and birth are not its own.
        if (mark.device != wanted.device || mark.inode != wanted.inode || std::strcmp(mark.birth, wanted.birth) != 0)
            return refuse(sink, HealFinding::copy, HealStep::open_backup, 0, mark.backup);
        const int opened = open_marked_backup(mark, found);
        if (opened < 0) {
            return refuse(sink, mark.owner != geteuid() ? HealFinding::others : HealFinding::cannot_tell,
                          HealStep::open_backup, errno, mark.backup);
        }
        // Another user's backup is never applied, by root neither: only that user's run can judge it.
        if (opened > 0 && found.info.st_uid != geteuid()) {
            close_found(found);
            return refuse(sink, HealFinding::others, HealStep::open_backup, 0, mark.backup);
        }
        if (opened > 0 && (!parse_backup_line(found.fd, found.header) || !of_this_file(found, wanted) ||
                           !complete(found)))
            close_found(found);
        if (found.fd < 0) {
            // The backup is gone: the run that marked the file died after removing it, or before making it.
            remove_mark(sink.target_fd);
            sink.heal.marked = false;
        }
    }
    for (int i = 0; i < count && found.fd < 0; ++i) {
        const int directory_fd = open_place(places[i], is_state_place(places, i));
        if (directory_fd < 0) {
            if (hides_place(errno))
                return refuse(sink, HealFinding::cannot_tell, HealStep::open_backup, errno, places[i] + "/" + name);
            continue;
        }
        const int opened = open_own_backup(directory_fd, places[i], name, found);
        const int error = errno;
        close(directory_fd);
        if (opened < 0)
            return refuse(sink, HealFinding::cannot_tell, HealStep::open_backup, error, places[i] + "/" + name);
        if (opened == 0)
            continue;
        const bool parsed = parse_backup_line(found.fd, found.header);
        if (parsed && !of_this_file(found, wanted)) {
            close_found(found);
            continue;
        }
        if (!parsed || !complete(found)) {
            // A run that died while it made its backup had not yet changed a
            // byte of the file: what it left under the name is of no use.
            unlinkat(found.directory_fd, found.name.c_str(), 0);
            close_found(found);
        }
    }
    if (found.fd < 0)
        return HealResult::nothing;
    sink.heal.backup = found.path;
    sink.heal.old_at = found.header.old_at;
    // Where the file system keeps neither a birth time nor a generation, a
    // file made later on a reused inode looks the same as the one the backup
    // is of: the user decides.
    if (wanted.birth[0] == '\0') {
        close_found(found);
        sink.heal.finding = HealFinding::no_identity;
        return HealResult::refused;
    }
    errno = 0;
    const Verdict verdict = judge_file(sink.target_fd, found.fd, found.header);
    if (verdict == Verdict::unreadable) {
        const int error = errno;
        close_found(found);
        return refuse(sink, HealFinding::cannot_tell, HealStep::read_backup, error, sink.heal.backup);
    }
    if (verdict == Verdict::changed) {
        close_found(found);
        sink.heal.finding = HealFinding::changed;
        return HealResult::kept;
    }
    // Growing back past the file size limit would only fail midway.
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        found.header.old_length > limit.rlim_cur) {
        close_found(found);
        return refuse(sink, HealFinding::cannot_tell, HealStep::put_back, EFBIG, sink.heal.backup);
    }
    sigset_t previous;
    block_signals(previous);
    bool healed = put_old_bytes_back(sink.target_fd, found.fd, found.header);
    int error = errno;
    if (healed) {
        healed = unlinkat(found.directory_fd, found.name.c_str(), 0) == 0;
        error = errno;
        fsync(found.directory_fd);
    }
    // The mark goes once the backup is gone.
    if (healed && sink.heal.marked)
        remove_mark(sink.target_fd);
    restore_signals(previous);
    close_found(found);
    if (!healed)
        return refuse(sink, HealFinding::cannot_tell, HealStep::put_back, error, sink.heal.backup);
    sink.heal = kestrel::HealNotice{};
    if (fstat(sink.target_fd, &sink.target) != 0)
        return refuse(sink, HealFinding::cannot_tell, HealStep::put_back, errno, "");
    sink.path.found = sink.target;
    return HealResult::healed;
}

}  // namespace

HealResult heal_target(Sink& sink, bool locked)
{
    std::string places[4];
    const int count = backup_places(places);
    BackupHeader wanted;
    if (!header_for(sink.target_fd, sink.target, 0, wanted))
        return HealResult::nothing;
    char name[128];
    backup_name(wanted, name);
    if (!locked) {
        // A run rewriting the file holds its lock for as long as its mark and
        // its backup stand: once the lock is this run's, what stands is a dead run's.
        std::string seen;
        if (!anything_to_heal(sink, places, count, name, seen))
            return HealResult::nothing;
        if (!take_lock(sink.target_fd))
            return refuse(sink, kestrel::HealFinding::cannot_tell, kestrel::HealStep::lock, errno, seen);
    }
    return judge_under_lock(sink, wanted, places, count, name);
}

bool refuse_for_lock(Sink& sink, int error)
{
    std::string places[4];
    const int count = backup_places(places);
    BackupHeader wanted;
    if (!header_for(sink.target_fd, sink.target, 0, wanted))
        return false;
    char name[128];
    backup_name(wanted, name);
    std::string seen;
    if (!anything_to_heal(sink, places, count, name, seen))
        return false;
    refuse(sink, kestrel::HealFinding::cannot_tell, kestrel::HealStep::lock, error, seen);
    return true;
}

int mark_target(int target_fd, const BackupHeader& header, const std::string& backup_path)
{
    return set_mark_value(target_fd, mark_text(header, backup_path));
}

void unmark_target(int target_fd)
{
    remove_mark(target_fd);
}

}  // namespace kestrel
