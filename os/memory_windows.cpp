// On Windows every stream is copied into a private file and every input is
// mapped there, so no address space is reserved: the callers fall back to
// those roads when they are given none.
#include "os/memory.h"

namespace kestrel {

unsigned char* reserve_memory(std::size_t, bool)
{
    return nullptr;
}

void keep_memory(unsigned char*, std::size_t, std::size_t) {}

void release_memory(unsigned char*, std::size_t) {}

std::uint64_t physical_memory()
{
    return 0;
}

}  // namespace kestrel
