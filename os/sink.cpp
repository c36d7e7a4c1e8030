// What every platform's sink does alike: the handle's life, and the facts the road asks of it.
#ifdef _WIN32
#include "os/sink_windows.h"
#else
#include "os/path_walk.h"
#include "os/sink_posix.h"
#endif

#include <cerrno>
#include <new>

#include "os/descriptor.h"
#include "os/source_file.h"

alignas(4096) unsigned char copy_buffer[copy_chunk];

Sink* open_output(const char* path, std::string& kept_backup)
{
    kept_backup.clear();
    Sink* sink = new (std::nothrow) Sink;
    if (sink == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    const bool prepared = prepare_output(*sink, path);
#ifndef _WIN32
    kept_backup = sink->kept_backup;
#endif
    if (prepared)
        return sink;
    const int saved = errno;
    abandon_output(*sink);
    delete sink;
    errno = saved;
    return nullptr;
}

SinkKind sink_kind(const Sink& sink)
{
    return sink.kind;
}

bool sink_seekable(const Sink& sink)
{
    return sink.seekable;
}

bool sink_failed(const Sink& sink)
{
    return sink.error != 0;
}

bool sink_input_vanished(const Sink& sink)
{
    // A mapped input cut short shows up as a fault of the write that read it.
    return sink.error == EFAULT;
}

bool sink_writes_into(const Sink& sink, const Source& source)
{
#ifdef _WIN32
    // Only devices and pipes are written through on Windows, never a disk file.
    (void)sink;
    (void)source;
    return false;
#else
    struct stat output {};
    return sink.kind == SinkKind::write_through && fstat(sink.fd, &output) == 0 &&
           S_ISREG(output.st_mode) && same_file(output, source.info);
#endif
}

bool measure_source_under_lock(Source& source, const Sink& sink)
{
#ifdef _WIN32
    // Windows takes no lock, and no run leaves a backup behind.
    (void)source;
    (void)sink;
    return true;
#else
    const bool existing = sink.kind == SinkKind::in_place || sink.kind == SinkKind::replace;
    return !existing || !same_file(sink.target, source.info) || measure_source(source);
#endif
}

CopyResult sink_copy(Sink& sink, const Source& source, std::uint64_t offset, std::uint64_t count)
{
    return sink_copy(sink, source.fd, offset, count);
}

CommitResult commit_output(Sink* sink)
{
    CommitResult result = CommitResult::write_error;
    if (sink_failed(*sink))
        abandon_output(*sink);
    else
        result = commit_output(*sink);
    delete sink;
    return result;
}

void abandon_output(Sink* sink)
{
    if (sink == nullptr)
        return;
    abandon_output(*sink);
    delete sink;
}

int open_private_file(const Sink* beside)
{
#ifdef _WIN32
    (void)beside;
    return open_private_file(-1);
#else
    return open_private_file(beside != nullptr ? beside->path.directory_fd : -1);
#endif
}
