// Folders on the disk: whether a name is taken, folders made with their parents, a folder removed whole, a folder's entries.
#ifndef KESTREL_OS_DIRECTORY_H
#define KESTREL_OS_DIRECTORY_H

#include <string>
#include <vector>

namespace kestrel {

/// What a path names, its last component not followed when it is a link.
enum class PathState { missing, file, directory, other };

/// Paths are UTF-8 on every system. error is an errno value where one fits.
PathState path_state(const std::string& path);
/// As path_state, a link followed to what it leads to.
PathState followed_path_state(const std::string& path);
/// Makes the folder and any parents it lacks; true when it is there at the end.
bool make_directories(const std::string& path, int& error);
/// Removes what the path names, a folder with all in it; a link is removed, never followed.
bool remove_tree(const std::string& path, int& error);

struct DirectoryEntry {
    /// In UTF-8 on Windows, as the system gives it elsewhere.
    std::string name;
    /// A directory, or a link to one.
    bool directory = false;
};

/// The entries of the directory at path but "." and "..", in no particular
/// order. False, with errno set, when it cannot be read.
bool read_directory(const char* path, std::vector<DirectoryEntry>& entries);

}  // namespace kestrel

#endif
