#include "text/cp1252.h"

#include "text/device_charset.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

namespace {

// The text's first bytes that decide whether it is UTF-16, when it has no mark.
constexpr std::size_t prefix_room = 512;

// The table is searched with lower_bound, so its entries must stand in ascending order of code.
struct Spelling {
    char32_t code;
    const char* text;
};

// What the other characters become: the spellings of the C library's
// transliteration under C.UTF-8, so that the page and the README's iconv
// recipe give the same bytes; a character not here becomes '?'.
constexpr Spelling spellings[] = {
#include "text/cp1252_table.inc"
};

// A letter and an accent after it that Windows-1252 holds as one character.
struct Composition {
    char32_t accent;
    // A letter's index here is also its index in composed, so the two must keep the same order and
    // length.
    const char* bases;
    char32_t composed[12];
};

constexpr Composition compositions[] = {
    {0x0300, "AEIOUaeiou", {0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0xE0, 0xE8, 0xEC, 0xF2, 0xF9}},
    {0x0301, "AEIOUYaeiouy", {0xC1, 0xC9, 0xCD, 0xD3, 0xDA, 0xDD, 0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xFD}},
    {0x0302, "AEIOUaeiou", {0xC2, 0xCA, 0xCE, 0xD4, 0xDB, 0xE2, 0xEA, 0xEE, 0xF4, 0xFB}},
    {0x0303, "ANOano", {0xC3, 0xD1, 0xD5, 0xE3, 0xF1, 0xF5}},
    {0x0308, "AEIOUYaeiouy", {0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0x178, 0xE4, 0xEB, 0xEF, 0xF6, 0xFC, 0xFF}},
    {0x030A, "Aa", {0xC5, 0xE5}},
    {0x030C, "SZsz", {0x160, 0x17D, 0x161, 0x17E}},
    {0x0327, "Cc", {0xC7, 0xE7}},
};

bool is_combining_accent(char32_t code)
{
    return code >= 0x0300 && code <= 0x036F;
}

// The composed letter, or 0 where Windows-1252 has none.
char32_t compose(char32_t base, char32_t accent)
{
    // strchr narrows its argument to a char, so without this test U+0141 would pass for 'A'
    // (0x41). It also turns away an accented letter composed a moment ago, such as 0xE9, which
    // takes no second accent.
    if (base >= 0x80)
        return 0;
    for (const Composition& entry : compositions) {
        if (entry.accent != accent)
            continue;
        // For 'e' and 0x0301 the index is 7, and composed[7] is 0xE9. A zero base would match the
        // terminator of bases and, in a row of twelve letters, index past the array.
        const char* found = std::strchr(entry.bases, static_cast<int>(base));
        return found != nullptr && base != 0 ? entry.composed[found - entry.bases] : 0;
    }
    return 0;
}

void note_replaced(Cp1252Stream& stream, char32_t what)
{
    stream.replaced++;
    if (stream.sample_count < cp1252_sample_room)
        stream.samples[stream.sample_count++] = what;
}

void put_character(Cp1252Stream& stream, char32_t code, std::vector<unsigned char>& out)
{
    // The decoder's table read backwards; Palm's glyphs in its holes are left
    // out, so that a text gives the bytes it always gave.
    const int byte = kestrel::cp1252_byte(code);
    if (byte >= 0) {
        out.push_back(static_cast<unsigned char>(byte));
        return;
    }
    const Spelling* end = spellings + sizeof spellings / sizeof spellings[0];
    const Spelling* found =
        std::lower_bound(spellings, end, code, [](const Spelling& entry, char32_t key) { return entry.code < key; });
    if (found != end && found->code == code) {
        out.insert(out.end(), found->text, found->text + std::strlen(found->text));
        return;
    }
    out.push_back('?');
    note_replaced(stream, code);
}

void put_held(Cp1252Stream& stream, std::vector<unsigned char>* out)
{
    // The flag, not the value, says whether a character waits, since U+0000 can be held too.
    if (stream.holding && out != nullptr)
        put_character(stream, stream.held, *out);
    stream.holding = false;
}

// Every character of the text passes here, in order; out is null while the text is only looked at.
void take_character(Cp1252Stream& stream, char32_t code, std::vector<unsigned char>* out)
{
    // Counted before the test of out, so that a text only looked at gets the same count as a
    // converted one.
    if (code >= 0x80)
        stream.non_ascii++;
    if (out == nullptr)
        return;
    if (is_combining_accent(code)) {
        // Composed where the device has the letter, else the accent is dropped, as iconv drops it.
        const char32_t composed = stream.holding ? compose(stream.held, code) : 0;
        // The result stays held and meets the next accent in turn: e with two acutes becomes 0xE9,
        // then the second acute finds no composition and is dropped.
        if (composed != 0)
            stream.held = composed;
        return;
    }
    put_held(stream, out);
    stream.held = code;
    stream.holding = true;
}

void take_invalid_byte(Cp1252Stream& stream, unsigned char byte, std::vector<unsigned char>* out)
{
    stream.invalid++;
    stream.non_ascii++;
    if (out == nullptr)
        return;
    // The waiting character comes before this byte in the text, so it must go out before the '?'.
    // With nothing held afterwards, an accent that follows is dropped.
    put_held(stream, out);
    out->push_back('?');
    note_replaced(stream, cp1252_invalid_byte + byte);
}

// The length of the sequence a lead byte begins, 0 for a byte that begins none.
int sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0, as do lone
    // continuation bytes and everything from 0xF5 up.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Whether a byte may follow the bytes of the sequence pending: no overlong
// form, no surrogate, nothing past U+10FFFF.
bool continues(const Cp1252Stream& stream, unsigned char byte)
{
    if ((byte & 0xC0) != 0x80)
        return false;
    // Only the second byte has a range that depends on the lead byte; later ones may be any
    // continuation byte.
    if (stream.pending_count != 1)
        return true;
    switch (stream.pending[0]) {
    case 0xE0: return byte >= 0xA0;
    case 0xED: return byte <= 0x9F;
    case 0xF0: return byte >= 0x90;
    case 0xF4: return byte <= 0x8F;
    default: return true;
    }
}

void take_utf8_byte(Cp1252Stream& stream, unsigned char byte, std::vector<unsigned char>* out)
{
    if (stream.pending_count > 0) {
        if (continues(stream, byte)) {
            stream.pending[stream.pending_count++] = byte;
            if (stream.pending_count < stream.pending_need)
                return;
            // The shift leaves the lead byte's own bits: 0x1F for two bytes, 0x0F for three, 0x07
            // for four. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
            char32_t code = stream.pending[0] & (0x7F >> stream.pending_need);
            for (int k = 1; k < stream.pending_need; ++k)
                code = (code << 6) | (stream.pending[k] & 0x3F);
            stream.pending_count = 0;
            stream.multibyte++;
            take_character(stream, code, out);
            return;
        }
        // Each byte of a sequence cut short is no UTF-8, and the byte that cut it starts afresh.
        for (int k = 0; k < stream.pending_count; ++k)
            take_invalid_byte(stream, stream.pending[k], out);
        stream.pending_count = 0;
    }
    // Reached with nothing pending, also by a byte that has just cut a sequence short: E2 82 'x'
    // gives two invalid bytes and then a plain x.
    const int length = sequence_length(byte);
    if (length == 1) {
        take_character(stream, byte, out);
    } else if (length == 0) {
        take_invalid_byte(stream, byte, out);
    } else {
        stream.pending[0] = byte;
        stream.pending_count = 1;
        stream.pending_need = length;
    }
}

void take_utf16_unit(Cp1252Stream& stream, char32_t unit, std::vector<unsigned char>* out)
{
    if (stream.high_surrogate != 0) {
        const char32_t high = stream.high_surrogate;
        // Cleared before the unit is looked at, because the unit may itself be a high surrogate
        // that takes this place.
        stream.high_surrogate = 0;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
            take_character(stream, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), out);
            return;
        }
        // A high surrogate without its partner goes on as a character by itself, and the unit
        // after it is then taken as if nothing had waited.
        take_character(stream, high, out);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF)
        stream.high_surrogate = unit;
    else
        take_character(stream, unit, out);
}

