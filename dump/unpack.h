// Unpacking a database: a record, the file a binary database embeds, or the lines of a text one.
#ifndef KESTREL_DUMP_UNPACK_H
#define KESTREL_DUMP_UNPACK_H

#include "dump/command_line.h"
#include "dump/output.h"
#include "pdb/pdb_reader.h"

/// The modes that write record bytes (--extract, --binary, --raw, --text).
/// Nothing is written when the database does not hold what was asked for; the
/// status says what went wrong, with the message in messages. Record bytes go
/// to out as pointers into db.bytes, so that a front end may copy them from the
/// file instead; the lines of a text database come in small pieces.
int write_unpacked(const DatabaseImage& db, const DumpSettings& settings, const DumpOutput& out,
                   const DumpOutput& messages);

#endif
