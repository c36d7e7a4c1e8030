// Checking a database for what a device or a common reader would refuse.
#ifndef KESTREL_DUMP_CHECK_H
#define KESTREL_DUMP_CHECK_H

#include <cstddef>
#include <cstdio>

#include "pdb/pdb_reader.h"

/// One line per problem, each beginning with the path; returns how many.
std::size_t write_check(const DatabaseImage& db, const char* path, std::FILE* out);

#endif
