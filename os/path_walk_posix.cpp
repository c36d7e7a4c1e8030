#include "os/path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/decimal.h"

#if KESTREL_LINUX
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace kestrel {

namespace {

// The same bound the kernel puts on the links of one lookup.
constexpr int max_links = 40;

#if KESTREL_LINUX
// A directory is only passed through: no read right needed, as for the kernel.
constexpr int directory_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

/// The text still to walk: the rest of the path, with link targets spliced in front.
// Every member starts set, so that a static one is made at compile time, with
// neither a guard at its first use nor a constructor at start-up.
struct PendingPath {
    char text[2 * PATH_MAX + 2]{};
    std::size_t start = 0;
};

bool set_pending(PendingPath& pending, const char* text, const char* rest)
{
    const std::size_t text_length = std::strlen(text);
    const std::size_t rest_length = std::strlen(rest);
    if (text_length + 1 + rest_length + 1 > sizeof pending.text) {
        errno = ENAMETOOLONG;
        return false;
    }
    // rest may lie inside pending.text itself, so it moves first.
    std::memmove(pending.text + text_length + 1, rest, rest_length + 1);
    std::memcpy(pending.text, text, text_length);
    pending.text[text_length] = rest_length > 0 ? '/' : '\0';
    pending.start = 0;
    return true;
}

/// Takes the next component into name. last tells whether any follows;
/// trailing tells whether a slash came after it.
bool next_component(PendingPath& pending, char (&name)[NAME_MAX + 1], bool& last, bool& trailing)
{
    const char* at = pending.text + pending.start;
    while (*at == '/')
        at++;
    const char* end = at;
    while (*end != '\0' && *end != '/')
        end++;
    const std::size_t length = static_cast<std::size_t>(end - at);
    if (length > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(name, at, length);
    name[length] = '\0';
    const char* after = end;
    while (*after == '/')
        after++;
    trailing = after != end;
    last = *after == '\0';
    pending.start = static_cast<std::size_t>(after - pending.text);
    return true;
}

/// The directories whose entries are the process's own descriptors.
struct DescriptorDirectories {
    bool looked = false;
    int count = 0;
    struct stat found[3]{};
};
DescriptorDirectories descriptor_directories;

bool is_descriptor_directory(int directory_fd)
{
    DescriptorDirectories& d = descriptor_directories;
    if (!d.looked) {
        d.looked = true;
        const char* const candidates[] = {
            "/dev/fd",
#if KESTREL_LINUX
            "/proc/self/fd",
            "/proc/thread-self/fd",
#endif
        };
        for (const char* candidate : candidates) {
            if (stat(candidate, &d.found[d.count]) == 0 && S_ISDIR(d.found[d.count].st_mode))
                d.count++;
        }
    }
    struct stat info {};
    if (fstat(directory_fd, &info) != 0)
        return false;
    for (int i = 0; i < d.count; ++i) {
        if (same_file(info, d.found[i]))
            return true;
    }
    return false;
}

bool parse_descriptor(const char* name, int& descriptor)
{
    std::uint64_t value = 0;
    if (!parse_decimal(name, value) || value > static_cast<std::uint64_t>(INT_MAX))
        return false;
    descriptor = static_cast<int>(value);
    return true;
}

// The rule of the kernel's protected_symlinks, applied whatever the system
// setting says: in a sticky, world-writable directory a link is followed only
// when its owner is the one who follows it or the directory's owner.
bool may_follow(int directory_fd, const struct stat& link)
{
    struct stat directory {};
    if (fstat(directory_fd, &directory) != 0)
        return false;
    const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == geteuid() || link.st_uid == directory.st_uid;
}

#if KESTREL_LINUX
/// The system's protected_regular or protected_fifos setting; 0 where it cannot be read.
int protection_level(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[4] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    return got > 0 && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : 0;
}
#else
int protection_level(const char*)
{
    return 0;
}
#endif

// The rule of the kernel's protected_regular and protected_fifos, applied
// whatever the system setting says: in a sticky, world-writable directory an
// existing file or FIFO is written only by its owner or the directory's owner,
// so that no one can plant a file there for another user's output to fill.
// A setting of 2 extends the rule to group-writable sticky directories.
bool may_write_existing(int directory_fd, const struct stat& file)
{
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode))
        return true;
    struct stat directory {};
    if (fstat(directory_fd, &directory) != 0)
        return false;
    if ((directory.st_mode & S_ISVTX) == 0 || file.st_uid == geteuid() || file.st_uid == directory.st_uid)
        return true;
    if ((directory.st_mode & S_IWOTH) != 0)
        return false;
    if ((directory.st_mode & S_IWGRP) == 0)
        return true;
    return protection_level(S_ISFIFO(file.st_mode) ? "/proc/sys/fs/protected_fifos"
                                                    : "/proc/sys/fs/protected_regular") < 2;
}

void replace_directory(int& directory_fd, int next)
{
    close(directory_fd);
    directory_fd = next;
}

bool follow_link(int& directory_fd, const char* name, const struct stat& link,
                 PendingPath& pending, int& links)
{
    if (++links > max_links) {
        errno = ELOOP;
        return false;
    }
    if (!may_follow(directory_fd, link)) {
        errno = EACCES;
        return false;
    }
    char target[PATH_MAX + 1];
    const ssize_t length = readlinkat(directory_fd, name, target, PATH_MAX);
    if (length <= 0) {
        if (length == 0)
            errno = ENOENT;
        return false;
    }
    target[length] = '\0';
    if (target[0] == '/') {
        const int root = open("/", directory_flags);
        if (root < 0)
            return false;
        replace_directory(directory_fd, root);
    }
    char rest[2 * PATH_MAX + 2];
    std::strcpy(rest, pending.text + pending.start);
    return set_pending(pending, target, rest);
}

#if KESTREL_LINUX
// The links of /proc (a process's root, cwd, exe and descriptors) lead where
// the kernel says, which their text need not name: another mount namespace,
// a deleted file. Only the kernel can follow them.
bool on_procfs(int directory_fd)
{
    struct statfs info {};
    return fstatfs(directory_fd, &info) == 0 && static_cast<unsigned long>(info.f_type) == PROC_SUPER_MAGIC;
}
#else
bool on_procfs(int)
{
    return false;
}
#endif

/// Follows a link of /proc as the kernel does: a directory continues the walk
/// from where it leads, a file at the end is opened for writing through it.
bool follow_in_kernel(int& directory_fd, const char* name, bool last, bool trailing, ResolvedPath& resolved,
                      bool& done)
{
    done = false;
#if KESTREL_LINUX
    const int reached = openat(directory_fd, name, O_PATH | O_CLOEXEC);
#else
    const int reached = openat(directory_fd, name, O_RDONLY | O_CLOEXEC);
#endif
    struct stat info {};
    if (reached < 0 || fstat(reached, &info) != 0) {
        const int saved = errno;
        if (reached >= 0)
            close(reached);
        errno = saved;
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        close(reached);
        if (last) {
            errno = EISDIR;
            return false;
        }
        const int next = openat(directory_fd, name, directory_flags & ~O_NOFOLLOW);
        if (next < 0)
            return false;
        replace_directory(directory_fd, next);
        return true;
    }
    close(reached);
    if (!last || trailing) {
        errno = ENOTDIR;
        return false;
    }
    // As > opens it; it is emptied only once the input, if it is the same
    // file, has been copied aside.
    const int fd = openat(directory_fd, name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || fstat(fd, &opened) != 0 || !same_file(opened, info)) {
        if (fd >= 0)
            close(fd);
        errno = fd >= 0 ? EAGAIN : errno;
        return false;
    }
    resolved.kind = OutputKind::through_link;
    resolved.descriptor = fd;
    resolved.found = opened;
    done = true;
    return true;
}

/// Inside a directory of the process's own descriptors only a number may follow.
bool next_descriptor(PendingPath& pending, ResolvedPath& resolved)
{
    char name[NAME_MAX + 1];
    bool last = false;
    bool trailing = false;
    if (!next_component(pending, name, last, trailing))
        return false;
    if (!last || trailing || !parse_descriptor(name, resolved.descriptor)) {
        errno = ENOENT;
        return false;
    }
    resolved.kind = OutputKind::descriptor;
    return true;
}

bool walk(int& directory_fd, PendingPath& pending, ResolvedPath& resolved)
{
    int links = 0;
    for (;;) {
        char name[NAME_MAX + 1];
        bool last = false;
        bool trailing = false;
        if (!next_component(pending, name, last, trailing))
            return false;
        if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            if (name[0] != '\0' && name[1] == '.') {
                const int parent = openat(directory_fd, "..", directory_flags);
                if (parent < 0)
                    return false;
                replace_directory(directory_fd, parent);
            }
            if (last) {
                // What is left names a directory, never a file to write.
                errno = EISDIR;
                return false;
            }
            continue;
        }
        struct stat info {};
        if (fstatat(directory_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last || trailing)
                return false;
            resolved.kind = OutputKind::missing;
            std::memcpy(resolved.name, name, sizeof name);
            return true;
        }
        if (S_ISLNK(info.st_mode) && on_procfs(directory_fd)) {
            bool done = false;
            if (++links > max_links) {
                errno = ELOOP;
                return false;
            }
            if (!follow_in_kernel(directory_fd, name, last, trailing, resolved, done))
                return false;
            if (done)
                return true;
            if (std::strcmp(name, "fd") == 0 && is_descriptor_directory(directory_fd))
                return next_descriptor(pending, resolved);
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            if (!follow_link(directory_fd, name, info, pending, links))
                return false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            if (last) {
                errno = EISDIR;
                return false;
            }
            const int next = openat(directory_fd, name, directory_flags);
            if (next < 0)
                return false;
            replace_directory(directory_fd, next);
            if (std::strcmp(name, "fd") == 0 && is_descriptor_directory(next)) {
                return next_descriptor(pending, resolved);
            }
            continue;
        }
        if (!last || trailing) {
            errno = ENOTDIR;
            return false;
        }
        if (!may_write_existing(directory_fd, info)) {
            errno = EACCES;
            return false;
        }
        resolved.kind = S_ISREG(info.st_mode) ? OutputKind::regular : OutputKind::special;
        resolved.found = info;
        std::memcpy(resolved.name, name, sizeof name);
        return true;
    }
}

}  // namespace

bool walk_output_path(const char* path, ResolvedPath& resolved)
{
    resolved = ResolvedPath{};
    if (path[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    static PendingPath pending;
    if (!set_pending(pending, path, ""))
        return false;
    int directory_fd = open(path[0] == '/' ? "/" : ".", directory_flags);
    if (directory_fd < 0)
        return false;
    if (!walk(directory_fd, pending, resolved)) {
        const int saved = errno;
        close(directory_fd);
        errno = saved;
        return false;
    }
    if (resolved.kind == OutputKind::descriptor) {
        close(directory_fd);
        directory_fd = -1;
    }
    resolved.directory_fd = directory_fd;
    return true;
}

void release_resolved_path(ResolvedPath& resolved)
{
    if (resolved.kind == OutputKind::through_link && resolved.descriptor >= 0)
        close(resolved.descriptor);
    resolved.descriptor = -1;
    if (resolved.directory_fd >= 0)
        close(resolved.directory_fd);
    resolved.directory_fd = -1;
}

}  // namespace kestrel
