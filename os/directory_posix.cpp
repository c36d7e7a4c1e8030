/*
 * Lists a directory with opendir and readdir, asking fstatat about each entry relative to the open
 * directory, so no full path is built.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "os/directory.h"

bool read_directory(const char* path, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    DIR* directory = opendir(path);
    if (directory == nullptr)
        return false;
    for (;;) {
        // A null from readdir means the end or a failure, told apart by errno alone, which fstatat
        // may have set last round.
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat info {};
        // A link is taken for what it leads to; one that leads nowhere is no directory.
        const bool found = fstatat(dirfd(directory), entry->d_name, &info, 0) == 0;
        entries.push_back(DirectoryEntry{entry->d_name, found && S_ISDIR(info.st_mode)});
    }
    // Saved first, since closedir may change errno.
    const int error = errno;
    closedir(directory);
    errno = error;
    return error == 0;
}
