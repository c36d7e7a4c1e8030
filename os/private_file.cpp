// What every platform's private file does alike: its handle, its appends and the copy of a stream into it.
#include "os/private_file.h"

#include <cerrno>
#include <new>

#include "os/descriptor.h"
#include "os/sink_platform.h"
#include "os/source_file.h"

namespace kestrel {

// Pulls chunks from a source and appends them to a descriptor held by a small heap handle, opened
// only once a first chunk arrives. At the end of the stream the handle stays open for the caller;
// the other ends pass through one helper that closes and nulls it. The caller then closes the
// handle or gives its descriptor to the source, which uses the handle up.
struct PrivateFile {
    int fd = -1;
};

PrivateFile* open_private_file(const Sink* beside)
{
    const int fd = open_private_descriptor(beside);
    if (fd < 0)
        return nullptr;
    PrivateFile* file = new (std::nothrow) PrivateFile;
    if (file == nullptr) {
        // No handle took the descriptor, so it is closed here; errno is set afterwards because
        // closing may change it.
        close_descriptor(fd);
        errno = ENOMEM;
        return nullptr;
    }
    file->fd = fd;
    return file;
}

bool append_to_private_file(PrivateFile& file, const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        // A write may take only part: if 60 of 100 bytes go, the next round starts 60 further on
        // with 40 left. Zero counts as failure, or the loop could spin without advancing.
        const std::ptrdiff_t done = write_some(file.fd, bytes, count);
        if (done <= 0)
            return false;
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
    return true;
}

void close_private_file(PrivateFile* file)
{
    if (file == nullptr)
        return;
    close_descriptor(file->fd);
    delete file;
}

void source_read_from_copy(Source& source, PrivateFile* file, std::uint64_t length)
{
    if (!source.borrowed)
        close_descriptor(source.fd);
    source.fd = file->fd;
    // Only the handle goes: its descriptor stays open in the source, so file must not be used or
    // closed after this.
    delete file;
    source.borrowed = false;
    source.sized = true;
    source.length = length;
}

namespace {

StreamCopy ended(StreamCopy copy, StreamCopyEnd end, PrivateFile*& file)
{
    // The reason stays in errno through the close.
    const int saved = errno;
    close_private_file(file);
    file = nullptr;
    errno = saved;
    copy.end = end;
    return copy;
}

}  // namespace

StreamCopy copy_stream_to_private_file(Source& source, PrivateFile*& file, const Sink* beside,
                                       unsigned char* buffer, std::size_t size,
                                       bool (*look)(void* context, const unsigned char* bytes, std::size_t count),
                                       void* context)
{
    StreamCopy copy;
    for (;;) {
        const std::ptrdiff_t got = read_source(source, buffer, size);
        if (got < 0)
            return ended(copy, StreamCopyEnd::unreadable, file);
        if (got == 0)
            return copy;
        const auto count = static_cast<std::size_t>(got);
        // A refused chunk is neither counted nor written, though it has already been read from the
        // source.
        if (look != nullptr && !look(context, buffer, count))
            return ended(copy, StreamCopyEnd::stopped, file);
        copy.read += count;
        // Where no error is left to tell, the copy could not be written.
        errno = EIO;
        if (file == nullptr)
            file = open_private_file(beside);
        if (file == nullptr || !append_to_private_file(*file, buffer, count))
            return ended(copy, StreamCopyEnd::no_space, file);
    }
}

}  // namespace kestrel
