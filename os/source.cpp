// What every platform's source does alike: the handle's life, and the facts its callers ask of it.
#include "os/source_file.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include "os/descriptor.h"
#include "os/memory.h"

namespace kestrel {

namespace {

Source* new_source()
{
    // Plain new would throw when memory runs out; the nothrow form gives null, so callers have one
    // failure path, null with errno.
    Source* source = new (std::nothrow) Source;
    if (source == nullptr)
        errno = ENOMEM;
    return source;
}

/// The source made, or null with errno set and nothing left open.
Source* opened(Source* source, bool open)
{
    if (open)
        return source;
    // Releasing may unmap and close, and either can overwrite errno, so the reason for the failure
    // is kept across it.
    const int saved = errno;
    release_source(source);
    errno = saved;
    return nullptr;
}

}  // namespace

Source* open_source(const char* path)
{
    Source* source = new_source();
    return source == nullptr ? nullptr : opened(source, open_source_file(path, *source));
}

Source* open_standard_input()
{
    Source* source = new_source();
    if (source == nullptr)
        return nullptr;
    source->fd = 0;
    // Set before measuring, so that a failed measurement does not close descriptor 0 on its way
    // out through opened.
    source->borrowed = true;
    return opened(source, measure_source(*source));
}

bool source_is_directory(const Source& source)
{
    return S_ISDIR(source.info.st_mode);
}

bool source_sized(const Source& source)
{
    return source.sized;
}

std::uint64_t source_length(const Source& source)
{
    return source.length;
}

bool map_source(Source& source, MappedUse use)
{
    // An empty source succeeds with no mapping made, so source_mapping can be null after true;
    // callers go by the length.
    if (source.length == 0)
        return true;
    // Where size_t has 32 bits, a 5 GiB file passes the 4 GiB limit and is refused here, before
    // map_file.
    if (source.length > SIZE_MAX) {
        errno = ENOMEM;
        return false;
    }
    source.use = use;
    return map_file(source);
}

void unmap_source(Source& source)
{
    if (source.mapping != nullptr)
        unmap_file(source);
    source.mapping = nullptr;
}

const unsigned char* source_mapping(const Source& source)
{
    return source.mapping;
}

std::ptrdiff_t read_source(Source& source, unsigned char* into, std::size_t size)
{
    return read_some(source.fd, into, size);
}

namespace {

void release_source(Source& source)
{
    unmap_source(source);
    if (source.fd >= 0 && !source.borrowed)
        close_descriptor(source.fd);
    // Back to fd -1 and no mapping, so a second release of the same record does nothing.
    source = Source{};
}

}  // namespace

bool read_whole_source(Source& source, unsigned char* into)
{
    return read_all_at(source.fd, 0, into, static_cast<std::size_t>(source.length));
}

bool read_source_at(Source& source, std::uint64_t offset, unsigned char* into, std::size_t count)
{
    return read_all_at(source.fd, offset, into, count);
}

void source_read_from_memory(Source& source, unsigned char* memory, std::size_t size, std::uint64_t length)
{
    // The source takes over the memory. With no bytes to keep, the whole block goes back and
    // mapping is left alone.
    if (length == 0) {
        release_memory(memory, size);
    } else {
        keep_memory(memory, size, static_cast<std::size_t>(length));
        source.mapping = memory;
    }
    source.sized = true;
    source.length = length;
}

void release_source(Source* source)
{
    if (source == nullptr)
        return;
    release_source(*source);
    delete source;
}

}  // namespace kestrel
