// Which of the processor's faster instructions code may use, decided once for the whole tree.
#ifndef KESTREL_BASE_CPU_FEATURES_H
#define KESTREL_BASE_CPU_FEATURES_H

// A build with KESTREL_DISABLE_CPU_FEATURES defined takes the plain paths
// alone (no SSE2, no eight bytes at a time in one word, no path chosen at run
// time by the processor), so that its tests run the code the others skip.
#if defined(KESTREL_DISABLE_CPU_FEATURES)
#define KESTREL_SSE2 0
#define KESTREL_SWAR 0
#define KESTREL_X86_RUNTIME 0
#else
#if defined(__SSE2__)
#define KESTREL_SSE2 1
#else
#define KESTREL_SSE2 0
#endif
#define KESTREL_SWAR 1
// Functions built for AVX2 or AVX-512 beside the baseline, one of which is
// chosen by what the processor has; GCC and clang build them on x86-64.
#if defined(__x86_64__) && defined(__GNUC__)
#define KESTREL_X86_RUNTIME 1
#else
#define KESTREL_X86_RUNTIME 0
#endif
#endif

#if KESTREL_X86_RUNTIME
// clang's C++ has no _Bool, which glibc's header uses.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#define KESTREL_GLIBC_CPU_FEATURES 1
#else
#define KESTREL_GLIBC_CPU_FEATURES 0
#endif

namespace kestrel {

// glibc has asked the processor already, at start-up; the compiler's own
// probe would ask again, with a constructor of its own in every run, and a
// question to the processor is slow under a hypervisor.
inline bool cpu_runs_avx2()
{
#if KESTREL_GLIBC_CPU_FEATURES
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#endif
}

/// The parts of AVX-512 that the compressor's search uses.
inline bool cpu_runs_avx512()
{
#if KESTREL_GLIBC_CPU_FEATURES
    return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512CD) && CPU_FEATURE_ACTIVE(AVX512BW) &&
           CPU_FEATURE_ACTIVE(AVX512VL);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
#endif
}

}  // namespace kestrel
#endif

#endif
