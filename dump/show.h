// Showing a database as text and as JSON: the header, then the record list.
#ifndef KESTREL_DUMP_SHOW_H
#define KESTREL_DUMP_SHOW_H

#include "dump/output.h"
#include "pdb/pdb_reader.h"

/// The header, then one line per record.
void write_show(const DatabaseImage& db, const DumpOutput& out);
void write_json(const DatabaseImage& db, const DumpOutput& out);

#endif
