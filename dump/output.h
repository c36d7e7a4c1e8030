// The output function kestrel-dump's jobs write through, and the text forms they share.
#ifndef KESTREL_DUMP_OUTPUT_H
#define KESTREL_DUMP_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "pdb/pdb_reader.h"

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

/// "YYYY-MM-DDThh:mm:ssZ" of seconds since 1970, in a fixed buffer, since a
/// jump out of a vanished mapping must leave nothing behind that needs destroying.
void format_utc(std::int64_t seconds, char (&text)[80]);

bool printable(unsigned char byte);

/// The character a device shows for a byte of a name, CP1252; 0 for the five
/// bytes CP1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D).
std::uint32_t cp1252_code_point(unsigned char byte);

/// The UTF-8 form of a code point, into text; returns its length, 1 to 4.
std::size_t utf8_of(std::uint32_t code_point, char (&text)[4]);

#endif
