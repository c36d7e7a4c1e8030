#include "os/source_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/descriptor.h"
#include "os/parallel.h"

#if KESTREL_LINUX
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace kestrel {

namespace {


#if KESTREL_LINUX
// Not in every version of linux/magic.h.
constexpr unsigned long configfs_magic = 0x62656570;

// Filesystems that make their files up as they are read: the size they report
// (0, or a page) says nothing of what a read gives.
bool sizes_are_made_up(int fd)
{
    struct statfs info {};
    if (fstatfs(fd, &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case configfs_magic:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
        return true;
    default:
        return false;
    }
}
#else
bool sizes_are_made_up(int)
{
    return false;
}
#endif


#if KESTREL_LINUX
/// A part of a mapping whose pages a thread drops.
struct PagesToDrop {
    unsigned char* start;
    std::size_t size;
};

void drop_part(void* part)
{
    const auto* pages = static_cast<const PagesToDrop*>(part);
    madvise(pages->start, pages->size, MADV_DONTNEED);
}

// Taking down the page tables of a large mapping is most of what unmapping it
// costs, and the kernel does it for madvise holding its lock on the mappings
// only for reading: four threads drop a quarter each in a quarter of the time
// (a 250 MiB input: 8 ms for munmap alone, under 3 ms this way).
void drop_pages(unsigned char* mapping, std::size_t length)
{
    // Below the threshold the cores are not even counted.
    if (length < static_cast<std::size_t>(parallel_min_length))
        return;
    const int count = parallel_threads();
    if (count < 2)
        return;
    const std::size_t share = length / static_cast<std::size_t>(count) & ~static_cast<std::size_t>(4095);
    PagesToDrop pages[most_parallel_parts];
    void* parts[most_parallel_parts];
    for (int k = 0; k < count; ++k) {
        pages[k] = PagesToDrop{mapping + k * share, k + 1 < count ? share : length - k * share};
        parts[k] = &pages[k];
    }
    run_parts(drop_part, parts, count);
}
#else
void drop_pages(unsigned char*, std::size_t) {}
#endif

}  // namespace

bool open_source_file(const char* path, Source& source)
{
    source.fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    return source.fd >= 0 && measure_source(source);
}

bool measure_source(Source& source)
{
    if (fstat(source.fd, &source.info) != 0)
        return false;
    source.sized = S_ISREG(source.info.st_mode) && source.info.st_size > 0 &&
                   !sizes_are_made_up(source.fd);
    source.length = source.sized ? static_cast<std::uint64_t>(source.info.st_size) : 0;
    return true;
}

bool map_file(Source& source)
{
    const bool scan = source.use == MappedUse::scan;
    int flags = MAP_PRIVATE;
#if KESTREL_LINUX
    // An input scanned on one thread is mapped in one go rather than a fault
    // every sixteen pages; a larger one has its pages taken by the threads
    // that scan it, side by side.
    if (scan && source.length < static_cast<std::uint64_t>(parallel_min_length))
        flags |= MAP_POPULATE;
#endif
    void* mapped = mmap(nullptr, static_cast<std::size_t>(source.length), PROT_READ, flags, source.fd, 0);
    if (mapped == MAP_FAILED)
        return false;
    // The input is read once, front to back: the kernel may read ahead and drop behind.
    if (scan)
        posix_madvise(mapped, static_cast<std::size_t>(source.length), POSIX_MADV_SEQUENTIAL);
    source.mapping = static_cast<const unsigned char*>(mapped);
    return true;
}

void unmap_file(Source& source)
{
    // Pages read here and there are few: the threads would cost more than they save.
    if (source.use == MappedUse::scan)
        drop_pages(const_cast<unsigned char*>(source.mapping), static_cast<std::size_t>(source.length));
    munmap(const_cast<unsigned char*>(source.mapping), static_cast<std::size_t>(source.length));
}

bool keep_source_head(Source& source, std::size_t length)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t mapped = static_cast<std::size_t>(source.length);
    // Whole pages: the rest of the last one holds the file's next bytes, read with the head.
    const std::size_t pages = std::min((length + page - 1) / page * page, (mapped + page - 1) / page * page);
    void* start = const_cast<unsigned char*>(source.mapping);
    if (mmap(start, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        return false;
    return read_all_at(source.fd, 0, static_cast<unsigned char*>(start), std::min(pages, mapped));
}

// A fault per page while write copies them costs a fifth of the time of the
// copy itself. A kernel without it just faults as usual.
void populate_source(const Source& source, std::uint64_t offset, std::size_t count)
{
#if KESTREL_LINUX && defined(MADV_POPULATE_READ)
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t bytes = reinterpret_cast<std::uintptr_t>(source.mapping) + offset;
    const std::uintptr_t start = bytes & ~(page - 1);
    madvise(reinterpret_cast<void*>(start), bytes + count - start, MADV_POPULATE_READ);
#else
    (void)source;
    (void)offset;
    (void)count;
#endif
}

const char* error_text(int error)
{
    return std::strerror(error);
}

void widen_source_pipe(Source& source)
{
#if KESTREL_LINUX
    if (S_ISFIFO(source.info.st_mode))
        (void)fcntl(source.fd, F_SETPIPE_SZ, 1 << 20);
#else
    (void)source;
#endif
}

}  // namespace kestrel
