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

/// Decodes from bytes into out until the bytes end or the next character's
/// UTF-8 would not fit in room (at least 4 leaves no character unwritten);
/// gives the bytes taken, never a part of a double-byte character unless it
/// is undecodable, and the bytes written in written.
std::size_t decode_utf8(DeviceCharset charset, const unsigned char* bytes, std::size_t size, char* out,
                        std::size_t room, std::size_t& written, DecodeCount& count);

/// One text given piece after piece (a Doc book's records, say), its UTF-8
/// handed to put as it comes, through a buffer of its own, so that nothing
/// needs freeing. A double-byte character cut between two pieces is joined
/// again. Calling sequence: device_text_feed for each piece, then
/// device_text_finish; false once put returns false.
using Utf8Put = bool (*)(const char* utf8, std::size_t size, void* context);
struct DeviceTextStream {
    DeviceCharset charset = DeviceCharset::palm_latin;
    Utf8Put put = nullptr;
    void* context = nullptr;
    /// A lead byte that ended the last piece; -1 when none.
    int held = -1;
    DecodeCount count;
};

bool device_text_feed(DeviceTextStream& stream, const unsigned char* bytes, std::size_t size);
bool device_text_finish(DeviceTextStream& stream);

/// How a database's strings read as Shift-JIS, summed over as many as are scored.
struct ShiftJisScore {
    /// Bytes from 0x80 up.
    std::uint64_t high = 0;
    /// Of those, the ones in a valid double-byte character or a half-width katakana.
    std::uint64_t valid = 0;
    /// Double-byte hiragana and katakana (leads 0x82 and 0x83).
    std::uint64_t kana = 0;
    /// A lead byte that ended the last piece of a text scored in pieces; -1 when none.
    int held = -1;
};

/// Scores one whole string.
void score_shift_jis(const unsigned char* bytes, std::size_t size, ShiftJisScore& score);
/// Scores the next piece of one text, whose double-byte characters may be cut
/// between pieces; score_shift_jis_finish after the last.
void score_shift_jis_piece(const unsigned char* bytes, std::size_t size, ShiftJisScore& score);
void score_shift_jis_finish(ShiftJisScore& score);

/// Kana a file's strings must hold to read as Japanese, and how few will do
/// when an Address Book's country is Japan (13), which alone is no proof.
constexpr std::uint64_t shift_jis_kana_needed = 3;
constexpr std::uint64_t shift_jis_kana_with_country = 1;
/// The rule: at least 90 % of the high bytes are valid Shift-JIS, and there
/// are kana enough. Western text seldom passes (Windows-1252's letters
/// often pair up as kanji, but kana need the leads 0x82 and 0x83, which are
/// "‚" and "ƒ" there), while a wrong guess of palm-latin decodes Japanese
/// text without an error: hence a hint to the user, never a switch.
bool looks_like_shift_jis(const ShiftJisScore& score, bool japanese_country = false);

/// The names the command line takes: palm-latin, cp1252, shift-jis.
bool parse_device_charset(std::string_view text, DeviceCharset& charset);
const char* device_charset_name(DeviceCharset charset);

/// The character a byte of Windows-1252 stands for; 0 where it stands for
/// none (0x81, 0x8D, 0x8F, 0x90, 0x9D). The one table both directions use.
char32_t cp1252_code_point(unsigned char byte);
/// The Windows-1252 byte of a character, the same table read backwards; -1 where it has none.
int cp1252_byte(char32_t code);

/// The UTF-8 of a character into out; gives its length, 1 to 4.
std::size_t encode_utf8(char32_t code, char* out);

}  // namespace kestrel

#endif
