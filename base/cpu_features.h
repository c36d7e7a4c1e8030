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

#endif
