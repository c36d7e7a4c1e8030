#include "text/device_charset.h"

namespace kestrel {

namespace {

// What Windows-1252 holds at 0x80 to 0x9F, in order; zero where it holds nothing.
constexpr char32_t cp1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

constexpr char32_t replacement = 0xFFFD;

void put_utf8(char32_t code, std::string& utf8)
{
    if (code < 0x80) {
        utf8 += static_cast<char>(code);
    } else if (code < 0x800) {
        utf8 += static_cast<char>(0xC0 | code >> 6);
        utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        utf8 += static_cast<char>(0xE0 | code >> 12);
        utf8 += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        utf8 += static_cast<char>(0xF0 | code >> 18);
        utf8 += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        utf8 += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Palm Latin: the device's own glyphs, where Windows-1252 has none or a
// control character; 0x8E and 0x9E stay Windows-1252's letters, which later
// devices show there, and 0x81 has no glyph anyone has recorded.
char32_t palm_latin_code_point(unsigned char byte)
{
    switch (byte) {
    // The ellipsis's second home, and the numeric space, as wide as a digit.
    case 0x18: return 0x2026;
    case 0x19: return 0x2007;
    // The card suits; 0x8E between them is Windows-1252's letter on later devices.
    case 0x8D: return 0x2666;
    case 0x8F: return 0x2665;
    case 0x90: return 0x2660;
    // The command stroke's glyph.
    case 0x9D: return 0x2318;
    default: return cp1252_code_point(byte);
    }
}

void append_single_byte(bool palm, const unsigned char* bytes, std::size_t size, std::string& utf8,
                        DecodeCount& count)
{
    for (std::size_t k = 0; k < size; ++k) {
        const unsigned char byte = bytes[k];
        if (byte < 0x80 && byte != 0x18 && byte != 0x19) {
            utf8 += static_cast<char>(byte);
            continue;
        }
        char32_t code = palm ? palm_latin_code_point(byte) : cp1252_code_point(byte);
        if (code == 0) {
            code = replacement;
            count.replaced++;
        }
        put_utf8(code, utf8);
    }
}

}  // namespace

char32_t cp1252_code_point(unsigned char byte)
{
    if (byte >= 0x80 && byte <= 0x9F)
        return cp1252_high[byte - 0x80];
    return byte;
}

void append_utf8(DeviceCharset charset, const unsigned char* bytes, std::size_t size, std::string& utf8,
                 DecodeCount& count)
{
    switch (charset) {
    case DeviceCharset::palm_latin: append_single_byte(true, bytes, size, utf8, count); return;
    case DeviceCharset::cp1252: append_single_byte(false, bytes, size, utf8, count); return;
    case DeviceCharset::shift_jis:
        // Not yet decoded: ASCII passes, every other byte is undecodable.
        for (std::size_t k = 0; k < size; ++k) {
            if (bytes[k] < 0x80) {
                utf8 += static_cast<char>(bytes[k]);
            } else {
                put_utf8(replacement, utf8);
                count.replaced++;
            }
        }
        return;
    }
}

bool parse_device_charset(std::string_view text, DeviceCharset& charset)
{
    for (DeviceCharset each : {DeviceCharset::palm_latin, DeviceCharset::cp1252, DeviceCharset::shift_jis}) {
        if (text == device_charset_name(each)) {
            charset = each;
            return true;
        }
    }
    return false;
}

const char* device_charset_name(DeviceCharset charset)
{
    switch (charset) {
    case DeviceCharset::palm_latin: return "palm-latin";
    case DeviceCharset::cp1252: return "cp1252";
    case DeviceCharset::shift_jis: return "shift-jis";
    }
    return "palm-latin";
}

}  // namespace kestrel
