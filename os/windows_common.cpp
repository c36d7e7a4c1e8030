// The Windows calls every part of os/ makes alike.
#include "os/windows_common.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>

namespace kestrel {

namespace {

// Fits a DWORD and, as a count returned, a signed 32-bit integer too.
constexpr std::size_t most_in_one_call = 1u << 30;

}  // namespace

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

int descriptor_of(HANDLE handle, int flags)
{
    if (handle == INVALID_HANDLE_VALUE) {
        // Read before any other system call can replace it.
        errno = error_number(GetLastError());
        return -1;
    }
    // Binary mode keeps the C runtime from translating line ends in what goes through the
    // descriptor.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        // The runtime takes the handle over only on success, so here it would leak if left open.
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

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

// At most a gibibyte a call: the counts of ReadFile and WriteFile are 32 bits.
std::ptrdiff_t read_some(int fd, unsigned char* into, std::size_t size)
{
    // A larger request is cut, not refused: asked for 3 GiB, one call gives 1 GiB at most, so a
    // caller that needs it all has to loop.
    const DWORD wanted = size < most_in_one_call ? static_cast<DWORD>(size) : most_in_one_call;
    DWORD got = 0;
    if (ReadFile(handle_of(fd), into, wanted, &got, nullptr))
        return static_cast<std::ptrdiff_t>(got);
    const DWORD error = GetLastError();
    // A pipe whose writer has closed it fails with an error here, where POSIX gives a count of 0;
    // both mean the end of the input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return 0;
    errno = error_number(error);
    return -1;
}

std::ptrdiff_t write_some(int fd, const unsigned char* bytes, std::size_t count)
{
    const DWORD wanted = count < most_in_one_call ? static_cast<DWORD>(count) : most_in_one_call;
    DWORD done = 0;
    if (!WriteFile(handle_of(fd), bytes, wanted, &done, nullptr)) {
        errno = error_number(GetLastError());
        return -1;
    }
    return static_cast<std::ptrdiff_t>(done);
}

bool read_all_at(int fd, std::uint64_t offset, unsigned char* into, std::size_t count)
{
    const HANDLE handle = handle_of(fd);
    while (count > 0) {
        const DWORD wanted = count < most_in_one_call ? static_cast<DWORD>(count) : most_in_one_call;
        OVERLAPPED at {};
        // The offset travels in two halves: 0x100000010 becomes 0x10 in Offset and 1 in
        // OffsetHigh.
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        // Nothing read while bytes are still wanted means the file ends too soon, and without this
        // test the loop would never finish.
        if (!ReadFile(handle, into, wanted, &got, &at) || got == 0)
            return false;
        into += got;
        offset += got;
        count -= got;
    }
    return true;
}

void close_descriptor(int fd)
{
    // This closes the handle underneath as well, so nobody may close that one separately.
    _close(fd);
}

}  // namespace kestrel
