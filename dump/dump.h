// kestrel-dump: showing, checking and unpacking a database, from the argument vector to an exit status.
#ifndef KESTREL_DUMP_DUMP_H
#define KESTREL_DUMP_DUMP_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "pdb/pdb_reader.h"

constexpr int dump_status_ok = 0;
/// --check found problems, or the database does not hold what was asked for.
constexpr int dump_status_problems = 1;
/// A command line error, a file that cannot be read or is no database, an output error.
constexpr int dump_status_failed = 2;

enum DumpMode { mode_show, mode_json, mode_check, mode_extract, mode_binary, mode_raw, mode_text };

struct DumpSettings {
    DumpMode mode = mode_show;
    /// The record --extract writes.
    std::size_t record = 0;
    /// "-" for standard input.
    std::string path;
};

/// Runs one kestrel-dump command and returns its exit status.
int run_dump(int argc, char* argv[], std::FILE* out, std::FILE* err);

/// The header, then one line per record.
void write_show(const DatabaseImage& db, std::FILE* out);
void write_json(const DatabaseImage& db, std::FILE* out);
/// One line per problem, each beginning with the path; returns how many.
std::size_t write_check(const DatabaseImage& db, const char* path, std::FILE* out);
/// The modes that write record bytes (--extract, --binary, --raw, --text), to
/// the file descriptor fd. Nothing is written when the database does not hold
/// what was asked for; the status says what went wrong, with the message in err.
int write_unpacked(const DatabaseImage& db, const DumpSettings& settings, int fd, std::FILE* err);

#endif
