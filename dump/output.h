// The output function kestrel-dump's jobs write through, and the text forms they share.
#ifndef KESTREL_DUMP_OUTPUT_H
#define KESTREL_DUMP_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "pdb/pdb_reader.h"

namespace kestrel {

/// Where showing, checking and unpacking send their bytes: a stream, a file,
/// a buffer of a web page. write returns false once the bytes cannot go out;
/// the front end that made it knows why.
struct DumpOutput {
    bool (*write)(const unsigned char* bytes, std::size_t count, void* context);
    void* context;
};

bool put_data(const DumpOutput& out, const unsigned char* bytes, std::size_t count);
bool put_text(const DumpOutput& out, const char* text);
bool put_char(const DumpOutput& out, char c);
/// printf's formatting of %s, %c, %% and the integer conversions, each piece
/// written as it comes: a string goes out whole however long it is, so that no
/// buffer bounds a line.
bool put_format(const DumpOutput& out, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/// Empty for span_ok.
const char* fault_text(SpanFault fault);

/// "YYYY-MM-DDThh:mm:ssZ" of seconds since 1970.
void format_utc(std::int64_t seconds, char (&text)[80]);

bool printable(unsigned char byte);

}  // namespace kestrel

#endif
