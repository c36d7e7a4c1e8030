// Showing a database as text and as JSON: the header, then the record list.
#ifndef KESTREL_DUMP_SHOW_H
#define KESTREL_DUMP_SHOW_H

#include "dump/output.h"
#include "pdb/pdb_reader.h"
#include "text/device_charset.h"

namespace kestrel {

/// The header, then one line per record.
/// A database of a built-in application also gets each record's category and
/// a summary, its strings decoded from charset.
void write_show(const DatabaseImage& db, const DumpOutput& out,
                kestrel::DeviceCharset charset = kestrel::DeviceCharset::palm_latin);
/// The JSON object, with "file" first unless file is nullptr: the path as given.
void write_json(const DatabaseImage& db, const char* file, const DumpOutput& out,
                kestrel::DeviceCharset charset = kestrel::DeviceCharset::palm_latin);
/// "file": the path as given, then "file_utf8": false where it is no UTF-8;
/// for the entry of a file that is no database.
void write_json_file(const char* file, const DumpOutput& out);
/// Text as a JSON string: valid UTF-8 as its characters, each beyond
/// printable ASCII as \uXXXX, otherwise one character per byte; false for the second.
bool put_json_text(const char* text, const DumpOutput& out);

}  // namespace kestrel

#endif
