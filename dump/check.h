// Checking a database for what a device or a common reader would refuse.
#ifndef KESTREL_DUMP_CHECK_H
#define KESTREL_DUMP_CHECK_H

#include <cstddef>
#include <vector>

#include "dump/command_line.h"
#include "dump/output.h"
#include "dump/unpack.h"
#include "pdb/pdb_reader.h"

namespace kestrel {

/// Problem lines a file gets before one line says how many more there are.
constexpr std::size_t max_problem_lines = 20;

/// Whether the bytes cannot be a database at all, and then why, as the words
/// after "not a database: ". db is what open_database made of size bytes,
/// unopened when they are too few for a header; otherwise its header or record
/// list is one no database has, and nothing else in it can be trusted.
bool not_a_database(const DatabaseImage& db, std::size_t size, std::vector<Problem>& problems,
                    char (&why)[misfit_size]);

/// The one line --check gives a file that is no database.
void write_not_a_database(const char* shown, const char* why, const DumpOutput& out);

/// What showing or unpacking a file that is no database says instead, to the error stream err.
void write_not_a_database_refusal(const char* shown, const char* why, const DumpOutput& err);

/// One line per problem, each beginning with shown, the name as messages show
/// it; returns how many problems there are. Bytes that cannot be a database
/// get one line that says why. With check_as mode_binary, mode_raw or
/// mode_text, a database that mode would not unpack is a problem too, and
/// with mode_text so is text a device shows wrongly. problems is the caller's,
/// so that nothing of a run outlives it. file is the path as given, for the
/// commands a line gives to paste.
std::size_t write_check(const DatabaseImage& db, DumpMode check_as, const char* shown, const char* file,
                        std::vector<Problem>& problems, const DumpOutput& out);

}  // namespace kestrel

#endif
