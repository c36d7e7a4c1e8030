// The guard of a mapped read on Windows: a file cannot be cut short under a view of it, so nothing vanishes.
#include "os/mapped_read.h"

#include "os/parallel.h"

namespace kestrel {

bool read_mapping(void (*read)(void* context), void* context)
{
    read(context);
    return true;
}

bool read_mapping_in_parts(void (*work)(void* part), void* const* parts, int count)
{
    run_parts(work, parts, count);
    return true;
}

}  // namespace kestrel
