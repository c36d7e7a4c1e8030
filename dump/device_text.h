// Text written for a person: the device's bytes decoded to UTF-8 on their way out, and the hint that a file reads as Japanese.
#ifndef KESTREL_DUMP_DEVICE_TEXT_H
#define KESTREL_DUMP_DEVICE_TEXT_H

#include <cstddef>
#include <cstdint>

#include "dump/output.h"
#include "text/device_charset.h"

namespace kestrel {

/// A DumpOutput that decodes what is written to it and sends the UTF-8 to
/// out, scoring the bytes as Shift-JIS on the way. Calling sequence:
/// start_utf8_output, write through as_output, then finish_utf8_output.
struct Utf8Output {
    kestrel::DeviceTextStream stream;
    kestrel::ShiftJisScore score;
};

void start_utf8_output(Utf8Output& utf8, kestrel::DeviceCharset charset, const DumpOutput& out);
DumpOutput as_output(Utf8Output& utf8);
bool finish_utf8_output(Utf8Output& utf8);

/// Once for a run, where the strings of a file score as Shift-JIS and another
/// character set was used for them, says on messages that --charset=shift-jis
/// may be meant; shown names the file, or is null where the run has one.
struct CharsetHint {
    bool said = false;
};
void put_charset_hint(CharsetHint& hint, kestrel::DeviceCharset charset, const kestrel::ShiftJisScore& score,
                      bool japanese_country, const char* shown, const DumpOutput& messages);

/// The warning, when some bytes were undecodable, that they became U+FFFD.
void put_replaced_warning(kestrel::DeviceCharset charset, std::uint64_t replaced, const DumpOutput& messages);

}  // namespace kestrel

#endif
