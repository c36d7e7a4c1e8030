// What every platform's sink does alike: the handle's life, and the facts its callers ask of it.
// The build names the platform's own record of a sink.
#include KESTREL_SINK_RECORD

#include <cerrno>
#include <new>

#include "os/descriptor.h"
#include "os/source_file.h"

namespace kestrel {

alignas(4096) unsigned char copy_buffer[copy_chunk];

namespace {

Sink* new_sink()
{
    Sink* sink = new (std::nothrow) Sink;
    if (sink == nullptr)
        errno = ENOMEM;
    return sink;
}

/// The sink made, or null with errno set and nothing left behind.
Sink* prepared(Sink* sink, bool ready)
{
    if (ready)
        return sink;
    const int saved = errno;
    remove_temporary_output(*sink);
    delete sink;
    errno = saved;
    return nullptr;
}

}  // namespace

Sink* open_output(const char* path, kestrel::HealNotice& heal)
{
    heal = kestrel::HealNotice{};
    Sink* sink = new_sink();
    if (sink == nullptr)
        return nullptr;
    const bool ready = prepare_output(*sink, path);
    heal = sink->heal;
    return prepared(sink, ready);
}

Sink* open_stream_output(std::FILE* stream)
{
    Sink* sink = new_sink();
    if (sink == nullptr)
        return nullptr;
    // A failure of the stream's own shows in its error indicator.
    (void)std::fflush(stream);
    sink->kind = SinkKind::write_through;
    sink->fd = duplicate_stream_descriptor(stream);
    return prepared(sink, sink->fd >= 0);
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

int sink_error(const Sink& sink)
{
    return sink.error;
}

bool sink_input_vanished(const Sink& sink)
{
    // A mapped input cut short shows up as a fault of the write that read it.
    return sink.error == EFAULT;
}

bool sink_write_at(Sink& sink, std::uint64_t offset, const void* bytes, std::size_t count)
{
    return sink.error == 0 && write_at(sink, offset, bytes, count);
}

CopyResult sink_copy(Sink& sink, const Source& source, std::uint64_t offset, std::uint64_t count)
{
    return copy_from_descriptor(sink, source.fd, offset, count);
}

CopyResult sink_copy_in_kernel(Sink& sink, const Source& source, std::uint64_t offset, std::uint64_t count)
{
    CopyResult result;
    copy_in_kernel(sink, source.fd, offset, count, result);
    return result;
}

CommitResult commit_output(Sink* sink)
{
    CommitResult result = CommitResult::write_error;
    if (sink_failed(*sink))
        remove_temporary_output(*sink);
    else
        result = put_output_in_place(*sink);
    delete sink;
    return result;
}

void abandon_output(Sink* sink)
{
    if (sink == nullptr)
        return;
    remove_temporary_output(*sink);
    delete sink;
}

}  // namespace kestrel
