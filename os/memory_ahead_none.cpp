// Where no thread prefaults reserved memory ahead of its reader: on Windows,
// which reserves none, and on POSIX systems without Linux's futex. The reader
// faults its pages in itself as it fills them.
#include "os/memory.h"

namespace kestrel {

MemoryAhead* prefault_memory_ahead(unsigned char*, std::size_t)
{
    return nullptr;
}

void memory_filled(MemoryAhead*, std::size_t) {}

void stop_memory_ahead(MemoryAhead*) {}

}  // namespace kestrel
