// Which of the system's own fast paths this build may use.
#ifndef KESTREL_OS_PLATFORM_H
#define KESTREL_OS_PLATFORM_H

// The portable build leaves every Linux-only call out, so that its POSIX
// fallbacks are compiled and tested on Linux too.
#if defined(__linux__) && !defined(KESTREL_PORTABLE)
#define KESTREL_LINUX 1
#else
#define KESTREL_LINUX 0
#endif

#endif
