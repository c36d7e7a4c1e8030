#include "text/device_charset.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if __has_include(<iconv.h>)
#include <iconv.h>
#define HAVE_ICONV 1
#else
#define HAVE_ICONV 0
#endif

namespace kestrel {

namespace {

using kestrel::DecodeCount;
using kestrel::DeviceCharset;

struct Decoded {
    std::string utf8;
    std::uint64_t replaced;
};

Decoded decode(DeviceCharset charset, const std::string& bytes)
{
    Decoded out{"", 0};
    DecodeCount count;
    kestrel::append_utf8(charset, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.utf8,
                         count);
    out.replaced = count.replaced;
    return out;
}

struct Row {
    const char* expected;
    std::uint64_t replaced;
    DeviceCharset charset;
    const char* bytes;
};

constexpr DeviceCharset palm = DeviceCharset::palm_latin;
constexpr DeviceCharset cp1252 = DeviceCharset::cp1252;
constexpr DeviceCharset sjis = DeviceCharset::shift_jis;

TEST(DeviceCharset, DecodesEachCharacterSet)
{
    const Row rows[] = {
        {"Soci\u00e9t\u00e9 \u201cbonjour\u201d \u20ac", 0, palm, "Soci\xe9t\xe9 \x93" "bonjour\x94 \x80"},
        // The glyphs Palm puts where Windows-1252 has none, and the letters it keeps.
        {"\u2666\u2665\u2660\u2318", 0, palm, "\x8d\x8f\x90\x9d"},
        {"\u017d\u017e", 0, palm, "\x8e\x9e"},
        {"a\u2026b\u2007c", 0, palm, "a\x18" "b\x19" "c"},
        {"\ufffd", 1, palm, "\x81"},
        {"line\nnext\ttab\r", 0, palm, "line\nnext\ttab\r"},
        // Plain Windows-1252: the five holes are undecodable, the control bytes stay controls.
        {"\ufffd\ufffd\ufffd\ufffd\ufffd", 5, cp1252, "\x81\x8d\x8f\x90\x9d"},
        {"\x18\x19\u017d\u2122", 0, cp1252, "\x18\x19\x8e\x99"},
        // Shift-JIS: "代表" has 0x5C as its last trail byte, which stays in the character.
        {"\u4ee3\u8868", 0, sjis, "\x91\xe3\x95\x5c"},
        {"C:\\dir", 0, sjis, "C:\\dir"},
        {"\u7530\u4e2d\x01\u305f\u306a\u304b", 0, sjis, "\x93\x63\x92\x86\x01\x82\xbd\x82\xc8\x82\xa9"},
        {"\uff7a\uff92\uff9d\uff84", 0, sjis, "\xba\xd2\xdd\xc4"},
        {"\ue000\ue0bc", 0, sjis, "\xf0\x40\xf1\x40"},
        // A lead with no trail, a trail out of range, a hole: one U+FFFD each,
        // and an ASCII byte after a bad lead is read again.
        {"a\ufffd", 1, sjis, "a\x82"},
        {"\ufffd\n", 1, sjis, "\x82\n"},
        {"\ufffd@", 1, sjis, "\x85\x40"},
        {"\ufffd", 2, sjis, "\x85\x80"},
        {"\ufffd\ufffd\ufffd\ufffd\ufffd", 5, sjis, "\x80\xa0\xfd\xfe\xff"},
    };
    for (const Row& row : rows) {
        const Decoded decoded = decode(row.charset, row.bytes);
        EXPECT_EQ(row.expected, decoded.utf8) << kestrel::device_charset_name(row.charset) << " " << row.bytes;
        EXPECT_EQ(row.replaced, decoded.replaced) << row.bytes;
    }
}

TEST(DeviceCharset, ParsesItsNames)
{
    for (DeviceCharset each : {palm, cp1252, sjis}) {
        DeviceCharset parsed = each == palm ? sjis : palm;
        EXPECT_TRUE(kestrel::parse_device_charset(kestrel::device_charset_name(each), parsed));
        EXPECT_EQ(each, parsed);
    }
    DeviceCharset parsed = palm;
    for (const char* wrong : {"", "Shift-JIS", "shift_jis", "latin1", "cp932", "palm-latin "})
        EXPECT_FALSE(kestrel::parse_device_charset(wrong, parsed)) << wrong;
}

// Decoded into a buffer of every small size, the text comes out the same and
// no double-byte character is cut between two pieces.
TEST(DeviceCharset, DecodesInPiecesOfAnySize)
{
    const std::string bytes = "\x91\xe3\x95\x5c abc \x82\xbd\xba\x85\x80\x8d\x81 end\x82";
    for (DeviceCharset charset : {palm, cp1252, sjis}) {
        const Decoded whole = decode(charset, bytes);
        for (std::size_t room = 4; room <= 12; ++room) {
            std::string pieces;
            DecodeCount count;
            std::vector<char> buffer(room);
            const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
            std::size_t left = bytes.size();
            while (left > 0) {
                std::size_t written = 0;
                const std::size_t taken =
                    kestrel::decode_utf8(charset, at, left, buffer.data(), room, written, count);
                ASSERT_GT(taken, 0u);
                ASSERT_LE(written, room);
                pieces.append(buffer.data(), written);
                at += taken;
                left -= taken;
            }
            EXPECT_EQ(whole.utf8, pieces) << room;
            EXPECT_EQ(whole.replaced, count.replaced) << room;
        }
        // Fed as pieces of one text, cut anywhere, even inside a character.
        for (std::size_t step = 1; step <= 5; ++step) {
            std::string streamed;
            kestrel::DeviceTextStream stream;
            stream.charset = charset;
            stream.context = &streamed;
            stream.put = [](const char* utf8, std::size_t size, void* context) {
                static_cast<std::string*>(context)->append(utf8, size);
                return true;
            };
            const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
            for (std::size_t k = 0; k < bytes.size(); k += step)
                ASSERT_TRUE(kestrel::device_text_feed(stream, at + k, std::min(step, bytes.size() - k)));
            ASSERT_TRUE(kestrel::device_text_finish(stream));
            EXPECT_EQ(whole.utf8, streamed) << step;
            EXPECT_EQ(whole.replaced, stream.count.replaced) << step;
        }
    }
}

TEST(DeviceCharset, ScoresShiftJis)
{
    struct ScoreRow {
        bool expected;
        bool japanese_country;
        const char* bytes;
    };
    const ScoreRow rows[] = {
        // A French device: accented letters and curly quotes often pair up as kanji, but never as kana.
        {false, false, "Soci\xe9t\xe9 G\xe9n\xe9rale \x93" "Caf\xe9\x94 \x91l\xe8ve\x92 \xe0 c\xf4t\xe9 d'\xe9t\xe9"},
        {false, true, "Soci\xe9t\xe9 G\xe9n\xe9rale \x93" "Caf\xe9\x94"},
        {false, false, "plain ASCII"},
        // A Japanese one: names with their readings, kanji with 0x5C trails, half-width katakana.
        {true, false, "\x93\x63\x92\x86\x01\x82\xbd\x82\xc8\x82\xa9 \x91\xe3\x95\x5c \xba\xd2\xdd\xc4"},
        // Kanji alone and one kana: enough only where the country says Japan.
        {false, false, "\x91\xe3\x95\x5c\x93\x63\x92\x86\x82\xa0"},
        {true, true, "\x91\xe3\x95\x5c\x93\x63\x92\x86\x82\xa0"},
        // At the edge: 9 of 10 high bytes valid passes, 9 of 11 does not.
        {true, false, "\x82\xa0\x82\xa2\x82\xa4\xb1\xb2\xb3\x80"},
        {false, false, "\x82\xa0\x82\xa2\x82\xa4\xb1\xb2\xb3\x80\x80"},
        // Kana among too many bytes that are no Shift-JIS.
        {false, true, "\x82\xa0\x82\xa2\x82\xa4\x80\x80\xa0\xfd\xfe\xff"},
    };
    for (const ScoreRow& row : rows) {
        kestrel::ShiftJisScore score;
        const std::string bytes = row.bytes;
        kestrel::score_shift_jis(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), score);
        EXPECT_EQ(row.expected, kestrel::looks_like_shift_jis(score, row.japanese_country)) << row.bytes;
    }
}

// Every byte and every lead and trail pair, against the C library's converter.
TEST(DeviceCharset, ShiftJisAgreesWithIconv)
{
#if HAVE_ICONV
    iconv_t converter = iconv_open("UTF-8", "CP932");
    if (converter == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "iconv has no CP932 here";
    auto iconv_of = [&](const std::string& bytes, std::string& utf8) {
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        char in[2];
        char out[16];
        bytes.copy(in, bytes.size());
        char* in_at = in;
        char* out_at = out;
        std::size_t in_left = bytes.size();
        std::size_t out_left = sizeof out;
        const bool ok = iconv(converter, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1) &&
                        in_left == 0;
        utf8.assign(out, out_at);
        return ok;
    };
    std::size_t compared = 0;
    std::vector<std::string> inputs;
    for (int first = 0; first < 256; ++first) {
        inputs.push_back(std::string(1, static_cast<char>(first)));
        const bool lead = (first >= 0x81 && first <= 0x9F) || (first >= 0xE0 && first <= 0xFC);
        for (int second = 0x40; lead && second <= 0xFC; ++second) {
            if (second != 0x7F)
                inputs.push_back(std::string{static_cast<char>(first), static_cast<char>(second)});
        }
    }
    for (const std::string& input : inputs) {
        std::string expected;
        const bool accepted = iconv_of(input, expected);
        const Decoded decoded = decode(sjis, input);
        if (accepted)
            EXPECT_EQ(expected, decoded.utf8) << std::hex << int(static_cast<unsigned char>(input[0]));
        else
            EXPECT_NE(0u, decoded.replaced) << std::hex << int(static_cast<unsigned char>(input[0])) << " "
                                           << int(static_cast<unsigned char>(input.back()));
        ++compared;
    }
    iconv_close(converter);
    EXPECT_EQ(256u + 60u * 188u, compared);
#else
    GTEST_SKIP() << "no iconv here";
#endif
}

}  // namespace

}  // namespace kestrel
