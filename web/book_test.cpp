// The page's eBooks, built for the host: line ends made LF across chunks of every size, and the book of the text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ebook/doc_book.h"
#include "web/entry.h"

using kestrel::WebSession;

extern "C" {
WebSession* kw_session_new();
int kw_configure(WebSession* session, const char* name, const char* type, const char* creator, int backup,
                 int read_only, int mode, const char* fixed_time, double now);
void kw_book_begin(WebSession* session, const char* name);
void kw_book_feed(WebSession* session, const unsigned char* bytes, double size);
int kw_book_end(WebSession* session);
}

namespace kestrel {

namespace {

constexpr int text_mode = 2;

/// The text of the database's book, record by record, every record decoding whole.
std::string book_text_of(const std::vector<unsigned char>& bytes, DocHeader& header)
{
    DatabaseImage db;
    // These checks are EXPECT because ASSERT returns no value and will not compile in a function
    // that returns one; after a failure the loop below still runs.
    EXPECT_TRUE(open_database(bytes.data(), bytes.size(), db));
    EXPECT_TRUE(is_doc_book(db, header));
    std::string text;
    unsigned char record[doc_record_text];
    // Record 0 holds the Doc header, so the text records run from 1 to record_count inclusive.
    for (std::size_t k = 1; k <= header.record_count; ++k) {
        const DocDecoded decoded = read_doc_record(db, header, k, record);
        EXPECT_EQ(doc_record_sound, decoded.damage) << "record " << k;
        text.append(reinterpret_cast<const char*>(record), decoded.length);
    }
    return text;
}

/// The book of the text fed in chunks of chunk bytes.
std::vector<unsigned char> chunked_book(WebSession* session, const std::string& text, std::size_t chunk)
{
    kw_book_begin(session, "book.txt");
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // The step must be at least 1 or the loop would not advance. The last piece is cut to what is
    // left: 5 bytes in chunks of 2 go as 2, 2 and 1. No piece is empty, which matters because an
    // empty feed ends the text.
    for (std::size_t at = 0; at < text.size(); at += chunk)
        kw_book_feed(session, bytes + at, static_cast<double>(std::min(chunk, text.size() - at)));
    kw_book_feed(session, nullptr, 0);
    // Ending the book resets the session's gathered text but leaves the output in place, so one
    // session can serve many calls.
    EXPECT_EQ(0, kw_book_end(session)) << session->result.message;
    return session->result.output;
}

TEST(WebBook, LineEndsBecomeOneLfInChunksOfEverySize)
{
    struct Row {
        std::string expected;
        std::string text;
    };
    const Row rows[] = {
        {"", ""},
        {"a\nb\n", "a\nb\n"},
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\nb\n", "a\rb\r"},
        {"a\nb\n", "a\n\rb\n\r"},
        {"a\n\nb", "a\r\rb"},
        {"a\n\nb", "a\n\nb"},
        {"a\n\nb", "a\r\n\rb"},
        {"a\n\nb", "a\n\r\nb"},
        {"\n\n\n", "\r\n\r\n\r\n"},
        {std::string("tab\tzero\0end", 12), std::string("tab\tzero\0end", 12)},
    };
    WebSession* session = kw_session_new();
    ASSERT_EQ(0, kw_configure(session, "Book", "TEXt", "REAd", 0, 0, text_mode, "1766400000", 0));
    for (const Row& row : rows) {
        // Chunks of 1 byte part every CR LF and LF CR pair; size + 1 asks for more than there is.
        // An empty text still gets one round, with only the ending feed.
        for (std::size_t chunk = 1; chunk <= row.text.size() + 1; ++chunk) {
            DocHeader header;
            EXPECT_EQ(row.expected, book_text_of(chunked_book(session, row.text, chunk), header))
                << "chunks of " << chunk << " of " << testing::PrintToString(row.text);
            // The header counts the text after its line ends are converted: the 6 bytes of
            // "a\r\nb\r\n" give 4.
            EXPECT_EQ(row.expected.size(), header.text_length);
        }
    }
    delete session;
}

TEST(WebBook, TheBookIsADocOfTheConvertedText)
{
    WebSession* session = kw_session_new();
    // Must be set before kw_book_begin, which hands it to the conversion.
    session->convert_characters = true;
    ASSERT_EQ(0, kw_configure(session, "Caf\xC3\xA9", "TEXt", "REAd", 0, 0, text_mode, "1766400000", 0));
    std::string text;
    for (int k = 0; k < 3000; ++k)
        text += "Caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x94 line " + std::to_string(k) + "\r\n";
    std::string expected;
    for (int k = 0; k < 3000; ++k)
        expected += "Caf\xE9 na\xEFve \x97 line " + std::to_string(k) + "\n";
    // Chunks of 7 also cut inside characters: in the first line the dash takes bytes 13 to 15, and
    // the second chunk ends after byte 13.
    for (const std::size_t chunk : {std::size_t{7}, std::size_t{4096}, text.size()}) {
        const std::vector<unsigned char> bytes = chunked_book(session, text, chunk);
        DocHeader header;
        EXPECT_EQ(expected, book_text_of(bytes, header));
        EXPECT_EQ(doc_compressed, header.compression);
        EXPECT_EQ(0u, header.reading_position);
        // Rounded up, as the last record may be short: 67890 bytes make 17 records, the last of
        // 2354 bytes.
        EXPECT_EQ((expected.size() + 4095) / 4096, header.record_count);
        // The header's fields: the converted name, the type and creator every Doc reader looks for, no other record.
        EXPECT_EQ(0, std::memcmp(bytes.data(), "Caf\xE9\0", 5));
        EXPECT_EQ(0, std::memcmp(bytes.data() + 60, "TEXtREAd", 8));
        // The database's record count is stored high byte first, and includes the header record:
        // 17 text records give 18.
        EXPECT_EQ(1u + header.record_count, 256u * bytes[76] + bytes[77]);
        // About half: the book is compressed.
        EXPECT_LT(bytes.size(), expected.size() * 6 / 10);
    }
    delete session;
}

TEST(WebBook, ATextPastWhatABookHoldsIsRefusedInWords)
{
    WebSession* session = kw_session_new();
    ASSERT_EQ(0, kw_configure(session, "Big", "TEXt", "REAd", 0, 0, text_mode, "1766400000", 0));
    kw_book_begin(session, "big\ntext.txt");
    // What was counted of a text one byte past the most, without feeding all of it.
    session->book.size = doc_max_text + 1;
    // The size is tested before the writer is called, so the count alone brings the refusal,
    // though no bytes were gathered.
    EXPECT_EQ(2, kw_book_end(session));
    // The line feed in the name is shown as \012, which keeps the message on one line. The limit
    // is 65,534 times 4096.
    EXPECT_EQ("big\\012text.txt: the text is 268,427,265 bytes, more than the 268,427,264 that an eBook holds in "
              "its 65,534 records of 4096 bytes; make a book of each part of it.",
              session->result.message);
    EXPECT_TRUE(session->result.output.empty());
    delete session;
}

}  // namespace

}  // namespace kestrel
