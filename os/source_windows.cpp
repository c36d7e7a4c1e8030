// The input on Windows: opened by its UTF-16 name, mapped through a file mapping, read with ReadFile.
#include "os/source_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "os/descriptor.h"
#include "os/utf16.h"
#include "os/windows_common.h"

namespace kestrel {

namespace {


void set_errno_from_last_error()
{
    errno = error_number(GetLastError());
}

}  // namespace

// What POSIX's fstat would say of the handle, as far as the callers of os/source.h ask.
bool measure_source(Source& source)
{
    const HANDLE handle = handle_of(source.fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    source.info = {};
    source.sized = false;
    source.length = 0;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        set_errno_from_last_error();
        return false;
    }
    if (type == FILE_TYPE_CHAR) {
        source.info.st_mode = _S_IFCHR;
        return true;
    }
    if (type != FILE_TYPE_DISK) {
        source.info.st_mode = _S_IFIFO;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(handle, &info)) {
        set_errno_from_last_error();
        return false;
    }
    source.info.st_dev = static_cast<_dev_t>(info.dwVolumeSerialNumber);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        source.info.st_mode = _S_IFDIR;
        return true;
    }
    source.info.st_mode = _S_IFREG;
    const std::uint64_t size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    // An empty file is read as a stream, as on POSIX systems: there is nothing to map.
    source.sized = size > 0;
    source.length = size;
    return true;
}

bool open_source_file(const char* path, Source& source)
{
    const std::wstring name = utf8_to_utf16(path);
    if (name.empty()) {
        errno = ENOENT;
        return false;
    }
    // Others may go on reading, writing, renaming or deleting it, as on POSIX
    // systems; directories open too, so that they can be told from missing files.
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                                      nullptr);
    source.fd = descriptor_of(handle, _O_RDONLY);
    return source.fd >= 0 && measure_source(source);
}

bool map_file(Source& source)
{
    const HANDLE mapping_object = CreateFileMappingW(handle_of(source.fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_object == nullptr) {
        set_errno_from_last_error();
        return false;
    }
    void* view = MapViewOfFile(mapping_object, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(source.length));
    if (view == nullptr) {
        set_errno_from_last_error();
        CloseHandle(mapping_object);
        return false;
    }
    source.mapping_object = mapping_object;
    source.mapping = static_cast<const unsigned char*>(view);
    return true;
}

void unmap_file(Source& source)
{
    UnmapViewOfFile(source.mapping);
    CloseHandle(source.mapping_object);
    source.mapping_object = nullptr;
}

// Windows refuses to cut short a file while it is mapped.
bool keep_source_head(Source&, std::size_t)
{
    return true;
}

// Pages come in as they are touched; a write of them costs no more for it.
void populate_source(const Source&, std::uint64_t, std::size_t) {}

// A Windows pipe's buffer is set by the one who makes it, not by its reader.
void widen_source_pipe(Source&) {}

const char* error_text(int error)
{
    // The C runtime's own wording differs from the GNU C library's for some of these.
    switch (error) {
    case ENOENT: return "No such file or directory";
    case EACCES: return "Permission denied";
    case EISDIR: return "Is a directory";
    case ENOSPC: return "No space left on device";
    case EIO: return "Input/output error";
    case EBADF: return "Bad file descriptor";
    case EPIPE: return "Broken pipe";
    case ENOMEM: return "Cannot allocate memory";
    case EINVAL: return "Invalid argument";
    case EMFILE: return "Too many open files";
    case ENAMETOOLONG: return "File name too long";
    case EFBIG: return "File too large";
    default: return std::strerror(error);
    }
}

}  // namespace kestrel