void take_bytes(Cp1252Stream& stream, const unsigned char* bytes, std::size_t size, std::vector<unsigned char>* out)
{
    if (stream.form == TextForm::utf8) {
        for (std::size_t k = 0; k < size;) {
            // While a sequence is pending even an ASCII byte takes this way, since it cuts the
            // sequence short.
            if (stream.pending_count > 0 || bytes[k] >= 0x80) {
                take_utf8_byte(stream, bytes[k++], out);
                continue;
            }
            // A run of ASCII goes through whole; only its last character waits for an accent.
            std::size_t end = k + 1;
            while (end < size && bytes[end] < 0x80)
                ++end;
            if (out != nullptr) {
                // An ASCII byte is no accent, so the character held from before is finished. Of
                // "cafe" the bytes "caf" are appended at once and the e is held; a run of one byte
                // appends nothing yet.
                put_held(stream, out);
                out->insert(out->end(), bytes + k, bytes + end - 1);
                stream.held = bytes[end - 1];
                stream.holding = true;
            }
            k = end;
        }
        return;
    }
    const bool little = stream.form == TextForm::utf16le;
    for (std::size_t k = 0; k < size; ++k) {
        // The first byte of a unit waits in the stream, so a chunk may end in the middle of one.
        if (stream.odd_byte < 0) {
            stream.odd_byte = bytes[k];
            continue;
        }
        const char32_t first = static_cast<char32_t>(stream.odd_byte);
        const char32_t unit = little ? (first | (char32_t{bytes[k]} << 8)) : ((first << 8) | bytes[k]);
        stream.odd_byte = -1;
        take_utf16_unit(stream, unit, out);
    }
}

