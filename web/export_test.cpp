// The page's export gives the very bytes kestrel-dump --export writes, file for file.
#include "web/entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_support.h"

using kestrel::WebSession;

extern "C" {
// Both tests build a small database in memory, copy it into the session's buffer, call
// kw_inspect_show to open it, and only then export and read the files back by index. The
// declarations are written out by hand with C linkage, whose names carry no parameter types, so a
// signature changed at its definition would still link here and must be changed here too.
WebSession* kw_session_new();
unsigned char* kw_inspect_buffer(WebSession* session, double size);
int kw_inspect_show(WebSession* session, const char* name);
int kw_inspect_application(WebSession* session);
int kw_inspect_export(WebSession* session, const char* name, int charset);
const char* kw_export_name(WebSession* session, int index);
const unsigned char* kw_export_data(WebSession* session, int index);
double kw_export_size(WebSession* session, int index);
}

namespace kestrel {

namespace {

/// A database of the application, its records (attributes, bytes) after a category block naming Unfiled and Work.
std::string pim_database(const char* name, const char* creator, const std::vector<std::pair<int, std::string>>& records,
                         std::size_t info_tail)
{
    std::string info = be16_bytes(0);
    for (const char* category : {"Unfiled", "Work"})
        info += std::string(category) + std::string(16 - std::strlen(category), '\0');
    // The length is given because the literal begins with a zero byte, where the plain constructor
    // would stop. Names, these bytes and the first two come to 2 + 256 + 16 + 2 = 276 before the
    // tail.
    info += std::string(14 * 16, '\0') + std::string("\0\x01", 2) + std::string(14, '\0') + "\x0f" + '\0';
    info += std::string(info_tail, '\0');
    std::string header = std::string(name) + std::string(32 - std::strlen(name), '\0');
    // The header takes 78 bytes, each record entry 8, and two zero bytes follow the list: two
    // records give 78 + 16 + 2 = 96. The header stores this value as the place of the category
    // block, so it must be written before the offset moves on.
    std::uint32_t offset = static_cast<std::uint32_t>(78 + 8 * records.size() + 2);
    header += be16_bytes(0) + be16_bytes(0) + be32_bytes(0xB0000000) + be32_bytes(0xB1234567) + be32_bytes(0) + be32_bytes(0) + be32_bytes(offset) + be32_bytes(0) +
              "DATA" + creator + be32_bytes(0) + be32_bytes(0) + be16_bytes(static_cast<unsigned>(records.size()));
    // From here the offset is that of the first record: 96 + 276 + 6 = 378 for the memos.
    offset += static_cast<std::uint32_t>(info.size());
    std::string entries;
    std::string data;
    std::uint32_t id = 1;
    for (const auto& [attributes, bytes] : records) {
        // data still lacks this record, so its size is the record's own distance from the first.
        // The id fills one byte, which keeps ids distinct up to 255 records.
        entries += be32_bytes(offset + static_cast<std::uint32_t>(data.size())) + static_cast<char>(attributes) +
                   std::string("\0\0", 2) + static_cast<char>(id++);
        data += bytes;
    }
    return header + entries + std::string(2, '\0') + info + data;
}

TEST(PageExport, TheSameFilesAsTheCommandLine)
{
    if (testing_windows_binary())
        GTEST_SKIP() << "the page is compared with the Linux kestrel-dump";
    struct Row {
        const char* file;
        int expected_application;
        std::string bytes;
    };
    // Each string has its bit in the flags: 1 | 2 | 8 is 0x0B, three bits for three strings.
    const std::string contact = be32_bytes(0) + be32_bytes(1 | 2 | 8) + std::string(1, '\0') + "Smith" + '\0' + "Ann" + '\0' +
                                "555" + '\0';
    const std::string event = std::string("\x09\x00\x0a\x00", 4) + be16_bytes(0xEA51) + be16_bytes(0x0400) + "Meeting" + '\0';
    const Row rows[] = {
        {"MemoDB.pdb", 1,
         pim_database("MemoDB", "memo", {{0, "Groceries\nmilk" + std::string(1, '\0')}, {1, "Plans: Q3" + std::string(1, '\0')}},
                      6)},
        {"AddressDB.pdb", 2, pim_database("AddressDB", "addr", {{0x11, contact}}, 362)},
        {"DatebookDB.pdb", 3, pim_database("DatebookDB", "date", {{0, event}}, 4)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        ScratchDir dir;
        write_file(dir.path(row.file), row.bytes);
        const RunResult run = run_kestrel_dump(dir.root, {"--export", "-d", "out", row.file});
        ASSERT_EQ(0, run.status) << run.err;
        const std::unique_ptr<WebSession> owned(kw_session_new());
        WebSession* session = owned.get();
        // Asking for the buffer resets what the session inspected, so the bytes must be in place
        // before kw_inspect_show reads them.
        std::memcpy(kw_inspect_buffer(session, static_cast<double>(row.bytes.size())), row.bytes.data(), row.bytes.size());
        ASSERT_EQ(0, kw_inspect_show(session, row.file));
        EXPECT_EQ(row.expected_application, kw_inspect_application(session));
        const int files = kw_inspect_export(session, row.file, 0);
        ASSERT_GT(files, 0);
        std::vector<std::string> names;
        for (int k = 0; k < files; ++k) {
            const std::string name = kw_export_name(session, k);
            names.push_back(name);
            // The size is passed because exported bytes may contain zeros.
            const std::string bytes(reinterpret_cast<const char*>(kw_export_data(session, k)),
                                    static_cast<std::size_t>(kw_export_size(session, k)));
            EXPECT_EQ(read_file(dir.path("out/" + name)), bytes) << name;
        }
        // The loop visits only the files the page reports, so a missing one shows up here; the
        // memo database has two records, the others one.
        EXPECT_EQ(row.expected_application == 1 ? 2u : 1u, names.size());
    }
}

TEST(PageExport, SaysWhenTheTextReadsAsJapanese)
{
    // "たなか" and "たろう" in Shift-JIS: kana, leads 0x82.
    const std::string reading = "\x82\xbd\x82\xc8\x82\xa9";
    const std::string contact = be32_bytes(0) + be32_bytes(1 | 2) + std::string(1, '\0') + reading + '\0' + "\x82\xbd\x82\xeb\x82\xa4" + '\0';
    const std::string bytes = pim_database("AddressDB", "addr", {{0, contact}}, 362);
    const std::unique_ptr<WebSession> owned(kw_session_new());
    WebSession* session = owned.get();
    std::memcpy(kw_inspect_buffer(session, static_cast<double>(bytes.size())), bytes.data(), bytes.size());
    ASSERT_EQ(0, kw_inspect_show(session, "AddressDB.pdb"));
    ASSERT_EQ(1, kw_inspect_export(session, "AddressDB.pdb", 0));
    EXPECT_EQ("The text reads as Japanese: Shift-JIS may be meant.\n", session->result.message);
    // The same session exports again with the charset named, so the hint from the first call must
    // be gone.
    ASSERT_EQ(1, kw_inspect_export(session, "AddressDB.pdb", 2));
    EXPECT_EQ("", session->result.message);
}

}  // namespace

}  // namespace kestrel
