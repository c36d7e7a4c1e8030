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
#include "os/windows_common.h"

namespace {

/// The file mapping behind the one view a run makes.
HANDLE mapping_object = nullptr;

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
    return descriptor_of(handle, _O_RDONLY);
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
    return read_some(fd, into, size);
}

std::int64_t dump_write(int fd, const unsigned char* bytes, std::size_t count)
{
    return write_some(fd, bytes, count);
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

void dump_close(int fd)
{
    close_descriptor(fd);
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
