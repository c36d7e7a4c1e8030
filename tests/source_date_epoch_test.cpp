// SOURCE_DATE_EPOCH in the built kestrel: fixed dates, identical files, and refusals before any file is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// The value is passed on unchecked, so one helper serves the valid, empty and malformed cases.
RunOptions with_epoch(const std::string& value)
{
    RunOptions options;
    options.environment = {{"SOURCE_DATE_EPOCH", value}};
    return options;
}

// Takes the two adjacent four-byte dates at offsets 36 and 40 as one string. A file under 44 bytes
// gives an empty string, which equals no expected value here, so a truncated database fails the
// comparison instead of making substr throw.
std::string date_bytes(const std::string& database)
{
    return database.size() < 44 ? "" : database.substr(36, 8);
}

TEST(SourceDateEpoch, RunsSecondsApartGiveIdenticalFiles)
{
    // Both conversion modes are tried, binary and then text with -a, since each must be
    // reproducible.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"in", "out.pdb"}, std::vector<std::string>{"-a", "in", "out.pdb"}}) {
        SCOPED_TRACE(args.front());
        ScratchDir dir;
        write_file(dir.path("in"), "first line\r\nsecond line\n");
        const RunOptions fixed = with_epoch("1700000000");
        const RunResult first = run_kestrel(dir.root, args, fixed);
        ASSERT_EQ(0, first.status) << first.err;
        const std::string first_bytes = read_file(dir.path("out.pdb"));
        // The clock must move on between the runs for the test to mean anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const RunResult second = run_kestrel(dir.root, args, fixed);
        ASSERT_EQ(0, second.status) << second.err;
        // Comparing whole files catches a clock-dependent byte anywhere, not just in the date
        // fields.
        EXPECT_EQ(first_bytes, read_file(dir.path("out.pdb")));
        // 1700000000 + 2082844800 = 0xE179A180
        EXPECT_EQ(std::string("\xE1\x79\xA1\x80\xE1\x79\xA1\x80"), date_bytes(first_bytes));
    }
}

TEST(SourceDateEpoch, DateFields)
{
    struct Row {
        std::string expected_dates;
        std::string value;
    };
    // The field counts seconds from 1904, 2082844800 before 1970, and keeps the low 32 bits of the
    // sum. Thus 0 gives 0x7C25B080, 2212122496 gives 2^32 and so 0, and 6507089793 gives 2 * 2^32
    // + 1 and so 1. The explicit length of 8 matters where a literal holds zero bytes, as the
    // string would otherwise end at the first one.
    const Row rows[] = {
        {std::string("\x7C\x25\xB0\x80\x7C\x25\xB0\x80", 8), "0"},
        // The last second the field holds, 2040-02-06T06:28:15Z, and the first that wraps.
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), "2212122495"},
        {std::string(8, '\0'), "2212122496"},
        {std::string("\x00\x00\x00\x01\x00\x00\x00\x01", 8), "6507089793"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        ScratchDir dir;
        write_file(dir.path("in"), "x");
        const RunResult result = run_kestrel(dir.root, {"in", "out.pdb"}, with_epoch(row.value));
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        std::string database = read_file(dir.path("out.pdb"));
        EXPECT_EQ(row.expected_dates, date_bytes(database));
        // The dates were compared above; zeroing them lets every other byte be held against a
        // layout that does not depend on the epoch.
        std::fill(database.begin() + 36, database.begin() + 44, '\0');
        ExpectedDatabase expected;
        expected.records = {with_length("x")};
        EXPECT_EQ(layout_of(expected), database);
    }
}

TEST(SourceDateEpoch, EmptyMeansTheClock)
{
    ScratchDir dir;
    write_file(dir.path("in"), "x");
    // The exact second of the run is unknown, so the clock is read on both sides and the dates
    // must fall between the readings.
    const std::time_t before = std::time(nullptr);
    const RunResult result = run_kestrel(dir.root, {"-a", "in", "out.pdb"}, with_epoch(""));
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    std::string database = read_file(dir.path("out.pdb"));
    EXPECT_TRUE(dates_within(database, before, after));
}

TEST(SourceDateEpoch, MalformedValuesAreRefusedBeforeAnyFile)
{
    struct Row {
        std::string expected_err;
        std::string value;
        std::vector<std::string> args;
    };
    const auto refusal = [](const std::string& value) {
        return "SOURCE_DATE_EPOCH must be a decimal number of seconds since 1970, not \"" + value +
               "\".\n";
    };
    // This is 2^64, one more than an unsigned 64-bit integer can hold.
    const std::string beyond_64_bits = "18446744073709551616";
    // A lenient parser such as strtoull would take a sign, leading space or trailing characters,
    // reading 1e9 as 1, so these rows require the whole value to be plain digits.
    const Row rows[] = {
        {refusal("-1"), "-1", {"in", "out.pdb"}},
        {refusal("1e9"), "1e9", {"in", "out.pdb"}},
        {refusal(" 5"), " 5", {"in", "out.pdb"}},
        {refusal("5x"), "5x", {"-a", "in", "out.pdb"}},
        {refusal(beyond_64_bits), beyond_64_bits, {"in", "out.pdb"}},
        // Refused before the input is opened, so its own message never comes.
        {refusal("5x"), "5x", {"missing", "out.pdb"}},
        // An existing output is left as it was.
        {refusal("-1"), "-1", {"in", "old.pdb"}},
        {refusal("-1"), "-1", {"in", "in"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value + " " + row.args.front());
        ScratchDir dir;
        write_file(dir.path("in"), "payload");
        // Made for every row, so that one expected listing fits them all.
        write_file(dir.path("old.pdb"), "old");
        const RunResult result = run_kestrel(dir.root, row.args, with_epoch(row.value));
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(2, result.status);
        EXPECT_EQ("", result.out);
        // The listing shows that neither out.pdb nor a leftover temporary file appeared in the
        // directory.
        EXPECT_EQ((std::vector<std::string>{"in", "old.pdb"}), dir.entries());
        EXPECT_EQ("payload", read_file(dir.path("in")));
        EXPECT_EQ("old", read_file(dir.path("old.pdb")));
    }
}

}  // namespace

}  // namespace kestrel
