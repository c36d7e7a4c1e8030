// Unpacking a database: a record, the file a binary database embeds, or the lines of a text one.
#ifndef KESTREL_DUMP_UNPACK_H
#define KESTREL_DUMP_UNPACK_H

#include <cstddef>

#include "dump/command_line.h"
#include "dump/output.h"
#include "pdb/pdb_reader.h"

/// The option that names a mode, "--binary" for mode_binary.
const char* mode_option(DumpMode mode);

constexpr std::size_t misfit_size = 256;

/// Whether the database is not what mode (mode_extract of record, mode_binary,
/// mode_raw or mode_text) unpacks, and then why, as a sentence.
bool mode_misfit(const DatabaseImage& db, DumpMode mode, std::size_t record, char (&why)[misfit_size]);

/// The modes that write record bytes (--extract, --binary, --raw, --text).
/// Nothing is written when the database does not hold what was asked for; the
/// status says what went wrong, with the message in messages. Record bytes go
/// to out as pointers into db.bytes, so that a front end may copy them from the
/// file instead; the lines of a text database come in small pieces.
int write_unpacked(const DatabaseImage& db, const DumpSettings& settings, const DumpOutput& out,
                   const DumpOutput& messages);

#endif
