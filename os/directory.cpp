/*
 * Looks up, makes, removes and lists directories through std::filesystem. Paths come in as UTF-8
 * and go through path_of. Failures of the file system come back in an error_code, which errno_of
 * turns into an errno value for the caller. The two lookups share state_of and differ in whether a
 * final link is followed.
 */
#include "os/directory.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kestrel {

namespace {

std::filesystem::path path_of(const std::string& utf8)
{
    // A path of UTF-8 bytes is the same name on every system, Windows included.
    return std::filesystem::u8path(utf8);
}

int errno_of(const std::error_code& code)
{
    // A system's own code (Windows' among them) maps onto errno's where one fits.
    const std::error_condition condition = code.default_error_condition();
    // A code with no errno counterpart, or one that would come out as 0, becomes EIO, so a failure
    // is never reported as 0.
    return condition.category() == std::generic_category() && condition.value() != 0 ? condition.value() : EIO;
}

// The type decides first, since a lookup that finds nothing may set the code too and is still
// missing. Type none with a code means the lookup failed, so the name is not reported as free.
PathState state_of(const std::filesystem::file_status& status, const std::error_code& code)
{
    switch (status.type()) {
    case std::filesystem::file_type::not_found: return PathState::missing;
    case std::filesystem::file_type::regular: return PathState::file;
    case std::filesystem::file_type::directory: return PathState::directory;
    case std::filesystem::file_type::none: return code ? PathState::other : PathState::missing;
    default: return PathState::other;
    }
}

}  // namespace

PathState path_state(const std::string& path)
{
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path_of(path), code);
    return state_of(status, code);
}

PathState followed_path_state(const std::string& path)
{
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path_of(path), code);
    return state_of(status, code);
}

bool make_directories(const std::string& path, int& error)
{
    std::error_code code;
    std::filesystem::create_directories(path_of(path), code);
    if (code) {
        error = errno_of(code);
        return false;
    }
    if (path_state(path) != PathState::directory) {
        error = ENOTDIR;
        return false;
    }
    return true;
}

bool remove_tree(const std::string& path, int& error)
{
    std::error_code code;
    // A path that does not exist sets no code, so removing it succeeds.
    std::filesystem::remove_all(path_of(path), code);
    if (code) {
        error = errno_of(code);
        return false;
    }
    return true;
}

bool read_directory(const char* path, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    std::error_code code;
    std::filesystem::directory_iterator at(path_of(path), code);
    // A failed increment sets the code and ends the loop; entries read before it stay in the
    // vector though the call returns false.
    for (const std::filesystem::directory_iterator end; !code && at != end; at.increment(code)) {
        std::error_code ignored;
        // A link is taken for what it leads to; one that leads nowhere is no directory.
        const bool directory = at->is_directory(ignored);
        entries.push_back(DirectoryEntry{at->path().filename().u8string(), directory});
    }
    if (code) {
        errno = errno_of(code);
        return false;
    }
    return true;
}

}  // namespace kestrel
