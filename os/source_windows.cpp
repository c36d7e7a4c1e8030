// The input on Windows: opened by its UTF-16 name, mapped through a file mapping, read with ReadFile.
#include "os/source.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "os/utf16.h"

namespace {


/// The file mapping behind Source::mapping: one input per process.
HANDLE mapping_object = nullptr;

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}


/// What POSIX's fstat would say of the handle, as far as the conversion asks.
void describe(HANDLE handle, Source& source)
{
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: {
        BY_HANDLE_FILE_INFORMATION info {};
        if (!GetFileInformationByHandle(handle, &info))
            return;
        source.info.st_dev = static_cast<_dev_t>(info.dwVolumeSerialNumber);
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            source.info.st_mode = _S_IFDIR;
            return;
        }
        source.info.st_mode = _S_IFREG;
        const std::uint64_t size =
            static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
        // An empty file is read as a stream, as on POSIX systems: there is nothing to map.
        source.sized = size > 0;
        source.length = size;
        return;
    }
    case FILE_TYPE_CHAR:
        source.info.st_mode = _S_IFCHR;
        return;
    default:
        source.info.st_mode = _S_IFIFO;
        return;
    }
}

}  // namespace

bool open_source(const char* path, Source& source)
{
    source = Source{};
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
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    source.fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (source.fd < 0) {
        CloseHandle(handle);
        return false;
    }
    describe(handle, source);
    return true;
}

bool measure_source(Source& source)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(source.fd));
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    describe(handle, source);
    return true;
}

bool map_source(Source& source)
{
    if (source.length == 0)
        return true;
    if (source.length > SIZE_MAX)
        return false;
    mapping_object = CreateFileMappingW(handle_of(source.fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_object == nullptr)
        return false;
    void* view = MapViewOfFile(mapping_object, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(source.length));
    if (view == nullptr) {
        CloseHandle(mapping_object);
        mapping_object = nullptr;
        return false;
    }
    source.mapping = static_cast<const unsigned char*>(view);
    return true;
}

void unmap_source(Source& source)
{
    if (source.mapping != nullptr)
        UnmapViewOfFile(source.mapping);
    if (mapping_object != nullptr)
        CloseHandle(mapping_object);
    mapping_object = nullptr;
    source.mapping = nullptr;
}

void release_source(Source& source)
{
    unmap_source(source);
    if (source.fd >= 0)
        _close(source.fd);
    source = Source{};
}

ssize_t read_source(Source& source, unsigned char* into, std::size_t size)
{
    const DWORD wanted = size < (1u << 30) ? static_cast<DWORD>(size) : (1u << 30);
    DWORD got = 0;
    if (ReadFile(handle_of(source.fd), into, wanted, &got, nullptr))
        return static_cast<ssize_t>(got);
    // A pipe whose writer has gone has simply ended.
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return 0;
    errno = EIO;
    return -1;
}

bool append_to_private_file(int fd, const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        const DWORD wanted = count < (1u << 30) ? static_cast<DWORD>(count) : (1u << 30);
        DWORD done = 0;
        if (!WriteFile(handle_of(fd), bytes, wanted, &done, nullptr) || done == 0)
            return false;
        bytes += done;
        count -= done;
    }
    return true;
}

void close_private_file(int fd)
{
    _close(fd);
}
