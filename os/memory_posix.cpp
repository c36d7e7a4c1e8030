#include "os/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#if KESTREL_LINUX
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "os/outside_signals_posix.h"
#endif

namespace kestrel {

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

#if KESTREL_LINUX
// Every member has its initial value, so that the one instance is set up at
// compile time: a constructor run at start-up would cost each small run a fault.
struct MemoryAhead {
    unsigned char* start = nullptr;
    std::size_t size = 0;
    std::atomic<std::size_t> filled{0};
    // Changed at each fill and at the stop: the word the thread sleeps on.
    std::atomic<std::uint32_t> news{0};
    std::atomic<bool> stop{false};
    pthread_t thread{};
};

namespace {

// The thread keeps this far ahead of the reads, in steps of a megabyte: a
// pipe's reads come a megabyte at a time, and the kernel faults in a step's
// 256 pages in one call for a fraction of the 256 faults a reader would take.
constexpr std::size_t ahead_distance = std::size_t{8} << 20;
constexpr std::size_t ahead_step = std::size_t{1} << 20;
// Where it starts past the filled part: the reader faults in what it reads next itself.
constexpr std::size_t ahead_read_reach = std::size_t{1} << 20;

MemoryAhead the_memory_ahead;
alignas(4096) unsigned char ahead_stack[64 * 1024];
bool populate_write_works = true;

void wake(std::atomic<std::uint32_t>& word)
{
    word.fetch_add(1);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// False when the pages cannot be had: the reader will then find out itself.
bool take_up(unsigned char* from, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
    if (populate_write_works) {
        if (madvise(from, size, MADV_POPULATE_WRITE) == 0)
            return true;
        // Kernels before 5.14 do not know it; any other failure is a lack of memory.
        if (errno != EINVAL)
            return false;
        populate_write_works = false;
    }
#endif
    // A read may be filling the page as it is touched: adding nothing at
    // once takes the page up and leaves whatever the read put there.
    const std::size_t page = page_size();
    for (std::size_t at = 0; at < size; at += page)
        __atomic_fetch_or(from + at, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
    return true;
}

void* take_ahead(void* argument)
{
    auto* ahead = static_cast<MemoryAhead*>(argument);
    std::size_t taken = 0;
    while (!ahead->stop.load()) {
        const std::uint32_t seen = ahead->news.load();
        const std::size_t filled = ahead->filled.load();
        if (taken < filled + ahead_read_reach)
            taken = (filled + ahead_read_reach + ahead_step - 1) / ahead_step * ahead_step;
        if (taken < ahead->size && taken < filled + ahead_distance) {
            const std::size_t step = ahead->size - taken < ahead_step ? ahead->size - taken : ahead_step;
            if (!take_up(ahead->start + taken, step))
                break;
            taken += step;
            continue;
        }
        if (taken >= ahead->size)
            break;
        syscall(SYS_futex, &ahead->news, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    return nullptr;
}

long usable_cores()
{
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

}  // namespace

MemoryAhead* prefault_memory_ahead(unsigned char* start, std::size_t size)
{
    // On one core the thread would only take turns with the reader.
    if (start == nullptr || usable_cores() < 2)
        return nullptr;
    MemoryAhead* const ahead = &the_memory_ahead;
    ahead->start = start;
    ahead->size = size;
    ahead->filled.store(0);
    ahead->stop.store(false);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return nullptr;
    // Signals from outside stay with the reader, whose handlers expect them.
    const sigset_t previous = block_outside_signals();
    const bool started = pthread_attr_setstack(&attributes, ahead_stack, sizeof ahead_stack) == 0 &&
                         pthread_create(&ahead->thread, &attributes, take_ahead, ahead) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return started ? ahead : nullptr;
}

void memory_filled(MemoryAhead* ahead, std::size_t filled)
{
    if (ahead == nullptr)
        return;
    ahead->filled.store(filled);
    wake(ahead->news);
}

void stop_memory_ahead(MemoryAhead* ahead)
{
    if (ahead == nullptr)
        return;
    ahead->stop.store(true);
    wake(ahead->news);
    pthread_join(ahead->thread, nullptr);
}
#endif

}  // namespace kestrel
