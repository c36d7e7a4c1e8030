/*
 * Lists a directory through a FindFirstFileW search, whose first call already yields an entry,
 * hence the loop that tests at its end.
 */
#include <windows.h>

#include <cerrno>

#include "os/directory.h"
#include "os/utf16.h"

bool read_directory(const char* path, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    const std::wstring pattern = utf8_to_utf16(std::string(path) + "\\*");
    if (pattern.empty()) {
        errno = EINVAL;
        return false;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // No match at all counts as an empty directory: true, with errno 0.
        errno = GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : ENOENT;
        return errno == 0;
    }
    do {
        const std::string name = utf16_to_utf8(found.cFileName);
        if (name == "." || name == "..")
            continue;
        entries.push_back(DirectoryEntry{name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which may change the last error; a stop for any other cause becomes
    // EIO.
    const bool ended = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    errno = ended ? 0 : EIO;
    return ended;
}
