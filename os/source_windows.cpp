// The input on Windows: opened by its UTF-16 name, mapped through a file mapping, read with ReadFile.
#include "os/source_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "os/descriptor.h"
#include "os/utf16.h"
#include "os/windows_common.h"

namespace {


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
    if (source.fd < 0)
        return false;
    describe(handle, source);
    return true;
}

bool map_file(Source& source)
{
    const HANDLE mapping_object = CreateFileMappingW(handle_of(source.fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_object == nullptr)
        return false;
    void* view = MapViewOfFile(mapping_object, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(source.length));
    if (view == nullptr) {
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

bool read_whole_source(Source& source, unsigned char* into)
{
    std::size_t have = 0;
    const auto length = static_cast<std::size_t>(source.length);
    while (have < length) {
        const std::ptrdiff_t got = read_some(source.fd, into + have, length - have);
        if (got <= 0)
            return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// A Windows pipe's buffer is set by the one who makes it, not by its reader.
void widen_source_pipe(Source&) {}
