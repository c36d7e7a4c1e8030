// The Doc compressor against an exhaustive cheapest parse: the fewest bytes any sequence of the format's codes
// takes for a record, worked out here from the format alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ebook/doc_book.h"

namespace kestrel {

namespace {

/// The fewest bytes the record's text takes in codes, trying every code at
/// every position: a byte 0x00 or 0x09 to 0x7F alone (1 byte); a run of 1 to
/// 8 bytes of any value after its count (1 + n); a space and a byte 0x40 to
/// 0x7F as that byte with its top bit set (1 for 2); a copy of 3 to 10 bytes
/// from 1 to 2047 back in the record, overlapping or not (2).
std::size_t cheapest_size(const std::string& record)
{
    const auto* text = reinterpret_cast<const unsigned char*>(record.data());
    const std::size_t size = record.size();
    std::vector<std::size_t> cost(size + 1, 0);
    for (std::size_t at = size; at-- > 0;) {
        std::size_t best = SIZE_MAX;
        const unsigned byte = text[at];
        if (byte == 0x00 || (byte >= 0x09 && byte <= 0x7F))
            best = 1 + cost[at + 1];
        for (std::size_t run = 1; run <= 8 && at + run <= size; ++run)
            best = std::min(best, 1 + run + cost[at + run]);
        if (byte == ' ' && at + 1 < size && text[at + 1] >= 0x40 && text[at + 1] <= 0x7F)
            best = std::min(best, 1 + cost[at + 2]);
        for (std::size_t distance = 1; distance <= 2047 && distance <= at; ++distance) {
            for (std::size_t length = 1; length <= 10 && at + length <= size; ++length) {
                if (text[at + length - 1] != text[at + length - 1 - distance])
                    break;
                if (length >= 3)
                    best = std::min(best, 2 + cost[at + length]);
            }
        }
        cost[at] = best;
    }
    return cost[0];
}

/// The compressed record, which must give the text back.
std::size_t compressed_size(const std::string& record)
{
    unsigned char packed[doc_max_compressed];
    DocCompressor compressor;
    const std::size_t size = doc_compress_record(compressor, reinterpret_cast<const unsigned char*>(record.data()),
                                                 record.size(), packed);
    unsigned char text[doc_record_text];
    const DocDecoded decoded = doc_decompress_record(packed, size, text);
    EXPECT_EQ(doc_record_sound, decoded.damage);
    EXPECT_EQ(record, std::string(reinterpret_cast<const char*>(text), decoded.length));
    return size;
}

std::string words_of(std::mt19937& random, std::size_t size, std::size_t vocabulary)
{
    static const char* const words[] = {"the", "Licence", "of", "program", "a", "to", "and", "You",
                                        "software", "free", "copy", "Work", "this", "may", "GNU", "source",
                                        "code", "any", "is", "in", "with", "\xE9t\xE9", "na\xEFve", "\x01x"};
    std::string text;
    while (text.size() < size) {
        text += words[random() % vocabulary];
        text += random() % 7 == 0 ? ".\n" : " ";
    }
    text.resize(size);
    return text;
}

std::string bytes_of(std::mt19937& random, std::size_t size, const std::string& alphabet)
{
    std::string text;
    for (std::size_t k = 0; k < size; ++k)
        text += alphabet[random() % alphabet.size()];
    return text;
}

TEST(DocCompress, SmallRecordsTakeTheFewestBytesTheFormatHas)
{
    // Records this short hold few enough repeats of any three bytes that the
    // search sees every match: the compressor's parse must be the cheapest.
    std::mt19937 random(35);
    struct Row {
        const char* title;
        std::string record;
    };
    std::vector<Row> rows = {
        {"spaces before letters, digits and signs", " A B 1 ~ @ \x7F \x80 ` a"},
        {"a copy that overlaps what it makes, then a space pair", "abababababababab Xabab"},
        {"a literal run cheaper than a copy inside it", "\xE9\xE9\xE9x\xE9\xE9\xE9"},
        {"copies of 10 end to end and one of 3", std::string(33, 'z')},
        {"a copy that must be cut short to let a cheaper one follow", "abcdefgh-cdefghij-abcdefghij"},
    };
    for (int k = 0; k < 40; ++k)
        rows.push_back({"words", words_of(random, 40 + random() % 160, 6 + random() % 18)});
    for (int k = 0; k < 40; ++k)
        rows.push_back({"a small alphabet with spaces", bytes_of(random, 20 + random() % 100, "ab c@A\xE9")});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        SCOPED_TRACE(row.record);
        EXPECT_EQ(cheapest_size(row.record), compressed_size(row.record));
    }
}

TEST(DocCompress, WholeRecordsOfTextComeWithinTwoPercentOfTheFewestBytes)
{
    // A full record of text repeats some bytes more often than the search
    // follows: the parse stays the cheapest for what it finds, and what it
    // misses costs next to nothing.
    std::mt19937 random(4096);
    std::size_t cheapest = 0;
    std::size_t made = 0;
    for (int k = 0; k < 4; ++k) {
        const std::string record = words_of(random, doc_record_text, 24);
        cheapest += cheapest_size(record);
        made += compressed_size(record);
    }
    EXPECT_GE(made, cheapest);
    EXPECT_LE(made * 100, cheapest * 102);
}

TEST(DocCompress, EverySearchThatRunsMakesTheSameBytes)
{
    std::mt19937 random(64);
    std::vector<std::string> records = {"", "a", std::string(4096, ' '), std::string(4096, '\x85'),
                                        std::string(4095, 'a') + "b"};
    for (int k = 0; k < 12; ++k)
        records.push_back(words_of(random, 1 + random() % 4096, 6 + random() % 18));
    for (int k = 0; k < 4; ++k)
        records.push_back(bytes_of(random, 4096, k % 2 ? "ab c" : std::string("\x00\x01\x7F\x80\xFF xyz", 10)));
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    records.push_back(noise);
    // Many records in a row, so that the positions the tables keep run out and start again.
    for (int k = 0; k < 24; ++k)
        records.push_back(words_of(random, 4096, 24));
    int ran = 0;
    for (int search = 0; search < doc_searches; ++search) {
        if (!doc_search_runs(static_cast<DocSearch>(search)))
            continue;
        ++ran;
        DocCompressor plain_compressor(doc_search_plain);
        DocCompressor other_compressor(static_cast<DocSearch>(search));
        for (const std::string& record : records) {
            unsigned char plain[doc_max_compressed];
            unsigned char other[doc_max_compressed];
            const auto* text = reinterpret_cast<const unsigned char*>(record.data());
            const std::size_t plain_size = doc_compress_record(plain_compressor, text, record.size(), plain);
            const std::size_t other_size = doc_compress_record(other_compressor, text, record.size(), other);
            ASSERT_EQ(std::string(reinterpret_cast<char*>(plain), plain_size),
                      std::string(reinterpret_cast<char*>(other), other_size))
                << "search " << search << ", a record of " << record.size() << " bytes";
        }
    }
    EXPECT_TRUE(doc_search_runs(doc_search_chosen()));
#if defined(KESTREL_DISABLE_CPU_FEATURES) || !defined(__x86_64__)
    // The build of the plain paths alone has no other search to choose.
    EXPECT_EQ(1, ran);
    EXPECT_EQ(doc_search_plain, doc_search_chosen());
#else
    std::printf("searches run here: %d, the one chosen: %d\n", ran, static_cast<int>(doc_search_chosen()));
#endif
}

}  // namespace

}  // namespace kestrel
