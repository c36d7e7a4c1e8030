// The few POSIX names that the shared conversion code uses and mingw-w64's C runtime lacks.
#ifndef KESTREL_OS_POSIX_WINDOWS_H
#define KESTREL_OS_POSIX_WINDOWS_H

#include <cerrno>
#include <csetjmp>
#include <csignal>

// Windows refuses to cut short a file while a view of it is mapped, so the bus
// error that a vanished page raises on POSIX systems never comes: installing
// its handler does nothing here.
constexpr int SIGBUS = 10;

using sigset_t = unsigned long;

struct sigaction {
    void (*sa_handler)(int);
    sigset_t sa_mask;
    int sa_flags;
};

inline int sigemptyset(sigset_t* set)
{
    *set = 0;
    return 0;
}

inline int sigaction(int, const struct sigaction*, struct sigaction*)
{
    return 0;
}

using sigjmp_buf = std::jmp_buf;
#define sigsetjmp(environment, save_mask) setjmp(environment)
#define siglongjmp(environment, value) std::longjmp(environment, value)

#endif
