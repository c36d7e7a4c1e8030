// The entries of a directory, read once: names and whether each is a directory itself.
#ifndef KESTREL_OS_DIRECTORY_H
#define KESTREL_OS_DIRECTORY_H

#include <string>
#include <vector>

struct DirectoryEntry {
    /// In UTF-8 on Windows, as the system gives it elsewhere.
    std::string name;
    /// A directory, or a link to one.
    bool directory = false;
};

/// The entries of the directory at path but "." and "..", in no particular
/// order. False, with errno set, when it cannot be read.
bool read_directory(const char* path, std::vector<DirectoryEntry>& entries);

#endif
