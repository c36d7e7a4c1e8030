// kestrel-dump's system calls on Windows: names in UTF-16, a file mapping, ReadFile and WriteFile.
#include "os/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "os/utf16.h"

namespace {

/// The file mapping behind the one view a run makes.
HANDLE mapping_object = nullptr;

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

/// The errno a POSIX system would give for the same failure, as far as the messages tell them apart.
int error_number(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

void set_errno_from_last_error()
{
    errno = error_number(GetLastError());
}

}  // namespace

int dump_open(const char* path)
{
    const std::wstring name = utf8_to_utf16(path);
    if (name.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Others may go on reading, writing, renaming or deleting it, as on POSIX
    // systems; a directory opens too, so that it can be told from a missing file.
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

bool dump_describe(int fd, DumpFileKind& kind, std::uint64_t& size)
{
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    size = 0;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        set_errno_from_last_error();
        return false;
    }
    if (type != FILE_TYPE_DISK) {
        // Pipes, the console and devices such as NUL have no size to believe.
        kind = dump_file_stream;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(handle, &info)) {
        set_errno_from_last_error();
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        kind = dump_file_directory;
        return true;
    }
    const std::uint64_t length = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    kind = dump_file_regular;
    size = length;
    return true;
}

std::int64_t dump_read(int fd, unsigned char* into, std::size_t size)
{
    const DWORD wanted = size < (1u << 30) ? static_cast<DWORD>(size) : (1u << 30);
    DWORD got = 0;
    if (ReadFile(handle_of(fd), into, wanted, &got, nullptr))
        return static_cast<std::int64_t>(got);
    // A pipe whose writer has gone has simply ended.
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return 0;
    errno = error_number(error);
    return -1;
}

std::int64_t dump_write(int fd, const unsigned char* bytes, std::size_t count)
{
    const DWORD wanted = count < (1u << 30) ? static_cast<DWORD>(count) : (1u << 30);
    DWORD done = 0;
    if (!WriteFile(handle_of(fd), bytes, wanted, &done, nullptr)) {
        set_errno_from_last_error();
        return -1;
    }
    return static_cast<std::int64_t>(done);
}

const unsigned char* dump_map(int fd, std::size_t size)
{
    mapping_object = CreateFileMappingW(handle_of(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_object == nullptr) {
        set_errno_from_last_error();
        return nullptr;
    }
    const void* view = MapViewOfFile(mapping_object, FILE_MAP_READ, 0, 0, size);
    if (view == nullptr) {
        set_errno_from_last_error();
        CloseHandle(mapping_object);
        mapping_object = nullptr;
        return nullptr;
    }
    return static_cast<const unsigned char*>(view);
}

void dump_unmap(const unsigned char* mapping, std::size_t)
{
    UnmapViewOfFile(mapping);
    if (mapping_object != nullptr)
        CloseHandle(mapping_object);
    mapping_object = nullptr;
}

std::int64_t dump_copy_range(int, std::uint64_t, int, std::size_t)
{
    errno = ENOSYS;
    return -1;
}

void dump_populate(const unsigned char*, std::size_t) {}

bool dump_guarded(void (*job)(void* context), void* context)
{
    // Windows refuses to cut short a file while a view of it is mapped, so no
    // page of a mapping ever vanishes.
    job(context);
    return true;
}

void dump_close(int fd)
{
    _close(fd);
}

int dump_stream_fd(std::FILE* stream)
{
    return _fileno(stream);
}

const char* dump_error_text(int error)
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
