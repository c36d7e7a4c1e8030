#include "text/device_charset.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

namespace {

// What Windows-1252 holds at 0x80 to 0x9F, in order; zero where it holds nothing.
constexpr char32_t cp1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

constexpr char32_t replacement = 0xFFFD;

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

// A byte that needs no table: ASCII, bar the two control bytes Palm Latin gives glyphs.
bool plain_ascii(DeviceCharset charset, unsigned char byte)
{
    return byte < 0x80 && (charset != DeviceCharset::palm_latin || (byte != 0x18 && byte != 0x19));
}

struct ShiftJisRow {
    unsigned char lead;
    unsigned char first;
    unsigned char count;
    std::uint16_t offset;
};

#include "text/shift_jis_table.inc"

bool shift_jis_lead(unsigned char byte)
{
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// The trail byte's place among the 188 a lead may take, or -1 where it is none.
int shift_jis_trail_index(unsigned char byte)
{
    if (byte >= 0x40 && byte <= 0x7E)
        return byte - 0x40;
    if (byte >= 0x80 && byte <= 0xFC)
        return byte - 0x41;
    return -1;
}

// The character a valid lead and trail stand for, 0 for a hole in the code page.
char32_t shift_jis_pair(unsigned char lead, int trail_index)
{
    // The user-defined area, which Windows maps onto the private use area in order.
    if (lead >= 0xF0 && lead <= 0xF9)
        return 0xE000 + static_cast<char32_t>((lead - 0xF0) * 188 + trail_index);
    const ShiftJisRow* end = shift_jis_rows + sizeof shift_jis_rows / sizeof shift_jis_rows[0];
    const ShiftJisRow* row =
        std::lower_bound(shift_jis_rows, end, lead, [](const ShiftJisRow& r, unsigned char key) { return r.lead < key; });
    if (row == end || row->lead != lead || trail_index < row->first || trail_index >= row->first + row->count)
        return 0;
    return shift_jis_cells[row->offset + (trail_index - row->first)];
}

// The character at bytes, how many bytes it takes, and how many of those are
// undecodable (then the character is U+FFFD).
struct Decoded {
    char32_t code;
    std::size_t length;
    std::size_t replaced;
};

Decoded decode_shift_jis(const unsigned char* bytes, std::size_t size)
{
    const unsigned char byte = bytes[0];
    // 0x5C is the backslash here, which Japanese fonts draw as a yen sign.
    if (byte < 0x80)
        return {byte, 1, 0};
    if (byte >= 0xA1 && byte <= 0xDF)
        return {0xFF61 + static_cast<char32_t>(byte - 0xA1), 1, 0};
    if (!shift_jis_lead(byte) || size < 2)
        return {replacement, 1, 1};
    const int trail = shift_jis_trail_index(bytes[1]);
    if (trail < 0)
        return {replacement, 1, 1};
    const char32_t code = shift_jis_pair(byte, trail);
    if (code != 0)
        return {code, 2, 0};
    // A hole: an ASCII trail is read again on its own, as a browser does, so
    // that a damaged character takes no line end or quote with it.
    if (bytes[1] < 0x80)
        return {replacement, 1, 1};
    return {replacement, 2, 2};
}

Decoded decode_one(DeviceCharset charset, const unsigned char* bytes, std::size_t size)
{
    if (charset == DeviceCharset::shift_jis)
        return decode_shift_jis(bytes, size);
    const char32_t code =
        charset == DeviceCharset::palm_latin ? palm_latin_code_point(bytes[0]) : cp1252_code_point(bytes[0]);
    return code == 0 ? Decoded{replacement, 1, 1} : Decoded{code, 1, 0};
}

std::size_t utf8_length(char32_t code)
{
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

}  // namespace

char32_t cp1252_code_point(unsigned char byte)
{
    if (byte >= 0x80 && byte <= 0x9F)
        return cp1252_high[byte - 0x80];
    return byte;
}

int cp1252_byte(char32_t code)
{
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF))
        return static_cast<int>(code);
    for (unsigned byte = 0x80; byte < 0xA0; ++byte) {
        if (code != 0 && cp1252_high[byte - 0x80] == code)
            return static_cast<int>(byte);
    }
    return -1;
}

std::size_t encode_utf8(char32_t code, char* out)
{
    const std::size_t length = utf8_length(code);
    if (length == 1) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    static const unsigned char marks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (std::size_t k = length - 1; k > 0; --k) {
        out[k] = static_cast<char>(0x80 | (code & 0x3F));
        code >>= 6;
    }
    out[0] = static_cast<char>(marks[length] | code);
    return length;
}

std::size_t decode_utf8(DeviceCharset charset, const unsigned char* bytes, std::size_t size, char* out,
                        std::size_t room, std::size_t& written, DecodeCount& count)
{
    std::size_t at = 0;
    written = 0;
    while (at < size) {
        // A run of ASCII goes through whole.
        if (plain_ascii(charset, bytes[at])) {
            std::size_t end = at + 1;
            const std::size_t limit = at + (room - written < size - at ? room - written : size - at);
            while (end < limit && plain_ascii(charset, bytes[end]))
                ++end;
            if (end > limit)
                break;
            std::memcpy(out + written, bytes + at, end - at);
            written += end - at;
            at = end;
            if (written == room)
                break;
            continue;
        }
        const Decoded decoded = decode_one(charset, bytes + at, size - at);
        const std::size_t length = utf8_length(decoded.code);
        if (room - written < length)
            break;
        encode_utf8(decoded.code, out + written);
        written += length;
        at += decoded.length;
        count.replaced += decoded.replaced;
    }
    return at;
}

