// Showing a database as text and as JSON: the header, then the record list.
#ifndef KESTREL_DUMP_SHOW_H
#define KESTREL_DUMP_SHOW_H

#include <cstdio>

#include "pdb/pdb_reader.h"

/// The header, then one line per record.
void write_show(const DatabaseImage& db, std::FILE* out);
void write_json(const DatabaseImage& db, std::FILE* out);

#endif