// The mark, or else zero bytes beside most of the characters of the first
// lines, say UTF-16; anything else is read as UTF-8.
void decide(Cp1252Stream& stream, std::vector<unsigned char>* out)
{
    const std::vector<unsigned char> prefix = std::move(stream.prefix);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    stream.prefix.clear();
    stream.decided = true;
    const std::size_t size = prefix.size();
    std::size_t skip = 0;
    if (size >= 3 && prefix[0] == 0xEF && prefix[1] == 0xBB && prefix[2] == 0xBF) {
        stream.form = TextForm::utf8;
        skip = 3;
    } else if (size >= 2 && prefix[0] == 0xFF && prefix[1] == 0xFE) {
        stream.form = TextForm::utf16le;
        skip = 2;
    } else if (size >= 2 && prefix[0] == 0xFE && prefix[1] == 0xFF) {
        stream.form = TextForm::utf16be;
        skip = 2;
    } else {
        std::size_t little = 0;
        std::size_t big = 0;
        const std::size_t pairs = size / 2;
        // A pair of two zeros, or of two nonzero bytes as in U+20AC, counts for neither order.
        for (std::size_t k = 0; k + 1 < size; k += 2) {
            little += prefix[k] != 0 && prefix[k + 1] == 0;
            big += prefix[k] == 0 && prefix[k + 1] != 0;
        }
        // At least half the pairs must look little-endian, and pairs of the other order must
        // number less than a quarter of those. The bytes 'a' 0 'b' 0 give 2 pairs, little 2 and
        // big 0, so they pass. When neither order passes, form keeps the value it had.
        if (pairs > 0 && 2 * little >= pairs && 4 * big < little)
            stream.form = TextForm::utf16le;
        else if (pairs > 0 && 2 * big >= pairs && 4 * little < big)
            stream.form = TextForm::utf16be;
    }
    stream.marked = skip > 0;
    // The mark is stepped over and never reaches the output.
    take_bytes(stream, prefix.data() + skip, size - skip, out);
}

}  // namespace

void cp1252_start(Cp1252Stream& stream, bool convert)
{
    stream = Cp1252Stream{};
    stream.convert = convert;
}

void cp1252_feed(Cp1252Stream& stream, const unsigned char* bytes, std::size_t size, std::vector<unsigned char>& out)
{
    // A null pointer tells the functions below to count without writing.
    std::vector<unsigned char>* const converted = stream.convert ? &out : nullptr;
    if (!stream.decided) {
        // The subtraction cannot wrap: decide runs as soon as the prefix is full, so an undecided
        // stream holds fewer than 512 bytes. With 500 held and 100 arriving, 12 complete the
        // prefix and 88 go on to take_bytes.
        const std::size_t taken = std::min(size, prefix_room - stream.prefix.size());
        stream.prefix.insert(stream.prefix.end(), bytes, bytes + taken);
        bytes += taken;
        size -= taken;
        if (stream.prefix.size() < prefix_room)
            return;
        decide(stream, converted);
    }
    take_bytes(stream, bytes, size, converted);
}

void cp1252_finish(Cp1252Stream& stream, std::vector<unsigned char>& out)
{
    std::vector<unsigned char>* const converted = stream.convert ? &out : nullptr;
    // A text shorter than the prefix is decided and converted here, before the leftovers below,
    // which this very step may create.
    if (!stream.decided)
        decide(stream, converted);
    for (int k = 0; k < stream.pending_count; ++k)
        take_invalid_byte(stream, stream.pending[k], converted);
    stream.pending_count = 0;
    if (stream.odd_byte >= 0)
        take_invalid_byte(stream, static_cast<unsigned char>(stream.odd_byte), converted);
    stream.odd_byte = -1;
    if (stream.high_surrogate != 0)
        take_character(stream, stream.high_surrogate, converted);
    stream.high_surrogate = 0;
    // Comes last, since the steps above may write or replace the held character; without it a text
    // would lose its final letter.
    put_held(stream, converted);
}

TextForm cp1252_form(const Cp1252Stream& stream)
{
    if (stream.form != TextForm::utf8)
        return stream.form;
    // A tie counts as plain, and so does ASCII alone, which has no multibyte sequence. A mark
    // settles the matter whatever the counts say.
    const bool utf8 = stream.marked || (stream.multibyte > 0 && stream.invalid < stream.multibyte);
    return utf8 ? TextForm::utf8 : TextForm::plain;
}

std::string cp1252_from_utf8(const std::string& utf8)
{
    Cp1252Stream stream;
    // Skips the prefix and the guess at UTF-16: the argument is known to be UTF-8, and form
    // already starts as utf8.
    stream.decided = true;
    std::vector<unsigned char> out;
    take_bytes(stream, reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), &out);
    cp1252_finish(stream, out);
    return std::string(out.begin(), out.end());
}

}  // namespace kestrel
