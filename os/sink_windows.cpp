// The output on Windows: a complete database written beside the old file, then moved over it.
#include "os/sink_windows.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cwchar>
#include <string>
#include <vector>

#include "os/descriptor.h"
#include "os/source_file.h"
#include "os/utf16.h"
#include "os/windows_common.h"

namespace kestrel {

namespace {

constexpr std::size_t max_wide_path = 32768;

/// The names of one run, and what a Ctrl-C must remove: one process-wide record.
/// The lock stands in for the blocked signals of POSIX systems: the console
/// handler runs on a thread of its own and waits while the main thread names files.
struct CleanupRecord {
    SRWLOCK lock = SRWLOCK_INIT;
    bool armed = false;
    wchar_t temporary[max_wide_path] = {};
};
CleanupRecord cleanup;

BOOL WINAPI on_console_event(DWORD)
{
    AcquireSRWLockExclusive(&cleanup.lock);
    if (cleanup.armed)
        DeleteFileW(cleanup.temporary);
    cleanup.armed = false;
    // The lock stays held: the default handler ends the process next, and no
    // name may change hands meanwhile.
    return FALSE;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        _close(fd);
    fd = -1;
}

/// The directory part of a name, with its separator: empty for the current directory.
std::wstring directory_of(const std::wstring& name)
{
    const std::size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        return name.substr(0, slash + 1);
    // A drive-relative name such as C:data.pdb keeps its drive.
    if (name.size() >= 2 && name[1] == L':')
        return name.substr(0, 2);
    return std::wstring();
}

unsigned long long fresh_seed()
{
    static unsigned long long counter = 0;
    LARGE_INTEGER now {};
    QueryPerformanceCounter(&now);
    return static_cast<unsigned long long>(now.QuadPart) * 2246822519ull ^
           static_cast<unsigned long long>(GetCurrentProcessId()) * 2654435761ull ^ (++counter * 40503ull);
}

/// A new file under a fresh temporary name in directory, as mkstemp makes one.
HANDLE create_named(const std::wstring& directory, std::wstring& name, DWORD flags)
{
    static const wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long seed = fresh_seed();
        name = directory + L".kestrel-";
        for (int i = 0; i < 8; ++i) {
            name += letters[seed % 36];
            seed /= 36;
        }
        // Delete sharing lets the console handler remove it while it is open.
        const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return handle;
    }
    return INVALID_HANDLE_VALUE;
}

bool create_temporary(Sink& sink)
{
    std::wstring name;
    AcquireSRWLockExclusive(&cleanup.lock);
    const HANDLE handle = create_named(directory_of(sink.name), name, FILE_ATTRIBUTE_NORMAL);
    if (handle != INVALID_HANDLE_VALUE && name.size() < max_wide_path) {
        std::wmemcpy(cleanup.temporary, name.c_str(), name.size() + 1);
        cleanup.armed = true;
    }
    ReleaseSRWLockExclusive(&cleanup.lock);
    sink.fd = descriptor_of(handle, _O_RDWR);
    if (sink.fd >= 0)
        sink.seekable = true;
    return sink.fd >= 0;
}

void remove_temporary()
{
    AcquireSRWLockExclusive(&cleanup.lock);
    if (cleanup.armed)
        DeleteFileW(cleanup.temporary);
    cleanup.armed = false;
    ReleaseSRWLockExclusive(&cleanup.lock);
}

/// Gives the finished, closed temporary the output's name.
bool put_in_place(const Sink& sink)
{
    AcquireSRWLockExclusive(&cleanup.lock);
    const wchar_t* temporary = cleanup.temporary;
    const DWORD move_flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    bool placed = false;
    if (sink.kind == SinkKind::replace) {
        // The old file's attributes, security descriptor and streams go to the new one.
        placed = ReplaceFileW(sink.name.c_str(), temporary, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                              nullptr, nullptr) != 0;
        const DWORD error = placed ? ERROR_SUCCESS : GetLastError();
        // The old file went away meanwhile, or is gone already with the new one
        // still under its temporary name: the new one only needs its name.
        if (!placed && (error == ERROR_FILE_NOT_FOUND || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT))
            placed = MoveFileExW(temporary, sink.name.c_str(), move_flags) != 0;
    } else {
        placed = MoveFileExW(temporary, sink.name.c_str(), move_flags) != 0;
    }
    if (!placed)
        DeleteFileW(temporary);
    cleanup.armed = false;
    ReleaseSRWLockExclusive(&cleanup.lock);
    return placed;
}

CommitResult commit_by_name(Sink& sink)
{
    // The old database is only let go once the new one is on the disk.
    const bool flushed = FlushFileBuffers(handle_of(sink.fd)) != 0;
    const bool closed = _close(sink.fd) == 0;
    sink.fd = -1;
    if (!flushed || !closed) {
        remove_temporary_output(sink);
        return CommitResult::write_error;
    }
    if (!put_in_place(sink)) {
        remove_temporary_output(sink);
        return CommitResult::uncreatable;
    }
    return CommitResult::done;
}

}  // namespace

