// The conversion sequence: from the argument vector to a finished database and an exit status.
#ifndef KESTREL_APP_CONVERSION_H
#define KESTREL_APP_CONVERSION_H

#include <cstdio>

namespace kestrel {

/// Runs one conversion and returns the exit status; every message goes to err.
int run_conversion(int argc, char* argv[], std::FILE* err);

}  // namespace kestrel

#endif
