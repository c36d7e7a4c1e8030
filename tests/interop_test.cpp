// An independent reader, Palm::PDB, must see in kestrel's databases what kestrel was asked to write.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// Perl's error output is merged into the result, so a script that fails to run shows its message
// in the comparison instead of just an empty report.
std::string read_with_palm_pdb(const std::string& path)
{
    return run_command("perl '" KESTREL_SOURCE_DIR "/tests/read_pdb.pl' '" + path + "' 2>&1");
}

// Drops the ctime line after checking it against the clock window of the run.
std::string without_ctime(const std::string& report, std::time_t before, std::time_t after)
{
    std::istringstream lines(report);
    std::string line;
    std::string kept;
    while (std::getline(lines, line)) {
        if (line.rfind("ctime=", 0) == 0) {
            // The 6 is the length of "ctime=", so the number is read from just after the equals
            // sign.
            const long ctime = std::atol(line.c_str() + 6);
            EXPECT_LE(before, ctime);
            EXPECT_GE(after, ctime);
            continue;
        }
        kept += line + "\n";
    }
    return kept;
}

TEST(PalmPdbReader, SeesWhatWasWritten)
{
    if (!palm_pdb_unavailable().empty())
        GTEST_SKIP() << palm_pdb_unavailable();

    // The explicit length is needed because the first byte is zero, which would otherwise end the
    // string at once. Its 12 bytes are the 0000000c that precedes the data in the records expected
    // without -w.
    const std::string binary_data("\x00\x01\r\n\xff payload", 12);
    struct Row {
        const char* title;
        std::vector<std::string> args;
        std::string input;
        std::string expected;
    };
    // Type and creator are listed as hex of their four bytes, so ABC, one short, ends in 00. In
    // the text row each line becomes a record closed by a zero byte, whether it ended in CR LF, LF
    // or CR, and an empty line is the record 00. The last line is cut at its own zero byte: "fo"
    // is kept and "ur" is not.
    const Row rows[] = {
        {"defaults", {"in", "out.pdb"}, binary_data,
         "name=Database-Kstr\nbackup=0\nreadonly=0\ntype=4b737472\ncreator=4b737472\n"
         "dates_equal=1\nrecords=1\nrecord=0000000c" + hex(binary_data) + "\n"},
        {"every option", {"-b", "-r", "-t", "DATA", "-c", "ABC", "-n", std::string(31, 'n'), "in",
                          "out.pdb"},
         binary_data,
         "name=" + std::string(31, 'n') + "\nbackup=1\nreadonly=1\ntype=44415441\n"
         "creator=41424300\ndates_equal=1\nrecords=1\nrecord=0000000c" + hex(binary_data) + "\n"},
        {"raw", {"-w", "-r", "in", "out.pdb"}, binary_data,
         "name=Database-Kstr\nbackup=0\nreadonly=1\ntype=4b737472\ncreator=4b737472\n"
         "dates_equal=1\nrecords=1\nrecord=" + hex(binary_data) + "\n"},
        {"text", {"-a", "-t", "TEXT", "-n", "Notes", "in", "out.pdb"},
         std::string("one\r\ntwo\n\nthree\rfo\0ur", 22),
         "name=Notes\nbackup=0\nreadonly=0\ntype=54455854\ncreator=4b737472\n"
         "dates_equal=1\nrecords=5\nrecord=6f6e6500\nrecord=74776f00\nrecord=00\n"
         "record=746872656500\nrecord=666f00\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("in"), row.input);
        // The clock is read on both sides of the run. Both bounds are inclusive because a run
        // shorter than a second can have all three times equal.
        const std::time_t before = std::time(nullptr);
        const RunResult result = run_kestrel(dir.root, row.args);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_EQ(row.expected,
                  without_ctime(read_with_palm_pdb(dir.path("out.pdb")), before, after));
    }
}

}  // namespace

}  // namespace kestrel