void append_utf8(DeviceCharset charset, const unsigned char* bytes, std::size_t size, std::string& utf8,
                 DecodeCount& count)
{
    char piece[1024];
    std::size_t at = 0;
    while (at < size) {
        std::size_t written = 0;
        at += decode_utf8(charset, bytes + at, size - at, piece, sizeof piece, written, count);
        utf8.append(piece, written);
    }
}

namespace {

// Scores the characters of bytes; a lead byte at their end is left to the caller.
std::size_t score_characters(const unsigned char* bytes, std::size_t size, bool cut_lead_waits, ShiftJisScore& score)
{
    std::size_t at = 0;
    while (at < size) {
        const unsigned char byte = bytes[at];
        if (byte < 0x80) {
            ++at;
            continue;
        }
        if (cut_lead_waits && at + 1 == size && shift_jis_lead(byte))
            break;
        const Decoded decoded = decode_shift_jis(bytes + at, size - at);
        const std::uint64_t high = decoded.length == 2 && bytes[at + 1] >= 0x80 ? 2 : 1;
        score.high += high;
        if (decoded.replaced == 0) {
            score.valid += high;
            // Hiragana and katakana: Japanese text is full of them, and Western text gives them rarely.
            if ((decoded.code >= 0x3041 && decoded.code <= 0x3096) || (decoded.code >= 0x30A1 && decoded.code <= 0x30F6))
                score.kana++;
        }
        at += decoded.length;
    }
    return at;
}

}  // namespace

void score_shift_jis(const unsigned char* bytes, std::size_t size, ShiftJisScore& score)
{
    score_characters(bytes, size, false, score);
}

void score_shift_jis_piece(const unsigned char* bytes, std::size_t size, ShiftJisScore& score)
{
    if (size == 0)
        return;
    if (score.held >= 0) {
        const unsigned char pair[2] = {static_cast<unsigned char>(score.held), bytes[0]};
        score.held = -1;
        // The pair when the two form one character, else the lead alone.
        const std::size_t used = decode_shift_jis(pair, 2).length;
        score_characters(pair, used, false, score);
        bytes += used - 1;
        size -= used - 1;
    }
    const std::size_t taken = score_characters(bytes, size, true, score);
    if (taken < size)
        score.held = bytes[taken];
}

void score_shift_jis_finish(ShiftJisScore& score)
{
    if (score.held < 0)
        return;
    const unsigned char lead = static_cast<unsigned char>(score.held);
    score.held = -1;
    score_characters(&lead, 1, false, score);
}

bool looks_like_shift_jis(const ShiftJisScore& score, bool japanese_country)
{
    const std::uint64_t kana_needed = japanese_country ? shift_jis_kana_with_country : shift_jis_kana_needed;
    return score.high > 0 && score.valid * 10 >= score.high * 9 && score.kana >= kana_needed;
}

namespace {

bool put_decoded(DeviceTextStream& stream, const unsigned char* bytes, std::size_t size)
{
    char piece[512];
    std::size_t at = 0;
    while (at < size) {
        std::size_t written = 0;
        at += decode_utf8(stream.charset, bytes + at, size - at, piece, sizeof piece, written, stream.count);
        if (!stream.put(piece, written, stream.context))
            return false;
    }
    return true;
}

}  // namespace

bool device_text_feed(DeviceTextStream& stream, const unsigned char* bytes, std::size_t size)
{
    if (size == 0)
        return true;
    if (stream.held >= 0) {
        const unsigned char pair[2] = {static_cast<unsigned char>(stream.held), bytes[0]};
        stream.held = -1;
        const Decoded decoded = decode_shift_jis(pair, 2);
        if (!put_decoded(stream, pair, decoded.length))
            return false;
        bytes += decoded.length - 1;
        size -= decoded.length - 1;
    }
    // A lead byte at the end waits for the next piece. Which byte ends a
    // character is known only from the front, so the piece is walked.
    std::size_t whole = size;
    if (stream.charset == DeviceCharset::shift_jis) {
        std::size_t at = 0;
        while (at < size) {
            if (at + 1 == size && shift_jis_lead(bytes[at])) {
                whole = at;
                break;
            }
            at += decode_shift_jis(bytes + at, size - at).length;
        }
    }
    if (!put_decoded(stream, bytes, whole))
        return false;
    if (whole < size)
        stream.held = bytes[whole];
    return true;
}

bool device_text_finish(DeviceTextStream& stream)
{
    if (stream.held < 0)
        return true;
    const unsigned char lead = static_cast<unsigned char>(stream.held);
    stream.held = -1;
    return put_decoded(stream, &lead, 1);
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
