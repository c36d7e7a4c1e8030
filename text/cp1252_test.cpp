/*
 * Checks the conversion to Windows-1252 from both ends: the bytes it gives and the form, count and
 * samples it reports. Texts are built as raw UTF-8 or UTF-16 bytes by small helpers, then run
 * through start, feed and finish on a fresh stream, whole or in pieces. One test takes its
 * expected bytes from the system's iconv; the others spell them out. A text shorter than 512 bytes
 * stays in the stream's prefix until finish, so results are read only after that call.
 */
#include "text/cp1252.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// An encoder of the test's own, so that the input doesn't rest on the library under test. It
// checks nothing: a surrogate or a value past U+10FFFF would be encoded too, so callers must pass
// real characters. U+20AC takes the three-byte branch and gives E2 82 AC.
std::string utf8_of(char32_t code)
{
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

struct Converted {
    std::string bytes;
    TextForm form;
    std::uint64_t replaced;
    std::vector<char32_t> samples;
};

// The text fed in chunks of chunk bytes (all at once for 0).
Converted convert(const std::string& text, bool on = true, std::size_t chunk = 0)
{
    Cp1252Stream stream;
    cp1252_start(stream, on);
    std::vector<unsigned char> out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // For an empty text the step is 0, but the loop body is never entered, so only finish runs.
    const std::size_t step = chunk == 0 ? text.size() : chunk;
    for (std::size_t at = 0; at < text.size(); at += step)
        cp1252_feed(stream, bytes + at, std::min(step, text.size() - at), out);
    cp1252_finish(stream, out);
    // With conversion off the stream must append nothing. The input is then copied in, so that
    // bytes holds what a caller would keep.
    if (!on) {
        EXPECT_TRUE(out.empty());
        out.assign(bytes, bytes + text.size());
    }
    // Only the filled part of samples is copied; the slots past sample_count are still zero.
    return {std::string(out.begin(), out.end()), cp1252_form(stream), stream.replaced,
            std::vector<char32_t>(stream.samples, stream.samples + stream.sample_count)};
}

// The mark is put in front as an ordinary unit, so the loop gives it the right order: FF FE for
// little, FE FF for big. A character past U+FFFF is already two units here.
std::string utf16(const std::u16string& units, bool little, bool mark)
{
    std::string out;
    std::u16string all = mark ? u"\uFEFF" + units : units;
    for (char16_t unit : all) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        out += little ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

}  // namespace

// Every character Windows-1252 holds, and many it does not, come out as
// iconv's transliteration gives them, one character a line.
TEST(Cp1252, EveryCharacterAsIconvGivesIt)
{
    if (std::system("printf x | LC_ALL=C.UTF-8 iconv -f UTF-8 -t CP1252//TRANSLIT >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "iconv is missing or cannot convert to CP1252 under C.UTF-8";
    std::vector<char32_t> codes;
    // A newline separates the characters in iconv's output, so it can't be one of those tested.
    for (char32_t code = 1; code < 0x80; ++code)
        if (code != '\n' && code != '\r')
            codes.push_back(code);
    // The 27 characters that Windows-1252 holds at 0x80 to 0x9F, where five of the 32 places are
    // empty.
    for (const char32_t code : {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                0x2039, 0x0152, 0x017D, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x017E, 0x0178})
        codes.push_back(code);
    // Latin letters of every other European language, punctuation, currency,
    // letterlike symbols, arrows, mathematics, ligatures, full-width forms; and
    // scripts and symbols the device has nothing for.
    const std::vector<std::pair<char32_t, char32_t>> ranges = {
        {0x80, 0x24F}, {0x2B0, 0x36F}, {0x370, 0x3FF}, {0x400, 0x45F}, {0x1E00, 0x1EFF}, {0x2000, 0x206F},
        {0x2070, 0x209F}, {0x20A0, 0x20C0}, {0x2100, 0x218F}, {0x2190, 0x21FF}, {0x2200, 0x22FF},
        {0x2460, 0x24FF}, {0x2500, 0x257F}, {0x3000, 0x3003}, {0x4E00, 0x4E10}, {0xFB00, 0xFB06},
        {0xFE50, 0xFE6B}, {0xFF01, 0xFF5E}, {0x1D400, 0x1D420}, {0x1F600, 0x1F610}};
    for (const auto& [first, last] : ranges)
        for (char32_t code = first; code <= last; ++code)
            codes.push_back(code);
    // The newline after each character also keeps a combining accent from joining the character
    // listed before it.
    std::string text;
    for (const char32_t code : codes)
        text += utf8_of(code) + "\n";
    ScratchDir dir;
    write_file(dir.path("all.txt"), text);
    ASSERT_EQ(0, std::system(("LC_ALL=C.UTF-8 iconv -f UTF-8 -t CP1252//TRANSLIT " + dir.path("all.txt") + " > " +
                              dir.path("iconv.out")).c_str()));
    const std::string expected = read_file(dir.path("iconv.out"));
    std::size_t at = 0;
    for (const char32_t code : codes) {
        // One character may become several bytes, so lines are matched by their ends and not by a
        // fixed width. A missing end stops the test, since every later comparison would be out of
        // step.
        const std::size_t end = expected.find('\n', at);
        ASSERT_NE(std::string::npos, end);
        EXPECT_EQ(expected.substr(at, end - at), cp1252_from_utf8(utf8_of(code))) << "U+" << std::hex << code;
        at = end + 1;
    }
    // The single characters skipped the detection of UTF-16; the whole text goes through it, and
    // past the 512 bytes held for it.
    EXPECT_EQ(expected, convert(text).bytes);
}

TEST(Cp1252, AccentsComposeBytesThatAreNoUtf8BecomeQuestionMarks)
{
    // Each pair is the expected bytes, then the text. In E2 82 x the x cuts a three-byte sequence
    // short, so both bytes become '?' and x stands. In ED A0 80 the A0 may not follow ED, and
    // neither A0 nor 80 can begin a sequence, which gives three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\xe9", "cafe\xcc\x81"},
        {"\xc5ngstr\xf6m", "A\xcc\x8angstro\xcc\x88m"},
        {"\x8a\x9e\x9f", "S\xcc\x8cz\xcc\x8cY\xcc\x88"},
        // Where the device has no composed letter the accent goes; so does a second one, and one with nothing before it.
        {"o", "o\xcc\x8b"},
        {"\xe9", "e\xcc\x81\xcc\x81"},
        {"x", "\xcc\x81x"},
        {"l", "\xc5\x82\xcc\x81"},
        {"a?b", "a\x81" "b"},
        {"??x", "\xe2\x82x"},
        {"??", "\xc0\xaf"},
        {"???", "\xed\xa0\x80"},
        {"????", "\xf4\x90\x80\x80"},
        {"??", "\xe2\x82"},
        {"ab", "\xef\xbb\xbf" "ab"},
        {"\x80 5", "\xe2\x82\xac 5"},
    };
    for (const auto& [expected, text] : cases) {
        EXPECT_EQ(expected, convert(text).bytes) << text;
        // Cut anywhere, the text gives the same bytes.
        for (std::size_t chunk = 1; chunk < text.size(); ++chunk)
            EXPECT_EQ(expected, convert(text, true, chunk).bytes) << text << " in chunks of " << chunk;
    }
}

TEST(Cp1252, Utf16ByItsMarkOrItsZeroBytes)
{
    const std::u16string units = u"Gr\u00fc\u00dfe \u20ac \U0001F600 \u0416\r\nzwei";
    // The literal is split because the e would otherwise be read as part of the hex escape before
    // it.
    const std::string expected = "Gr\xfc\xdf" "e \x80 ? ?\r\nzwei";
    for (const bool little : {true, false}) {
        for (const bool mark : {true, false}) {
            // Without a mark, 14 of the 18 units have a zero high byte, well over half. DE00, the
            // emoji's second half, has a zero low byte and counts once for the other order, too
            // little to upset the choice.
            const std::string text = utf16(units, little, mark);
            for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
                const Converted got = convert(text, true, chunk);
                EXPECT_EQ(expected, got.bytes) << little << mark << chunk;
                EXPECT_EQ(little ? TextForm::utf16le : TextForm::utf16be, got.form);
                // The emoji's two surrogates count as one character; the Cyrillic letter is the
                // other.
                EXPECT_EQ(2u, got.replaced);
            }
            const Converted kept = convert(text, false);
            EXPECT_EQ(text, kept.bytes);
            EXPECT_EQ(little ? TextForm::utf16le : TextForm::utf16be, kept.form);
        }
    }
    // A surrogate without its other half, and a last byte without its pair.
    EXPECT_EQ("a?b?", convert(utf16(u"a", true, true) + std::string("\x00\xd8" "b\x00" "c", 5)).bytes);
}

// What the page tells apart: text to convert, and text to leave as it is.
TEST(Cp1252, WhatATextIs)
{
    // Four valid sequences against one stray byte, so the text still counts as UTF-8.
    const std::string mostly = "na\xc3\xafve caf\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d and one stray \xff";
    const std::vector<std::pair<TextForm, std::string>> cases = {
        {TextForm::plain, "plain ASCII\r\nlines\n"},
        {TextForm::plain, ""},
        {TextForm::plain, "Windows ANSI: caf\xe9, \x93quoted\x94, 5 \x80"},
        {TextForm::plain, "kept\0dropped\nsecond\0\0\n\0\nlast"},
        {TextForm::utf8, "caf\xc3\xa9"},
        {TextForm::utf8, "\xef\xbb\xbfplain after a mark"},
        {TextForm::utf8, mostly},
        {TextForm::utf16le, std::string("a\0b\0", 4)},
        {TextForm::utf16be, std::string("\0a\0b", 4)},
    };
    for (const auto& [expected, text] : cases) {
        EXPECT_EQ(expected, convert(text).form) << text;
        const Converted kept = convert(text, false, 7);
        EXPECT_EQ(expected, kept.form) << text;
        EXPECT_EQ(text, kept.bytes);
    }
    EXPECT_EQ("na\xefve caf\xe9 \x93quoted\x94 and one stray ?", convert(mostly).bytes);
}

TEST(Cp1252, CountsWhatBecameQuestionMarksAndKeepsTheFirstFew)
{
    const Converted got = convert("\xd0\x96 \xce\xa9 \x81 \xf0\x9f\x98\x80 \xd0\x96\xd0\x96 ?");
    EXPECT_EQ("? ? ? ? ?? ?", got.bytes);
    EXPECT_EQ(6u, got.replaced);
    // Repeats are kept, so 0x416 appears twice, and the sixth replacement is counted but not
    // remembered. The stray byte 0x81 is stored as 0x110081, above any real character.
    EXPECT_EQ((std::vector<char32_t>{0x416, 0x3A9, cp1252_invalid_byte + 0x81, 0x1F600, 0x416}), got.samples);
    // A question mark already in the text is plain ASCII and isn't counted.
    EXPECT_EQ(0u, convert("Only? Questions?").replaced);
}

}  // namespace kestrel
