// The parts of a job on Windows, one after another on the calling thread.
#include "os/parallel.h"

namespace kestrel {

// The parts find their way back from a vanished page through SIGBUS, which
// Windows does not raise; here every part runs on the calling thread.
int parallel_threads()
{
    return 1;
}

void run_parts(void (*work)(void*), void* const* parts, int count)
{
    for (int k = 0; k < count; ++k)
        work(parts[k]);
}

}  // namespace kestrel
