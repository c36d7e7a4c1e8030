// Names as messages show them: a name is shown, never obeyed by the terminal.
#ifndef KESTREL_BASE_SHOWN_NAME_H
#define KESTREL_BASE_SHOWN_NAME_H

#include <cstddef>
#include <string>

namespace kestrel {

/// The length of the valid UTF-8 sequence beyond ASCII that starts at at,
/// with left bytes there; 0 when none starts there (ASCII, a stray
/// continuation byte, an overlong form, a surrogate, a sequence cut short).
inline std::size_t utf8_sequence_length(const unsigned char* at, std::size_t left)
{
    const unsigned char lead = at[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0 || left < length || at[1] < low || at[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (at[i] < 0x80 || at[i] > 0xBF)
            return 0;
    }
    return length;
}

/// Whether the byte at at, with left bytes there, is a control character a
/// terminal obeys, or a byte of one: C0 and DEL, a byte 0x80 to 0x9F that
/// no valid UTF-8 sequence holds, or a byte of the UTF-8 form of U+0080 to
/// U+009F, the C1 controls (CSI among them). length is how many bytes the
/// answer covers: a whole UTF-8 sequence, or one byte.
inline bool control_at(const unsigned char* at, std::size_t left, std::size_t& length)
{
    const unsigned char byte = at[0];
    length = 1;
    if (byte < 0x80)
        return byte < 0x20 || byte == 0x7F;
    const std::size_t sequence = utf8_sequence_length(at, left);
    if (sequence == 0)
        return byte <= 0x9F;
    length = sequence;
    return byte == 0xC2 && at[1] <= 0x9F;
}

/// The name with every byte of a control character (control_at) written as a
/// backslash and three octal digits (ESC as \033, a newline as \012, U+009B
/// as \302\233), so that a name can neither steer the terminal nor forge a
/// second message line. Every other byte stands as it is, so UTF-8 names
/// read as they are.
inline std::string shown_name(const char* name)
{
    std::string shown;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    std::size_t left = 0;
    while (bytes[left] != 0)
        ++left;
    while (left > 0) {
        std::size_t length = 1;
        const bool control = control_at(bytes, left, length);
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned char byte = bytes[i];
            if (control) {
                shown += '\\';
                shown += static_cast<char>('0' + (byte >> 6));
                shown += static_cast<char>('0' + ((byte >> 3) & 7));
                shown += static_cast<char>('0' + (byte & 7));
            } else {
                shown += static_cast<char>(byte);
            }
        }
        bytes += length;
        left -= length;
    }
    return shown;
}

}  // namespace kestrel

#endif
