// The named backup of a file rewritten in place, and the heal of one a dead run left, on POSIX systems.
#include "os/backup_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/descriptor.h"
#include "os/signals_posix.h"
#include "os/unnamed_posix.h"

// A rewrite in place keeps the bytes it overwrites in a named backup that has
// reached the disk, so that even SIGKILL or a power cut leaves them somewhere
// the next run looks: a fixed name in each of three directories, so that
// finding one costs a few system calls and never a directory scan.
//
// The backup begins with one line of text saying which file it belongs to and
// where its old bytes begin, then a checksum of each block of the database
// the run was writing (to recognise a prefix of it), then the old bytes.

namespace {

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
namespace {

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
}  // namespace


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
namespace {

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
}  // namespace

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
namespace {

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


bool still_named(const char* path, const struct stat& opened)
{
    struct stat now {};
    return lstat(path, &now) == 0 && same_file(now, opened);
}
}  // namespace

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
