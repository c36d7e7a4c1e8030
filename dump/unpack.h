// Unpacking a database: a record, the file a binary database embeds, or the lines of a text one.
#ifndef KESTREL_DUMP_UNPACK_H
#define KESTREL_DUMP_UNPACK_H

#include <cstddef>
#include <cstdio>

#include "dump/command_line.h"
#include "pdb/pdb_reader.h"

/// Pieces of text records are gathered into writes of this size; longer pieces
/// go out straight from the mapping.
constexpr std::size_t gather_size = 1024 * 1024;

/// Where unpacked bytes go; one process-wide instance.
struct UnpackOutput {
    int fd = -1;
    std::size_t used = 0;
    /// The errno of the first failed write; 0 while all went well.
    int error = 0;
    /// The file behind the mapping, for copies the kernel makes itself; -1 for none.
    int input_fd = -1;
    const unsigned char* mapping = nullptr;
};

extern UnpackOutput unpack_output;
extern unsigned char gather_buffer[gather_size];

/// The modes that write record bytes (--extract, --binary, --raw, --text), to
/// the file descriptor fd. Nothing is written when the database does not hold
/// what was asked for; the status says what went wrong, with the message in err.
int write_unpacked(const DatabaseImage& db, const DumpSettings& settings, int fd, std::FILE* err);

#endif
