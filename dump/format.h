// What kestrel-dump's writers share: the wording of a span's fault and the form of a date.
#ifndef KESTREL_DUMP_FORMAT_H
#define KESTREL_DUMP_FORMAT_H

#include <cstdint>

#include "pdb/pdb_reader.h"

/// Empty for span_ok.
const char* fault_text(SpanFault fault);

/// "YYYY-MM-DDThh:mm:ssZ" of seconds since 1970, in a fixed buffer, since a
/// jump out of a vanished mapping must leave nothing behind that needs destroying.
void format_utc(std::int64_t seconds, char (&text)[80]);

bool printable(unsigned char byte);

#endif
