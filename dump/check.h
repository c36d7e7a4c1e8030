// Checking a database for what a device or a common reader would refuse.
#ifndef KESTREL_DUMP_CHECK_H
#define KESTREL_DUMP_CHECK_H

#include <cstddef>
#include <vector>

#include "dump/output.h"
#include "pdb/pdb_reader.h"

/// One line per problem, each beginning with shown, the name as messages show
/// it; returns how many. problems is the caller's, so that nothing of a run
/// outlives it.
std::size_t write_check(const DatabaseImage& db, const char* shown, std::vector<Problem>& problems,
                        const DumpOutput& out);

#endif
