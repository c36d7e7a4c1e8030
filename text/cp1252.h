// Text for the device: UTF-8 or UTF-16 turned into the Windows-1252 bytes a Palm device shows.
#ifndef KESTREL_TEXT_CP1252_H
#define KESTREL_TEXT_CP1252_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

/// What a text turned out to be, once read to its end.
enum class TextForm {
    /// ASCII alone, or bytes of some other character set (a Windows "ANSI" file, say).
    plain,
    utf8,
    utf16le,
    utf16be,
};

/// How many of the characters that became '?' a stream remembers.
constexpr std::size_t cp1252_sample_room = 5;
/// A remembered sample at or above this is the byte (sample - cp1252_invalid_byte) that was no UTF-8.
constexpr char32_t cp1252_invalid_byte = 0x110000;

/// A conversion that takes a text chunk after chunk. With convert off the
/// text is only looked at, and nothing is appended: its bytes stay as they are.
struct Cp1252Stream {
    bool convert = true;
    /// Known from the text's first bytes; utf8 here means "not UTF-16".
    TextForm form = TextForm::utf8;
    bool decided = false;
    /// The text began with a byte-order mark.
    bool marked = false;
    /// The first bytes, held back until they say whether the text is UTF-16.
    std::vector<unsigned char> prefix;
    /// A UTF-8 sequence begun but not yet ended, and how long it will be.
    unsigned char pending[4] = {};
    int pending_count = 0;
    int pending_need = 0;
    /// The first byte of a UTF-16 unit whose second has not come; -1 when none.
    int odd_byte = -1;
    /// A UTF-16 high surrogate waiting for its low one; 0 when none.
    char32_t high_surrogate = 0;
    /// The last character, kept until the next says whether an accent follows it.
    char32_t held = 0;
    bool holding = false;
    /// Valid UTF-8 sequences of two bytes or more, and bytes no valid sequence takes.
    std::uint64_t multibyte = 0;
    std::uint64_t invalid = 0;
    std::uint64_t non_ascii = 0;
    /// Characters that became '?', and the first few of them.
    std::uint64_t replaced = 0;
    char32_t samples[cp1252_sample_room] = {};
    std::size_t sample_count = 0;
};

void cp1252_start(Cp1252Stream& stream, bool convert);
/// Appends to out what the bytes give; some may be held back until the next chunk or the end.
void cp1252_feed(Cp1252Stream& stream, const unsigned char* bytes, std::size_t size, std::vector<unsigned char>& out);
/// Appends what was held back.
void cp1252_finish(Cp1252Stream& stream, std::vector<unsigned char>& out);
/// What the text was, once finished: UTF-8 where it had a mark or its valid
/// sequences beyond ASCII outnumber the bytes that are no UTF-8.
TextForm cp1252_form(const Cp1252Stream& stream);

/// A name (or any short text) in UTF-8 as Windows-1252 bytes.
std::string cp1252_from_utf8(const std::string& utf8);

}  // namespace kestrel

#endif
