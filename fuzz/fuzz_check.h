// What every fuzz target shares: a broken invariant stops the run, and output nobody reads.
#ifndef KESTREL_FUZZ_FUZZ_CHECK_H
#define KESTREL_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

namespace kestrel {

/// Aborts with the invariant's name, so that the fuzzer keeps the input.
inline void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

/// A stream to pass where messages or output would go.
inline std::FILE* sink()
{
    static std::FILE* stream = std::fopen("/dev/null", "w");
    return stream;
}

}  // namespace kestrel

#endif
