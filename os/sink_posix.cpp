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

#include "os/backup_posix.h"
#include "os/descriptor.h"
#include "os/signals_posix.h"
#include "os/source_file.h"
#include "os/unnamed_posix.h"

#if KESTREL_LINUX
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace kestrel {

namespace {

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
        // The mark of an unfinished rewrite belongs to the old file alone.
        if (std::strcmp(name, kestrel::rewrite_mark_name) == 0)
            continue;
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

bool plan_in_place(Sink& sink, bool readable)
{
    // Without the old bytes in hand a failure could not put them back.
    if (!readable) {
        errno = EACCES;
        return false;
    }
    if (!take_lock(sink.target_fd)) {
        const int error = errno;
        refuse_for_lock(sink, error);
        errno = error;
        return false;
    }
    // A run that held the lock while this one waited may have died
    // mid-rewrite: what it left is put right before anything reads the file.
    if (heal_target(sink, true) == HealResult::refused)
        return false;
    sink.fd = open_private_descriptor(nullptr);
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
            // What a run that died rewriting this file left is put right before anything reads it.
            return !readable || heal_target(sink, false) != HealResult::refused;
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
            remove_temporary_output(sink);
            return CommitResult::uncreatable;
        }
        // The old database is only let go once the new one is on the disk.
        if (sync_data(sink.fd) != 0) {
            remove_temporary_output(sink);
            return CommitResult::write_error;
        }
        // Another process may have put something else under the name meanwhile:
        // the old file's owner and mode are not given to that.
        struct stat now {};
        if (fstatat(sink.path.directory_fd, sink.path.name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(now, sink.target)) {
            remove_temporary_output(sink);
            return CommitResult::uncreatable;
        }
    }
    if (!sink.unnamed && close(sink.fd) != 0) {
        sink.fd = -1;
        remove_temporary_output(sink);
        return CommitResult::write_error;
    }
    if (!sink.unnamed)
        sink.fd = -1;
    const bool placed = put_in_place(sink);
    if (!placed) {
        remove_temporary_output(sink);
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
        remove_temporary_output(sink);
        return CommitResult::write_error;
    }
    struct stat old {};
    if (fstat(sink.target_fd, &old) != 0) {
        remove_temporary_output(sink);
        return CommitResult::write_error;
    }
    const std::uint64_t old_length = static_cast<std::uint64_t>(old.st_size);
    // The space is reserved before the first byte changes, so that a full disk
    // is found while the old file is still whole.
    if (!reserve_space(sink.target_fd, old_length, length)) {
        give_back_space(sink.target_fd, old_length, length);
        remove_temporary_output(sink);
        return CommitResult::write_error;
    }
    // No byte of the file changes before its old bytes stand whole in a
    // named backup on the disk and the file carries a mark naming it, which
    // any run sees, whoever's: with either missing, the run changes nothing.
    Backup backup;
    BackupHeader header;
    if (!header_for(sink.target_fd, old, length, header)) {
        give_back_space(sink.target_fd, old_length, length);
        remove_temporary_output(sink);
        return CommitResult::no_backup;
    }
    // A file system that keeps no mark is found before a backup is made;
    // a mark naming no backup yet is a stale one to the next run.
    const int unmarked = mark_target(sink.target_fd, header, "");
    if (unmarked != 0) {
        give_back_space(sink.target_fd, old_length, length);
        remove_temporary_output(sink);
        errno = unmarked;
        return unmarked == ENOTSUP || unmarked == EOPNOTSUPP ? CommitResult::no_mark : CommitResult::unmarkable;
    }
    // Signals wait from the backup's name on, while the file's bytes change;
    // one that came meanwhile ends the run once the old bytes are back.
    sigset_t previous;
    if (!make_backup(backup, header, sink.fd, sink.target_fd, previous)) {
        unmark_target(sink.target_fd);
        give_back_space(sink.target_fd, old_length, length);
        remove_temporary_output(sink);
        return CommitResult::no_backup;
    }
    const int mark_error = mark_target(sink.target_fd, header, backup.path);
    if (mark_error != 0 || fsync(sink.target_fd) != 0) {
        const int error = mark_error != 0 ? mark_error : errno;
        close_backup(backup, true);
        unmark_target(sink.target_fd);
        give_back_space(sink.target_fd, old_length, length);
        remove_temporary_output(sink);
        restore_signals(previous);
        errno = error;
        return mark_error != 0 ? CommitResult::unmarkable : CommitResult::write_error;
    }
    const bool rewritten = copy_range(sink.fd, 0, sink.target_fd, 0, length, true) &&
                           ftruncate(sink.target_fd, static_cast<off_t>(length)) == 0 &&
                           sync_data(sink.target_fd) == 0 && !signal_pending();
    const bool restored = !rewritten && put_old_bytes_back(sink.target_fd, backup.fd, backup.header);
    // A backup whose bytes could not be put back stays for the next run, and
    // so does the mark; else the mark goes once the backup is gone.
    close_backup(backup, rewritten || restored);
    if (rewritten || restored)
        unmark_target(sink.target_fd);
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
    // The output's directory as the user named it, for the places a private file is tried in.
    const char* slash = std::strrchr(path, '/');
    sink.directory_shown = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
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

bool write_at(Sink& sink, std::uint64_t offset, const void* bytes, std::size_t count)
{
    if (!pwrite_all(sink.fd, offset, static_cast<const unsigned char*>(bytes), count)) {
        sink.error = errno;
        return false;
    }
    return true;
}

void copy_in_kernel(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count, CopyResult& result)
{
    if (sink.error != 0 || !empty_if_first(sink))
        return;
#if KESTREL_LINUX
    off_t from = static_cast<off_t>(offset + result.copied);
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
#else
    (void)input_fd;
    (void)offset;
    (void)count;
    (void)result;
#endif
}

CopyResult copy_from_descriptor(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count)
{
    CopyResult result;
    if (sink.error != 0 || !empty_if_first(sink))
        return result;
    // The kernel copies without a trip through this process. Where it cannot
    // (another filesystem, a device, an appending descriptor), or fails midway,
    // the plain loop below carries on from where it stopped and tells a read
    // error from a write error.
    copy_in_kernel(sink, input_fd, offset, count, result);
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

CommitResult put_output_in_place(Sink& sink)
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

void remove_temporary_output(Sink& sink)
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

PlacesTried places_tried_by_os;

void PlacesTried::clear()
{
    if (places != nullptr)
        places->clear();
}

void PlacesTried::push_back(const std::string& place)
{
    if (places == nullptr)
        places = new std::vector<std::string>;
    places->push_back(place);
}

const std::vector<std::string>& places_tried()
{
    if (places_tried_by_os.places == nullptr)
        places_tried_by_os.places = new std::vector<std::string>;
    return *places_tried_by_os.places;
}

int open_private_descriptor(const Sink* beside)
{
    places_tried_by_os.clear();
    const int directory_fd = beside != nullptr ? beside->path.directory_fd : -1;
    if (directory_fd >= 0) {
        places_tried_by_os.push_back(beside->directory_shown);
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
        places_tried_by_os.push_back(candidate);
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

int duplicate_stream_descriptor(std::FILE* stream)
{
    // A duplicate shares the descriptor's offset and flags: >> still appends.
    return fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
}

bool sink_writes_into(const Sink& sink, const Source& source)
{
    struct stat output {};
    return sink.kind == SinkKind::write_through && fstat(sink.fd, &output) == 0 &&
           S_ISREG(output.st_mode) && same_file(output, source.info);
}

bool sink_output_is(const Sink& sink, const Source& source)
{
    const bool existing = sink.kind == SinkKind::in_place || sink.kind == SinkKind::replace;
    return sink_writes_into(sink, source) || (existing && same_file(sink.target, source.info));
}

bool measure_source_under_lock(Source& source, const Sink& sink)
{
    const bool existing = sink.kind == SinkKind::in_place || sink.kind == SinkKind::replace;
    return !existing || !same_file(sink.target, source.info) || measure_source(source);
}

}  // namespace kestrel
