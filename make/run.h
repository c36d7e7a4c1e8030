// kestrel-make's run: from the argument vector to the books or the memo database written and an exit status.
#ifndef KESTREL_MAKE_RUN_H
#define KESTREL_MAKE_RUN_H

#include <cstdio>

namespace kestrel {

/// Runs one kestrel-make command; the usage and version go to out, every message to err.
int run_make(int argc, char* argv[], std::FILE* out, std::FILE* err);

}  // namespace kestrel

#endif
