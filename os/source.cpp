// What every platform's source does alike: the handle's life, and the facts the road asks of it.
#include "os/source_file.h"

#include <cerrno>
#include <new>

#include "os/sink.h"

Source* open_source(const char* path)
{
    Source* source = new (std::nothrow) Source;
    if (source == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (open_source(path, *source))
        return source;
    const int saved = errno;
    release_source(source);
    errno = saved;
    return nullptr;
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

const unsigned char* source_mapping(const Source& source)
{
    return source.mapping;
}

void source_read_from_copy(Source& source, int private_file, std::uint64_t length)
{
    close_private_file(source.fd);
    source.fd = private_file;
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
