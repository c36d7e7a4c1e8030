// The run of bytes that every layer hands on without copying it.
#ifndef KESTREL_BASE_BYTE_SPAN_H
#define KESTREL_BASE_BYTE_SPAN_H

#include <cstddef>

namespace kestrel {

struct ByteSpan {
    const unsigned char* bytes;
    std::size_t size;
};

/// The most spans handed on in one gather: the most that one writev takes on Linux.
constexpr int max_gathered_spans = 1024;

}  // namespace kestrel

#endif
