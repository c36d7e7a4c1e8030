// Palm::PDB and kestrel-dump must see the same records, in kestrel's databases and in one Palm::PDB wrote itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dump/front_end.h"
#include "tests/test_support.h"

namespace kestrel {

namespace {

using DumpResult = RunResult;

DumpResult dump(const std::vector<std::string>& args)
{
    return run_dump_in_process(args);
}

/// The records as kestrel-dump extracts them, in the form tests/pdb_records.pl prints.
std::string records_by_dump(const std::string& path)
{
    // The count is found by searching the JSON as text, so the key must match to the space after
    // its colon.
    const DumpResult json = dump({"--json", path});
    const std::string key = "\"record_count\": ";
    const std::size_t at = json.out.find(key);
    // This text does not start with "count=", so it can't equal a good listing, and the failed
    // comparison shows the dump's own error.
    if (json.status != 0 || at == std::string::npos)
        return "no JSON: " + json.err;
    // Parsing starts right after the key and stops at the first character that is no digit.
    const int count = std::atoi(json.out.c_str() + at + key.size());
    std::string text = "count=" + std::to_string(count) + "\n";
    for (int index = 0; index < count; ++index) {
        const DumpResult record = dump({"--extract", std::to_string(index), path});
        // Hex keeps a record holding newlines or zeros on one line. A failed extraction leaves its
        // error in the record's place.
        text += record.status == 0 ? "entry=" + hex(record.out) + "\n" : record.err;
    }
    return text;
}

// The script's errors are discarded; the caller notices a failure by the missing "count=" line.
// The path stands in single quotes, so it must not contain one.
std::string records_by_palm_pdb(const std::string& path)
{
    return run_command("perl '" KESTREL_SOURCE_DIR "/tests/pdb_records.pl' '" + path + "' 2>/dev/null");
}

TEST(PalmPdbAndDump, AgreeOnTheRecords)
{
    // Without the Perl module there is nothing to compare with, so the test is skipped rather than
    // failed.
    if (!palm_pdb_unavailable().empty())
        GTEST_SKIP() << palm_pdb_unavailable();
    ScratchDir dir;
    write_file(dir.path("binary.in"), std::string("\x00\x01\r\n\xff payload", 12));
    // One input mixes CRLF, LF, an empty line, a lone CR and a zero byte.
    write_file(dir.path("text.in"), std::string("one\r\ntwo\n\nthree\rfo\0ur\n", 23));
    write_file(dir.path("empty.in"), "");
    struct Row {
        const char* title;
        /// kestrel's arguments, or empty for a database Palm::PDB writes.
        std::vector<std::string> kestrel_args;
        // Null means that kestrel makes the database from kestrel_args; otherwise this is the kind
        // passed to write_pdb.pl.
        const char* palm_pdb_kind;
    };
    const Row rows[] = {
        {"kestrel, binary", {"binary.in", "db.pdb"}, nullptr},
        {"kestrel, raw", {"-w", "binary.in", "db.pdb"}, nullptr},
        {"kestrel, text", {"-a", "text.in", "db.pdb"}, nullptr},
        {"kestrel, empty text", {"-a", "empty.in", "db.pdb"}, nullptr},
        {"Palm::PDB, records with application info", {}, "records"},
        {"Palm::PDB, a resource database", {}, "resources"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        if (row.palm_pdb_kind == nullptr) {
            // The commands run in the scratch directory, which lets the rows use bare file names.
            const RunResult made = run_kestrel(dir.root, row.kestrel_args);
            ASSERT_EQ(0, made.status) << made.err;
        } else {
            run_command("perl '" KESTREL_SOURCE_DIR "/tests/write_pdb.pl' " +
                        std::string(row.palm_pdb_kind) + " '" + dir.path("db.pdb") + "' 2>/dev/null");
        }
        const std::string by_palm_pdb = records_by_palm_pdb(dir.path("db.pdb"));
        // Position 0 means the listing begins with the count. Checking this first keeps a failed
        // script from being compared as if it were a listing.
        ASSERT_EQ(0u, by_palm_pdb.find("count=")) << by_palm_pdb;
        EXPECT_EQ(by_palm_pdb, records_by_dump(dir.path("db.pdb")));
        // What Palm::PDB writes, and reads back, is sound.
        const DumpResult check = dump({"--check", dir.path("db.pdb")});
        // A sound database gives no findings at all, so the output must be empty besides the
        // status being 0.
        EXPECT_EQ("", check.out);
        EXPECT_EQ(0, check.status);
    }
}

}  // namespace

}  // namespace kestrel
