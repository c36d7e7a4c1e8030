// Address space of the process's own, faulted in page by page as it is touched, on large pages where the system gives them.
#ifndef KESTREL_OS_MEMORY_H
#define KESTREL_OS_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace kestrel {

/// The size of a large page, on which reserve_memory starts.
constexpr std::size_t large_page_size = std::size_t{2} << 20;

/// size bytes of address space that read as zero, reserved but not faulted
/// in until touched, from the start of a large page; null when there is none.
/// With large_pages a touch takes a large page at once, where the system
/// gives them: one fault in place of 512, but on a virtual machine whose
/// host took back the free memory, a large page costs more to fault in than
/// the small pages a stream fills as it comes.
unsigned char* reserve_memory(std::size_t size, bool large_pages);

/// Gives back all of size bytes from reserve_memory but the pages that hold the first kept.
void keep_memory(unsigned char* start, std::size_t size, std::size_t kept);

void release_memory(unsigned char* start, std::size_t size);

/// A thread that prefaults the pages of reserved memory a few MiB ahead of
/// where a reader fills it, so that the reader finds them in place.
struct MemoryAhead;

/// Starts prefaulting [start, start + size) ahead of the filled part; null where
/// no thread could be started or it would not pay (fewer than two cores).
MemoryAhead* prefault_memory_ahead(unsigned char* start, std::size_t size);

/// Tells the thread that the first filled bytes are in. Prefaulting a page
/// leaves its bytes as they are, so a read may be filling it meanwhile.
void memory_filled(MemoryAhead* ahead, std::size_t filled);

/// Stops the thread and waits for it; the memory stays as it is. Null does nothing.
void stop_memory_ahead(MemoryAhead* ahead);

/// The machine's memory in bytes; 0 where it cannot be told.
std::uint64_t physical_memory();

}  // namespace kestrel

#endif
