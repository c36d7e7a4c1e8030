/*
 * Checks that a text fed to the session in chunks gives, byte for byte, the database made of the
 * whole text in one pass, and checks the names proposed for a file. One helper scans the text at
 * once and writes header, record list and records through a field writer. The other goes through
 * the script's calls: begin, a feed per chunk, an empty feed for the end, then the end call, whose
 * header and list go in front of the records gathered before. Both read the choices that
 * kw_configure left in the same session, so configuring comes first.
 */
#include "web/entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using kestrel::WebSession;

extern "C" {
// The header declares none of these entry points, so they are repeated here. With C linkage the
// linker doesn't compare parameter types: a signature changed in entry.cpp must be changed here by
// hand.
WebSession* kw_session_new();
int kw_configure(WebSession* session, const char* name, const char* type, const char* creator, int backup,
                 int read_only, int mode, const char* fixed_time, double now);
void kw_text_begin(WebSession* session, const char* file_name);
void kw_text_feed(WebSession* session, const unsigned char* bytes, double size);
int kw_text_end(WebSession* session);
// Both name calls return a pointer into the session's one result text, so the next call of either
// may overwrite or free what the last one returned.
const char* kw_default_name(WebSession* session, const char* file_name);
const char* kw_output_name(WebSession* session, const char* file_name);
}

