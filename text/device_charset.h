// The device's characters: the bytes a handheld stores in its databases, decoded to UTF-8.
#ifndef KESTREL_TEXT_DEVICE_CHARSET_H
#define KESTREL_TEXT_DEVICE_CHARSET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

/// A database carries no mark of its character set: the user says which one its device used.
enum class DeviceCharset {
    /// Western devices: Windows-1252 with Palm's own glyphs where Windows-1252 has none.
    palm_latin,
    /// Windows-1252 alone; its five undefined bytes are undecodable.
    cp1252,
    /// Japanese devices: Palm's Shift-JIS, Windows code page 932.
    shift_jis,
};

/// Bytes that became U+FFFD.
struct DecodeCount {
    std::uint64_t replaced = 0;
};

/// Appends to utf8 the UTF-8 of the device's bytes. Every call stands alone:
/// a double-byte character cut by the end of bytes is undecodable, so a
/// caller gives whole strings or records.
void append_utf8(DeviceCharset charset, const unsigned char* bytes, std::size_t size, std::string& utf8,
                 DecodeCount& count);

/// The names the command line takes: palm-latin, cp1252, shift-jis.
bool parse_device_charset(std::string_view text, DeviceCharset& charset);
const char* device_charset_name(DeviceCharset charset);

/// The character a byte of Windows-1252 stands for; 0 where it stands for
/// none (0x81, 0x8D, 0x8F, 0x90, 0x9D). The one table both directions use.
char32_t cp1252_code_point(unsigned char byte);

}  // namespace kestrel

#endif