bool prepare_output(Sink& sink, const char* path)
{
    const std::wstring given = utf8_to_utf16(path);
    // Named in full, as ReplaceFileW under wine wants, and so that the temporary lands beside it.
    static wchar_t full[max_wide_path];
    const DWORD length = given.empty() ? 0 : GetFullPathNameW(given.c_str(), max_wide_path, full, nullptr);
    if (length == 0 || length >= max_wide_path) {
        errno = ENOENT;
        return false;
    }
    sink.name.assign(full, length);
    const DWORD attributes = GetFileAttributesW(sink.name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
        sink.kind = SinkKind::create;
        return create_temporary(sink);
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return false;
    }
    // A file that cannot be opened for writing is not replaced either, as on
    // POSIX systems; devices such as NUL are written as they stand.
    const HANDLE existing = CreateFileW(sink.name.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        errno = error_number(GetLastError());
        return false;
    }
    if (GetFileType(existing) != FILE_TYPE_DISK) {
        sink.kind = SinkKind::write_through;
        sink.fd = descriptor_of(existing, _O_WRONLY);
        return sink.fd >= 0;
    }
    // ReplaceFileW must find the old file closed.
    CloseHandle(existing);
    sink.kind = SinkKind::replace;
    return create_temporary(sink);
}

bool sink_write(Sink& sink, const ByteSpan* pieces, int count)
{
    if (sink.error != 0)
        return false;
    for (int i = 0; i < count; ++i) {
        const unsigned char* bytes = pieces[i].bytes;
        std::size_t left = pieces[i].size;
        while (left > 0) {
            const std::ptrdiff_t done = write_some(sink.fd, bytes, left);
            if (done <= 0) {
                sink.error = done == 0 ? EIO : errno;
                return false;
            }
            bytes += done;
            left -= static_cast<std::size_t>(done);
            sink.length += static_cast<std::uint64_t>(done);
        }
    }
    return true;
}

bool write_at(Sink& sink, std::uint64_t offset, const void* bytes, std::size_t count)
{
    OVERLAPPED at {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const HANDLE handle = handle_of(sink.fd);
    const bool written = WriteFile(handle, bytes, static_cast<DWORD>(count), &done, &at) && done == count;
    if (!written)
        sink.error = error_number(GetLastError());
    // A write at an offset moves the file pointer there; the next append goes to the end.
    LARGE_INTEGER end {};
    end.QuadPart = static_cast<LONGLONG>(sink.length);
    SetFilePointerEx(handle, end, nullptr, FILE_BEGIN);
    return written;
}

CopyResult copy_from_descriptor(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count)
{
    CopyResult result;
    const HANDLE input = handle_of(input_fd);
    while (sink.error == 0 && result.copied < count) {
        const std::uint64_t left = count - result.copied;
        const DWORD wanted = left < copy_chunk ? static_cast<DWORD>(left) : static_cast<DWORD>(copy_chunk);
        const std::uint64_t from = offset + result.copied;
        OVERLAPPED at {};
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD got = 0;
        if (!ReadFile(input, copy_buffer, wanted, &got, &at) || got == 0) {
            result.input_failed = true;
            break;
        }
        const ByteSpan piece{copy_buffer, got};
        if (!sink_write(sink, &piece, 1))
            break;
        result.copied += got;
    }
    return result;
}

CommitResult put_output_in_place(Sink& sink)
{
    // Every file is replaced by name here: no sink is rewritten in place.
    if (sink.kind != SinkKind::write_through)
        return commit_by_name(sink);
    const bool closed = _close(sink.fd) == 0;
    sink.fd = -1;
    return closed ? CommitResult::done : CommitResult::write_error;
}

void remove_temporary_output(Sink& sink)
{
    close_fd(sink.fd);
    remove_temporary();
}

namespace {

// On the heap from its first use, and never freed: a vector at namespace
// scope would be built before main and destroyed after it.
std::vector<std::string>* places_tried_here = nullptr;

std::vector<std::string>& places_tried_now()
{
    if (places_tried_here == nullptr)
        places_tried_here = new std::vector<std::string>;
    return *places_tried_here;
}

}  // namespace

const std::vector<std::string>& places_tried()
{
    return places_tried_now();
}

// Windows takes no lock on an output, so there is nothing to wait for.
void set_wait_notice(void (*)(void*), void*) {}

int open_private_descriptor(const Sink*)
{
    places_tried_now().assign(1, "%TMP%");
    wchar_t directory[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH)
        return -1;
    // The directory the system chose from %TMP%, %TEMP% or the profile, as it named it.
    std::wstring chosen(directory, length);
    if (chosen.size() > 3 && chosen.back() == L'\\')
        chosen.pop_back();
    const std::string shown = utf16_to_utf8(chosen.c_str());
    if (!shown.empty())
        places_tried_now().assign(1, shown);
    std::wstring name;
    // Deleted with its last handle, so that not even a crash leaves it behind.
    return descriptor_of(create_named(directory, name, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE),
                         _O_RDWR);
}

void copy_in_kernel(Sink&, int, std::uint64_t, std::uint64_t, CopyResult&) {}

int duplicate_stream_descriptor(std::FILE* stream)
{
    return _dup(_fileno(stream));
}

// Only devices and pipes are written through on Windows, never a disk file.
bool sink_writes_into(const Sink&, const Source&)
{
    return false;
}

// The Windows sink keeps no identity of the file it replaces to compare.
bool sink_output_is(const Sink&, const Source&)
{
    return false;
}

// Windows takes no lock, and no run leaves a backup behind.
bool measure_source_under_lock(Source&, const Sink&)
{
    return true;
}

void install_signal_cleanup()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace kestrel