namespace kestrel {

namespace {

// Must equal the mode number kw_configure takes for text, a constant private to entry.cpp.
constexpr int text_mode = 2;

// The database the command line's road makes of the whole text at once.
std::vector<unsigned char> whole_text_database(const std::string& text, const WebSession& session)
{
    std::vector<std::uint64_t> starts(max_record_count), lengths(max_record_count);
    const LineTable table{starts.data(), lengths.data(), max_record_count};
    std::uint64_t lines = 0;
    const auto* image = reinterpret_cast<const unsigned char*>(text.data());
    // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros return without a value and this
    // function must return one.
    EXPECT_TRUE(scan_lines(image, text.size(), table, LineScanParts{}, lines));
    // A session of its own gathers the expected bytes, so the tested session's output stays
    // untouched.
    WebSession whole;
    FieldWriter& writer = begin_fields(whole);
    write_header(writer, session.choices.settings.header, session.choices.date);
    RecordListCursor list;
    // False means there is more to write: the gathered bytes are taken to make room, and the
    // cursor lets the next call go on where this one stopped.
    while (!write_record_list(writer, lengths.data(), static_cast<std::uint32_t>(lines), list))
        take_fields(whole);
    std::uint32_t next = 0;
    while (!write_line_records(writer, image, table, static_cast<std::uint32_t>(lines), next))
        take_fields(whole);
    // The last successful call leaves its bytes in the writer, so one more take is needed after
    // the loops.
    take_fields(whole);
    return whole.result.output;
}

// The page's road: the text fed in chunks of the given sizes, in turn, the
// record bytes taken after each, the header and record list put in front.
std::vector<unsigned char> chunked_database(WebSession* session, const std::string& text,
                                            const std::vector<std::size_t>& chunk_sizes)
{
    kw_text_begin(session, "text.txt");
    std::vector<unsigned char> records;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    // The sizes repeat and the last chunk is cut to what is left: 1, 2, 5 over 10 bytes feeds 1,
    // 2, 5, 1, 1. An empty text skips the loop and gets only the closing feed.
    for (std::size_t k = 0; at < text.size(); ++k) {
        const std::size_t size = std::min(chunk_sizes[k % chunk_sizes.size()], text.size() - at);
        kw_text_feed(session, bytes + at, static_cast<double>(size));
        records.insert(records.end(), session->result.output.begin(), session->result.output.end());
        session->result.output.clear();
        at += size;
    }
    kw_text_feed(session, nullptr, 0);
    // The closing feed can still put out records. They have to be taken now, because kw_text_end
    // clears the output before writing the header.
    records.insert(records.end(), session->result.output.begin(), session->result.output.end());
    EXPECT_EQ(kw_text_end(session), web_ok) << session->result.message;
    std::vector<unsigned char> database = session->result.output;
    database.insert(database.end(), records.begin(), records.end());
    return database;
}

TEST(WebTextStream, ChunksOfAnySizeGiveTheWholeTextsDatabase)
{
    WebSession* session = kw_session_new();
    ASSERT_EQ(kw_configure(session, "Notes", "TEXt", "REAd", 1, 0, text_mode, "1700000000", 0), web_ok);
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(2026);
    // The length 23 is given because a plain literal would end at its first zero. It counts 22
    // written characters and the literal's own terminating zero.
    std::vector<std::string> texts = {"", "\n", "\r\n", "\n\r", "\r\r", "a", "a\r", "a\r\nb", "a\n\rb\r\r\nc\n\n",
                                      std::string("kept\0dropped\r\nnext\0\0\n\0", 23), std::string(5000, 'x') + "\r\n"};
    // Random texts of line ends, zeros and letters, so that every pair and zero falls on a chunk boundary somewhere.
    const char alphabet[] = {'\r', '\n', '\0', 'a', 'b'};
    for (int k = 0; k < 200; ++k) {
        std::string text(random() % 300, ' ');
        for (char& c : text)
            c = alphabet[random() % sizeof alphabet];
        texts.push_back(text);
    }
    // The last size exceeds the longest text, 5002 bytes, so each text is also fed whole in one
    // chunk.
    const std::vector<std::vector<std::size_t>> chunkings = {{1}, {2}, {3}, {1, 2, 5}, {7, 1}, {64}, {1 << 20}};
    for (const std::string& text : texts) {
        const std::vector<unsigned char> expected = whole_text_database(text, *session);
        for (const auto& chunks : chunkings)
            ASSERT_EQ(chunked_database(session, text, chunks), expected)
                << "text of " << text.size() << " bytes, chunks from " << chunks[0];
    }
    delete session;
}

// Converted to the device's characters, a text in chunks of any size gives the
// database of its Windows-1252 bytes, whatever falls on a chunk's boundary: a
// character's bytes, an accent after its letter, a line end after a converted character.
TEST(WebTextStream, ConvertedTextsInChunksGiveTheDatabaseOfTheirConvertedBytes)
{
    WebSession* session = kw_session_new();
    ASSERT_EQ(kw_configure(session, "Notes", "TEXt", "REAd", 1, 0, text_mode, "1700000000", 0), web_ok);
    std::mt19937 random(1252);
    // The pieces are one to four bytes long, so small chunks split characters at different places.
    // \xff can't occur in valid UTF-8, and the zero needs a counted string because a literal would
    // come out empty.
    const std::vector<std::string> pieces = {"\r", "\n", std::string(1, '\0'), "a", "e", "\xcc\x81", "\xc3\xa9",
                                             "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xd0\x96", "\xff", "\xe2\x86\x92"};
    // The literal is split after the byte order mark because c, a and f are hex digits and would
    // be read as part of the \xbf escape.
    std::vector<std::string> texts = {"\xef\xbb\xbf" "caf\xc3\xa9\r\n\xe2\x80\x9cquoted\xe2\x80\x9d"};
    for (int k = 0; k < 150; ++k) {
        std::string text;
        for (int n = static_cast<int>(random() % 80); n > 0; --n)
            text += pieces[random() % pieces.size()];
        texts.push_back(text);
    }
    const std::vector<std::vector<std::size_t>> chunkings = {{1}, {2}, {3}, {1, 2, 5}, {700}};
    for (const std::string& text : texts) {
        // The expected bytes leave out a leading byte order mark, so the stream must drop it too.
        // rfind from position 0 matches only at the very start.
        const std::string converted = cp1252_from_utf8(text.rfind("\xef\xbb\xbf", 0) == 0 ? text.substr(3) : text);
        session->convert_characters = false;
        const std::vector<unsigned char> expected = whole_text_database(converted, *session);
        session->convert_characters = true;
        for (const auto& chunks : chunkings)
            ASSERT_EQ(chunked_database(session, text, chunks), expected) << "text of " << text.size() << " bytes";
    }
    delete session;
}

TEST(WebTextStream, TooManyLinesAreCountedToTheEndInTheCommandLinesWords)
{
    WebSession* session = kw_session_new();
    ASSERT_EQ(kw_configure(session, "Notes", "Kstr", "Kstr", 0, 0, text_mode, "", 0), web_ok);
    // Both are over the limit of 65535: 65536 line feeds end as many lines, and 70000 carriage
    // returns plus an unended "last" make 70001. The second shows that counting goes on past the
    // limit.
    for (const auto& [lines, text] : {std::pair<int, std::string>{65536, std::string(65536, '\n')},
                                      {70001, std::string(70000, '\r') + "last"}}) {
        // A name is shown, never obeyed: its control bytes come out as octal escapes.
        kw_text_begin(session, "many\033.txt");
        for (std::size_t at = 0; at < text.size(); at += 1000) {
            kw_text_feed(session, reinterpret_cast<const unsigned char*>(text.data()) + at,
                         static_cast<double>(std::min<std::size_t>(1000, text.size() - at)));
            session->result.output.clear();
        }
        kw_text_feed(session, nullptr, 0);
        EXPECT_EQ(kw_text_end(session), web_refused);
        EXPECT_EQ(session->result.message, "Input file many\\033.txt holds " + std::to_string(lines) +
                                               " lines; a database holds at most 65535 records.\n");
    }
    delete session;
}

TEST(WebNames, DefaultDatabaseNameAndDownloadName)
{
    WebSession* session = kw_session_new();
    // Expected value first: the database name, then the download's name, of a file name.
    const struct {
        // At most 31 bytes: the 32-byte stem below loses its last character, while the download
        // name keeps it.
        const char* name;
        // Leading dots are dropped here but not from the database name. "..." has nothing left
        // without them, so the download falls back to "database".
        const char* download;
        const char* file;
    } rows[] = {
        {"notes", "notes.pdb", "notes.txt"},
        {"notes.v2", "notes.v2.pdb", "notes.v2.txt"},
        {"README", "README.pdb", "README"},
        {".profile", "profile.pdb", ".profile"},
        {"..", "database.pdb", "..."},
        {"abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz012345.pdb", "abcdefghijklmnopqrstuvwxyz012345.txt"},
        // 30 ASCII bytes and a two-byte character: cut before the character, not inside it.
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz0123\xc3\xa4.pdb",
         "abcdefghijklmnopqrstuvwxyz0123\xc3\xa4.txt"},
    };
    for (const auto& row : rows) {
        EXPECT_STREQ(kw_default_name(session, row.file), row.name) << row.file;
        EXPECT_STREQ(kw_output_name(session, row.file), row.download) << row.file;
    }
    delete session;
}

}  // namespace

}  // namespace kestrel
