#include "os/memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::size_t page_size()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

#if KESTREL_LINUX
unsigned char* reserve_memory(std::size_t size, bool large_pages)
{
    if (size == 0 || size > SIZE_MAX - large_page_size)
        return nullptr;
    // A large page more than asked, so that the part kept starts on one.
    const std::size_t reserved_size = size + large_page_size;
    void* reserved = mmap(nullptr, reserved_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED)
        return nullptr;
    auto* const first = static_cast<unsigned char*>(reserved);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(first);
    const std::size_t lead = (large_page_size - address % large_page_size) % large_page_size;
    if (lead > 0)
        munmap(first, lead);
    munmap(first + lead + size, large_page_size - lead);
    unsigned char* const start = first + lead;
    // One fault a large page rather than one each 4 KiB: on a virtual machine
    // a first touch costs about 2 us a small page. Where the system gives no
    // large pages the memory is on small ones.
    if (large_pages)
        madvise(start, size, MADV_HUGEPAGE);
    return start;
}
#else
// Reserving address space without taking memory is not POSIX: the callers
// keep to their static buffers and files.
unsigned char* reserve_memory(std::size_t, bool)
{
    return nullptr;
}
#endif

void keep_memory(unsigned char* start, std::size_t size, std::size_t kept)
{
    const std::size_t page = page_size();
    const std::size_t pages = (kept + page - 1) / page * page;
    if (pages < size)
        munmap(start + pages, size - pages);
}

void release_memory(unsigned char* start, std::size_t size)
{
    if (start != nullptr)
        munmap(start, size);
}

std::uint64_t physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? static_cast<std::uint64_t>(pages) * page_size() : 0;
}
