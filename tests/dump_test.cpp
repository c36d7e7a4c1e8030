// kestrel-dump: its show, JSON and check output, unpacking back to what kestrel was given, and hostile inputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dump/front_end.h"
#include "tests/reference_lines.h"
#include "tests/test_support.h"

namespace kestrel {

namespace {

// 1766400000 seconds since 1970: 2025-12-22T10:40:00Z.
const std::string epoch = "1766400000";
// The same moment as epoch, counted from 1904 as the dates in a database header are: 1766400000
// plus the 2082844800 seconds between 1904 and 1970 is 3849244800, which is 0xE56ED080. Both
// constants have to change together, along with the date text in show_header_of_fixture and the
// 3849244800 in the JSON expectations.
const std::uint32_t epoch_date = 0xE56ED080u;

using DumpResult = RunResult;

// Takes the arguments without a program name and gives back status, standard output and standard
// error of a run inside the test process. Tests that need a pipe, a real shell or a file cut short
// under the run start the built binary through run_kestrel_dump or run_shell instead.
DumpResult dump(const std::vector<std::string>& args)
{
    return run_dump_in_process(args);
}


/// count bytes of a fixed random sequence: bytes no one made as a database.
std::string random_bytes(std::size_t count)
{
    // The seed is part of the expectations: messages elsewhere quote numbers found in these bytes,
    // such as record 0's offset 1556053279 and a list of 46636 entries. The standard fixes what
    // mt19937 yields for a seed, so the numbers hold on every platform. Another seed means working
    // all of them out again.
    std::mt19937 random(20261222);
    std::string bytes(count, '\0');
    // One draw makes one byte, so a shorter request is a prefix of a longer one. The first 2000
    // bytes of the 1,000,000 are the same as random_bytes(2000), which is why both sizes lead to
    // the same entry count in the messages.
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

/// Runs kestrel on input with a fixed date and returns the database it wrote.
std::string kestrel_database(const ScratchDir& dir, std::vector<std::string> args, const std::string& input)
{
    // The names input and made.pdb are fixed, so a second call with the same directory overwrites
    // the first call's files. Callers that keep a database hold the returned bytes or write them
    // under another name.
    write_file(dir.path("input"), input);
    args.push_back("input");
    args.push_back("made.pdb");
    RunOptions fixed;
    // kestrel takes its date from SOURCE_DATE_EPOCH, so the creation and modification dates come
    // out as epoch_date. Without it the dates would be those of the run, and no exact expectation
    // of show or JSON output could hold.
    fixed.environment = {{"SOURCE_DATE_EPOCH", epoch}};
    const RunResult result = run_kestrel(dir.root, args, fixed);
    // A non-fatal check, because the fatal ASSERT macros return without a value and so compile
    // only in functions that return void. After a failure the function still goes on to read
    // made.pdb, and the caller's own expectations then fail as well.
    EXPECT_EQ(0, result.status) << result.err;
    return read_file(dir.path("made.pdb"));
}

// The lines of the text view between the attributes and the application info, shared by the
// databases here that carry epoch_date as creation and modification date. A hand-made header has
// to store that date at bytes 36 and 40 itself and leave version, backup date and modification
// number at zero to match.
const std::string show_header_of_fixture =
    "version             0\n"
    "creation date       2025-12-22T10:40:00Z (0xe56ed080)\n"
    "modification date   2025-12-22T10:40:00Z (0xe56ed080)\n"
    "backup date         never (0x00000000)\n"
    "modification number 0\n";

// Builds a database with kestrel itself and compares the whole text view. The offsets follow from
// the layout: a 78-byte header, five entries of 8 bytes and 2 bytes of padding put the first
// record at 120. Each record is its line and a zero byte, so "one" takes 4 bytes and the next
// record starts at 124; the last one ends at 175, the file's size.
TEST(Dump, ShowsADatabaseWithEveryOptionSet)
{
    ScratchDir dir;
    // The input mixes the line ends CR LF, LF, CR and LF CR, and each pair counts as one end, so
    // five records come out. The three-byte type and creator are filled up with a zero byte, shown
    // as \x00. The flags -r and -b give 0x0002 and 0x0008, together the 0x000a of the attributes
    // line.
    const std::string database = kestrel_database(
        dir, {"-a", "-b", "-r", "-t", "T\tX", "-c", "AB\"", "-n", "My \"Notes\" \\ 1"},
        "one\r\ntwo\n\x01\xff bytes\ra line longer than sixteen bytes\n\rlast");
    write_file(dir.path("all.pdb"), database);
    const DumpResult result = dump({dir.path("all.pdb")});
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("size                175 bytes\n"
              "name                \"My \\\"Notes\\\" \\\\ 1\"\n"
              "attributes          0x000a read-only backup\n" +
                  show_header_of_fixture +
                  "app info            none\n"
                  "sort info           none\n"
                  "type                \"T\\x09X\\x00\"\n"
                  "creator             \"AB\\\"\\x00\"\n"
                  "unique ID seed      0\n"
                  "next record list    0\n"
                  "records             5\n"
                  "\n"
                  "index     offset     length attr      uid data\n"
                  "    0        120          4 0x00 0x000000 one.              category 0\n"
                  "    1        124          4 0x00 0x000001 two.              category 0\n"
                  "    2        128          9 0x00 0x000002 .. bytes.         category 0\n"
                  "    3        137         33 0x00 0x000003 a line longer th  category 0\n"
                  "    4        170          5 0x00 0x000004 last.             category 0\n",
              result.out);
}

// Showing a damaged database is no failure: the view names what cannot be located, in place of its
// data, and the status stays 0. Compare --check, which turns the same kinds of damage into problem
// lines and status 1.
TEST(Dump, ShowsWhatItCanOfDamagedDatabases)
{
    // The three records lie at 104, 108 and 112 of 118 bytes. A record's length is the distance to
    // the next offset, so moving record 2 to 5000 costs record 1 its length as well: it would run
    // from 108 to 5000. That is why two rows of the expected table say past the end after one
    // change.
    std::string unlocatable = dated_layout_of(text_database({"one", "two", "three"}));
    // Thirty-one bytes is the longest name that still leaves a zero byte in the 32-byte field, so
    // this name is shown without the remark that an unterminated one gets.
    unlocatable.replace(0, 31, std::string(31, 'N'));
    store_be32(unlocatable, 78 + 16, 5000);
    store_be32(unlocatable, 52, 9999);
    // A resource database laid out by hand. Byte 33 is the low byte of the attributes, where 0x01
    // marks resources, and byte 77 the low byte of the record count. With that bit set the list
    // has entries of 10 bytes rather than 8: a type of four bytes, a two-byte ID and a four-byte
    // offset.
    std::string resources(78, '\0');
    resources.replace(0, 4, "Apps");
    resources[33] = 0x01;
    resources[77] = 2;
    store_be32(resources, 36, epoch_date);
    store_be32(resources, 40, epoch_date);
    store_be32(resources, 52, 98);
    // Two entries end the list at 78 + 20 = 98, and no padding follows. "AI" lies at 98, where the
    // application info offset points, "xy" at 100 (0x64) and "Hello" at 102 (0x66). The
    // application info's 2 bytes are counted up to the first resource, and the last resource runs
    // to the end of the file at 107.
    resources += std::string("code\x00\x01\x00\x00\x00\x64", 10) +
                 std::string("tAIN\x03\xe8\x00\x00\x00\x66", 10) + "AI" + "xy" + "Hello";
    struct Row {
        const char* title;
        std::string expected_out;
        std::string database;
    };
    // What the text view says after the application info for a database whose type and creator are
    // left at Kstr. The resource row can't use it, since its type and creator are four zero bytes.
    const std::string plain_rest = "sort info           none\n"
                                   "type                \"Kstr\"\n"
                                   "creator             \"Kstr\"\n"
                                   "unique ID seed      0\n"
                                   "next record list    0\n";
    const Row rows[] = {
        {"a name of 31 bytes, records and the application info past the end",
         "size                118 bytes\n"
         "name                \"" + std::string(31, 'N') + "\"\n"
         "attributes          0x0000\n" + show_header_of_fixture +
             "app info            offset 9999, past the end of the file\n" + plain_rest +
             "records             3\n"
             "\n"
             "index     offset     length attr      uid data\n"
             "    0        104          4 0x00 0x000000 one.              category 0\n"
             "    1        108          - 0x00 0x000001 (past the end of the file)  category 0\n"
             "    2       5000          - 0x00 0x000002 (past the end of the file)  category 0\n",
         unlocatable},
        {"a resource database with application info",
         "size                107 bytes\n"
         "name                \"Apps\"\n"
         "attributes          0x0001 resource\n" + show_header_of_fixture +
             "app info            offset 98, 2 bytes\n"
             "sort info           none\n"
             "type                \"\\x00\\x00\\x00\\x00\"\n"
             "creator             \"\\x00\\x00\\x00\\x00\"\n"
             "unique ID seed      0\n"
             "next record list    0\n"
             "records             2 resources\n"
             "\n"
             "index     offset     length type      id data\n"
             "    0        100          2 \"code\"     1 xy\n"
             "    1        102          5 \"tAIN\"  1000 Hello\n",
         resources},
        {"no records",
         "size                80 bytes\n"
         "name                \"Database-Kstr\"\n"
         "attributes          0x0000\n" + show_header_of_fixture + "app info            none\n" +
             plain_rest + "records             0\n",
         dated_layout_of(text_database({}))},
    };
    // Each row gets a directory of its own, so the file is always db.pdb. The view of a single
    // file doesn't print its name, which is why the expected text holds no path.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("db.pdb"), row.database);
        const DumpResult result = dump({dir.path("db.pdb")});
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ(row.expected_out, result.out);
    }
}

std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// The shell's exit status is 0 only if python3 was found and could import the module, so a missing
// interpreter and a broken one both read as not available. The tests that depend on it skip
// themselves or leave out that part.
bool python_json_available()
{
    return std::system("python3 -c 'import json' >/dev/null 2>&1") == 0;
}

// Strings come back as code points of the same numbers as the bytes, so
// Latin-1 turns them back into the bytes.
const char json_summary_script[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
b = lambda s: s.encode('latin-1').hex()
print('name', b(d['name']), d['name_terminated'])
print('attributes', d['attributes'], ','.join(d['attribute_names']))
print('dates', d['creation_date'], d['creation_date_utc'], d['modification_date_utc'], d['backup_date_utc'])
print('blocks', d['app_info'], d['sort_info'])
print('ids', b(d['type']), b(d['creator']), d['resource_database'], d['record_count'], d['records_present'])
for r in d['records']:
    print('record', r['index'], r['offset'], r['length'], r.get('fault'), r.get('attributes'),
          r.get('unique_id'), b(r['type']) if 'type' in r else None, r.get('id'), b(r['text']), r['hex'])
)";

// Feeds the JSON to Python's parser and compares a digest of the fields, so a misplaced comma or a
// wrong escape fails here even where a search for a substring would pass. The digest gives strings
// as hex, which keeps quotes, backslashes and high bytes out of the comparison.
TEST(Dump, JsonReadByARealParser)
{
    if (!python_json_available())
        GTEST_SKIP() << "python3 is not installed (Debian: python3)";
    ScratchDir dir;
    write_file(dir.path("summary.py"), json_summary_script);
    // Two records put the end of the list at 78 + 16 = 94 and the first record at 96. Moving
    // record 1 to 4000 leaves record 0 without a usable end too, so both have a fault and no
    // length. A sort info offset of 90 points into the list itself, a fault with another wording.
    std::string damaged = dated_layout_of(text_database({"a\"b\\c", "two"}));
    damaged.replace(0, 31, std::string(30, 'N') + "\xe9");
    store_be32(damaged, 78 + 8, 4000);
    store_be32(damaged, 56, 90);
    // One resource with a header of zeros otherwise, so the name is empty and the dates are null.
    // Its entry ends at 88, which is the 0x58 stored as its offset. The type holds a DEL, a quote
    // and a backslash, bytes that test the escaping of a type as the names do for names.
    std::string resources(78, '\0');
    resources[33] = 0x01;
    resources[77] = 1;
    resources += std::string("c\x7f\"\\\x00\x05\x00\x00\x00\x58", 10) + "\x01\x02";
    struct Row {
        const char* title;
        std::string expected;
        std::string database;
    };
    // In the first row the input's second line holds a zero byte before "last". kestrel -a cuts
    // the line there, so the record ends e900 and "last" appears nowhere. The record's text field
    // has dots for the bytes that are not printable ASCII, while hex keeps them.
    const Row rows[] = {
        {"made by kestrel",
         "name 4d7920224e6f746573225c True\n"
         "attributes 10 read-only,backup\n"
         "dates 3849244800 2025-12-22T10:40:00Z 2025-12-22T10:40:00Z None\n"
         "blocks None None\n"
         "ids 54095822 41420000 False 2 2\n"
         "record 0 96 4 None 0 0 None None 6f6e652e 6f6e6500\n"
         "record 1 100 6 None 0 1 None None 2e2e5c222e2e 01ff5c22e900\n",
         kestrel_database(dir, {"-b", "-r", "-a", "-t", "T\tX\"", "-c", "AB", "-n", "My \"Notes\"\\"},
                          std::string("one\n\x01\xff\\\"\xe9\0last", 14))},
        {"damaged",
         "name " + repeated("4e", 30) + "e9 True\n"
             "attributes 0 \n"
             "dates 3849244800 2025-12-22T10:40:00Z 2025-12-22T10:40:00Z None\n"
             "blocks None {'offset': 90, 'length': None, 'fault': 'inside the header or record list'}\n"
             "ids 4b737472 4b737472 False 2 2\n"
             "record 0 96 None past the end of the file 0 0 None None  \n"
             "record 1 4000 None past the end of the file 0 1 None None  \n",
         damaged},
        {"resources",
         "name  True\n"
         "attributes 1 resource\n"
         "dates 0 None None None\n"
         "blocks None None\n"
         "ids 00000000 00000000 True 1 1\n"
         "record 0 88 2 None None None 637f225c 5 2e2e 0102\n",
         resources},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        write_file(dir.path("db.pdb"), row.database);
        const DumpResult result = dump({"--json", dir.path("db.pdb")});
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        // The parser reads the output from a file. Its error stream is joined to its output, so a
        // document that does not parse shows up as Python's own message in the failed comparison.
        write_file(dir.path("db.json"), result.out);
        EXPECT_EQ(row.expected, run_command("python3 '" + dir.path("summary.py") + "' '" +
                                            dir.path("db.json") + "' 2>&1"));
    }
}

// One database for each kind of problem, and beside them sound ones at the edge of a rule: a
// record of exactly 65536 bytes, the last date the field holds, unique IDs of zero, a record of no
// bytes. These keep a rule from growing stricter unnoticed.
TEST(Dump, CheckReportsEachProblem)
{
    const ExpectedDatabase three = text_database({"one", "two", "three"});
    // The base for most rows: 118 bytes, the record list ending at 102 and the records at 104, 108
    // and 112. The numbers in the expected messages come from this layout, so a change to the
    // three texts changes most of them.
    const std::string clean = dated_layout_of(three);
    // Copies the sound database and overwrites four bytes, big-endian, in the copy. The positions
    // in use are 36, 40 and 44 for the dates, 52 and 56 for application and sort info, 72 for the
    // next record list, and 78 + 8n for the offset of record n, with its attribute and unique ID
    // four bytes later.
    const auto patched = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = clean;
        store_be32(bytes, at, value);
        return bytes;
    };
    std::string unterminated = clean;
    unterminated.replace(0, 32, std::string(32, 'N'));
    ExpectedDatabase big;
    // The limit itself is allowed: of the two records, 65537 bytes gets a line and 65536 bytes
    // gets none.
    big.records = {std::string(65537, 'b'), std::string(65536, 'c')};
    // Three faults in one file, set here in another order than they are expected in. The report
    // follows the position of the fields: date at 40, application info at 52, then the records.
    // Record 1, whose length is measured up to the bad offset 7000, gets no line of its own.
    std::string several = patched(52, 1);
    store_be32(several, 78 + 16, 7000);
    store_be32(several, 40, 0x00100000u);
    struct Row {
        const char* title;
        std::vector<std::string> expected_lines;
        std::string database;
    };
    const Row rows[] = {
        {"clean", {}, clean},
        {"clean, no records", {}, dated_layout_of(text_database({}))},
        {"clean, a record of exactly 65536 bytes", {}, dated_layout_of(text_database({std::string(65535, 'x')}))},
        {"name without its zero byte", {"name has no zero byte in its 32 bytes"}, unterminated},
        {"one byte short of a header", {"not a database: 77 bytes, fewer than the 78 of a header"},
         clean.substr(0, 77)},
        {"an empty file", {"not a database: 0 bytes, fewer than the 78 of a header"}, ""},
        {"shorter than its record list",
         {"not a database: file of 100 bytes is shorter than its record list of 3 entries, which ends at 102"},
         clean.substr(0, 100)},
        {"an offset past the end",
         {"record 2 offset 119 is past the end of the file (118 bytes)"}, patched(78 + 16, 119)},
        {"offsets out of order",
         {"not a database: record 2 offset 106 is before the offset of record 1 (108)"},
         patched(78 + 16, 106)},
        {"an offset inside the record list",
         {"record 0 offset 100 lies inside the header and record list, which end at 102"},
         patched(78, 100)},
        {"a record over 64 KB", {"record 0 is 65537 bytes, more than the 65536 that HotSync installs"},
         dated_layout_of(big)},
        {"application info past the end",
         {"application info offset 200 lies outside 102 to 104, from the end of the record list to the first record"},
         patched(52, 200)},
        {"sort info before the application info",
         {"sort info offset 102 lies outside 104 to 104, from the application info or the end of the record list to the first record"},
         [&] {
             // The application info at 104 is accepted although it is also the first record's
             // offset: a block may be empty. It then becomes the lower bound for the sort info, so
             // 102, which would do with no application info, now lies outside 104 to 104.
             std::string bytes = patched(52, 104);
             store_be32(bytes, 56, 102);
             return bytes;
         }()},
        {"the last date the field holds", {}, [&] {
             // The two ends of the range that has the top bit set, 0xFFFFFFFF as creation date and
             // 0x80000000 as backup date. Both read as dates counted from 1904 and get no line.
             std::string bytes = patched(36, 0xFFFFFFFFu);
             store_be32(bytes, 44, 0x80000000u);
             return bytes;
         }()},
        {"a unique ID two records share",
         {"2 records share a unique ID with another record, the first record 2 with record 1 (0x000001): HotSync "
          "matches records by their unique ID"},
         patched(78 + 20, 1)},
        {"records with no unique ID yet, as desktop writers leave them", {}, [&] {
             // Record 0 has unique ID 0 from the start, so now all three are the same. Zero means
             // that no ID has been given, so the records don't count as sharing one, unlike the
             // row above, where two of them hold 1.
             std::string bytes = patched(78 + 12, 0);
             store_be32(bytes, 78 + 20, 0);
             return bytes;
         }()},
        {"a record of no bytes, as kestrel -w makes of an empty file", {}, [] {
             // The empty record gives records 1 and 2 the same offset. Offsets may repeat; what
             // --check reports is one smaller than its predecessor.
             ExpectedDatabase db;
             db.records = {"a", "", "c"};
             return dated_layout_of(db);
         }()},
        {"a continued record list", {"next record list is 4096, not 0: readers ignore a list continued elsewhere"},
         patched(72, 4096)},
        {"several at once, in file order",
         {"modification date 0x00100000 has its top bit clear: a device shows it as 1904-01-13T03:16:16Z, counted from 1904, and desktop readers as 1970-01-13T03:16:16Z, counted from 1970",
          "application info offset 1 lies outside 102 to 104, from the end of the record list to the first record",
          "record 2 offset 7000 is past the end of the file (118 bytes)"},
         several},
    };
    // Each expected line is given without its file name, and the path and a colon are put in front
    // here. An empty list of lines stands for a sound file: no output at all and status 0, against
    // status 1 with at least one line.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        const std::string path = dir.path("broken.pdb");
        write_file(path, row.database);
        std::string expected;
        for (const std::string& line : row.expected_lines)
            expected += path + ": " + line + "\n";
        const DumpResult result = dump({"--check", path});
        EXPECT_EQ(expected, result.out);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(row.expected_lines.empty() ? 0 : 1, result.status);
    }
}

// What can't be read as a database goes to standard error with status 2 and leaves standard output
// empty, also under --json with a single file. The same short or cut bytes under --check are a
// finding, on standard output with status 1; only a file that can't be opened or read is an error
// there.
TEST(Dump, UnreadableFilesAndNonDatabases)
{
    ScratchDir dir;
    write_file(dir.path("short.pdb"), std::string(77, '\0'));
    write_file(dir.path("empty.pdb"), "");
    write_file(dir.path("noise.pdb"), random_bytes(1000000));
    // Two records need a list that ends at 78 + 16 = 94. Cutting at 90 leaves the header whole and
    // the second entry incomplete.
    write_file(dir.path("cut.pdb"), dated_layout_of(text_database({"one", "two"})).substr(0, 90));
    // Builds the message as it looks on standard error: program name in front and a full stop at
    // the end. The line --check prints for the same fault has neither.
    const auto not_a_database = [&](const char* name, const std::string& why) {
        return "kestrel-dump: " + dir.path(name) + ": not a database: " + why + ".\n";
    };
    // The count in these bytes is 46636, so the list would end at 78 + 46636 * 8 = 373166. That
    // fits into 1,000,000 bytes, so reading gets as far as the offsets and finds the first two out
    // of order. With 2000 bytes of the same sequence the length of the list is the fault reported.
    const std::string noise_why = "record 1 offset 483681912 is before the offset of record 0 (1556053279)";
    const std::string cut_why = "file of 90 bytes is shorter than its record list of 2 entries, which ends at 94";
    struct Row {
        std::string expected_err;
        std::vector<std::string> args;
    };
    // Showing and unpacking write nothing of bytes that are no database; --check
    // gives them a line of its own, in CheckReportsEachProblem.
    const Row rows[] = {
        {not_a_database("short.pdb", "77 bytes, fewer than the 78 of a header"), {dir.path("short.pdb")}},
        {not_a_database("short.pdb", "77 bytes, fewer than the 78 of a header"),
         {"--binary", dir.path("short.pdb")}},
        {not_a_database("empty.pdb", "0 bytes, fewer than the 78 of a header"), {dir.path("empty.pdb")}},
        {not_a_database("empty.pdb", "0 bytes, fewer than the 78 of a header"),
         {"--json", dir.path("empty.pdb")}},
        {not_a_database("noise.pdb", noise_why), {dir.path("noise.pdb")}},
        {not_a_database("noise.pdb", noise_why), {"--json", dir.path("noise.pdb")}},
        {not_a_database("noise.pdb", noise_why), {"--raw", dir.path("noise.pdb")}},
        {not_a_database("cut.pdb", cut_why), {dir.path("cut.pdb")}},
        {not_a_database("cut.pdb", cut_why), {"--text", dir.path("cut.pdb")}},
        {not_a_database("cut.pdb", cut_why), {"--extract=0", dir.path("cut.pdb")}},
        {"kestrel-dump: cannot open " + dir.path("missing.pdb") + ": No such file or directory.\n",
         {"--check", dir.path("missing.pdb")}},
        {"kestrel-dump: cannot read " + dir.root + ": Is a directory.\n", {"--binary", dir.root}},
        {"kestrel-dump: cannot read " + dir.root + ": Is a directory.\n", {"--check", dir.root}},
        {"kestrel-dump: cannot open %s%n: No such file or directory.\n", {"%s%n"}},
    };
    // The row with %s%n as its file name holds the message to printing a name as data: used as a
    // format, it would not come out unchanged. Status 2 is common to all rows.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front() + " " + row.args.back());
        const DumpResult result = dump(row.args);
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ("", result.out);
        EXPECT_EQ(2, result.status);
    }
}

// Refusals of a file that is a database but not what the chosen mode unpacks. All come with status
// 1 and without a byte of output, so a mode has to examine the records before it writes the first
// one. The messages name another mode where one would do.
TEST(Dump, UnpackingRefusesWhatIsNotThere)
{
    const std::string two_records = dated_layout_of(text_database({"one", "two"}));
    ExpectedDatabase wrong_length;
    // The four bytes in front say 5, but "abc" is 3 bytes. The literal is split in two because
    // \x05 followed by a would be read as one longer hex escape.
    wrong_length.records = {std::string("\0\0\0\x05" "abc", 7)};
    ExpectedDatabase too_short;
    too_short.records = {"ab"};
    std::string cut = two_records;
    // Record 1 now starts at 500, past the end, and record 0 would run up to there. So --extract=1
    // complains of record 1, while --text, which goes through them in order, stops at record 0.
    store_be32(cut, 78 + 8, 500);
    struct Row {
        const char* title;
        std::string expected_err;
        std::vector<std::string> options;
        std::string database;
    };
    const Row rows[] = {
        {"no such record", "kestrel-dump: the database holds 2 records; there is no record 2.\n",
         {"--extract", "2"}, two_records},
        {"no such record, far off",
         "kestrel-dump: the database holds 2 records; there is no record 18446744073709551615.\n",
         {"-x", "18446744073709551615"}, two_records},
        {"an unreadable record", "kestrel-dump: record 1 cannot be read: past the end of the file.\n",
         {"--extract=1"}, cut},
        {"binary of two records",
         "kestrel-dump: the database holds 2 records, not the one record of a binary database.\n",
         {"--binary"}, two_records},
        {"raw of none",
         "kestrel-dump: the database holds 0 records, not the one record of a raw database.\n",
         {"--raw"}, dated_layout_of(text_database({}))},
        {"raw of many records, as a device's backup has",
         "kestrel-dump: the database holds 3000 records, not the one record of a raw database.\n",
         {"-w"}, [] {
             // The count in the message is written plainly, 3000, whatever the number of records.
             ExpectedDatabase db;
             db.records.assign(3000, std::string("r\0", 2));
             return dated_layout_of(db);
         }()},
        {"text of records with bytes after their first zero, as an address book's, nothing written first",
         "kestrel-dump: record 1 is not text: it holds 5 bytes after its first zero byte, which --text would "
         "cut; --extract=N writes its records whole, one at a time.\n",
         {"--text"}, [] {
             ExpectedDatabase db;
             // Record 1 is 11 bytes with its first zero at byte 5, so 5 bytes follow: "Anna" and
             // its zero. Record 0 is proper text and still must not be written before the refusal.
             db.records = {std::string("line\0", 5), std::string("Smith\0Anna\0", 11), std::string("x\0", 2)};
             return dated_layout_of(db);
         }()},
        {"text of one record with bytes after its first zero",
         "kestrel-dump: record 0 is not text: it holds 3 bytes after its first zero byte, which --text would "
         "cut; --raw writes its one record.\n",
         {"--text"}, dated_layout_of(raw_database(std::string("a\0b\0\0", 5)))},
        {"a length that does not match",
         "kestrel-dump: the length in front says 5 bytes, but 3 follow it; --raw writes the record whole.\n",
         {"--binary"}, dated_layout_of(wrong_length)},
        {"no room for a length",
         "kestrel-dump: the record is 2 bytes, too short for the length in front; --raw writes it whole.\n",
         {"-b"}, dated_layout_of(too_short)},
        {"text with a record that cannot be read, nothing written first",
         "kestrel-dump: record 0 cannot be read: past the end of the file.\n", {"--text"}, cut},
        {"text of a binary database, which names the mode that fits",
         "kestrel-dump: record 0 does not end in a zero byte, as the lines of a text database do; it is a "
         "binary database, which --binary unpacks.\n",
         {"--text"}, dated_layout_of(binary_database("abc"))},
        {"text of a raw database",
         "kestrel-dump: record 0 does not end in a zero byte, as the lines of a text database do; --raw "
         "writes its one record.\n",
         {"--text"}, dated_layout_of(raw_database("abc"))},
        {"text of an empty record",
         "kestrel-dump: record 1 does not end in a zero byte, as the lines of a text database do; "
         "--extract=N writes its records whole, one at a time.\n",
         {"--text"}, [] {
             ExpectedDatabase db;
             // A record of no bytes has no last byte that could be zero, so it isn't a line of
             // text. An empty line is stored as one zero byte instead.
             db.records = {std::string("a\0", 2), "", std::string("c\0", 2)};
             return dated_layout_of(db);
         }()},
    };
    // The options go before the file name, so a separate argument such as the 2 after --extract
    // stands right behind its option and is not taken for a file.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        write_file(dir.path("db.pdb"), row.database);
        std::vector<std::string> args = row.options;
        args.push_back(dir.path("db.pdb"));
        const DumpResult result = dump(args);
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ("", result.out);
        EXPECT_EQ(1, result.status);
    }
}

// A record comes out byte for byte, its final zero included, and a zero in the middle doesn't end
// it: the third text gives the four bytes t, 0, o, 0. --text would refuse that record.
TEST(Dump, ExtractsRecordsByIndex)
{
    ScratchDir dir;
    write_file(dir.path("db.pdb"), dated_layout_of(text_database({"one", "", std::string("t\0o", 3)})));
    struct Row {
        std::string expected_out;
        std::string index;
    };
    // The index is read as a decimal number, so 000 is record 0. The lengths given to std::string
    // are needed because the expected bytes contain zeros, at which a plain literal would stop.
    const Row rows[] = {{std::string("one\0", 4), "0"}, {std::string("\0", 1), "1"},
                        {std::string("t\0o\0", 4), "2"}, {std::string("one\0", 4), "000"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        const DumpResult result = dump({"--extract", row.index, dir.path("db.pdb")});
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ(row.expected_out, result.out);
    }
}

// Pairs a command line with its exact message and status. Mistakes in the options give status 2, a
// message on standard error and nothing on standard output, and are found before a file matters:
// a.pdb and b.pdb don't exist here, and no row complains of that.
TEST(Dump, CommandLine)
{
    ScratchDir dir;
    write_file(dir.path("db.pdb"), dated_layout_of(text_database({"one"})));
    const std::string db = dir.path("db.pdb");
    const std::string try_help = "Try 'kestrel-dump --help' for more information.\n";
    // Shared by the rows that combine modes. --check may stand with one of --binary, --raw and
    // --text, in either order, and then means checking as that mode; the same mode given twice
    // counts once. Any other pair, and --check with two of them, is refused.
    const std::string two_modes = "kestrel-dump: give one of --json, --check, --extract, --binary, --raw, "
                                  "--text and --export, or --check with one of --binary, --raw and --text.\n" +
                                  try_help;
    struct Row {
        const char* title;
        int expected_status;
        std::string expected_err;
        std::vector<std::string> args;
    };
    // Index parsing at its edges: 18446744073709551616 is 2 to the 64th and refused here, while
    // one less is accepted as a number in UnpackingRefusesWhatIsNotThere and fails there because
    // the record doesn't exist. "-x -1" takes -1 as the option's argument, not as another option.
    const Row rows[] = {
        {"no file", 2, "kestrel-dump: no database file given.\n" + try_help, {}},
        {"two files to unpack", 2,
         "kestrel-dump: --binary writes one database at a time; b.pdb is one too many.\n" + try_help,
         {"--binary", "a.pdb", "b.pdb"}},
        {"two files to extract from, the second named as shown", 2,
         "kestrel-dump: --extract writes one database at a time; b\\033[2J.pdb is one too many.\n" + try_help,
         {"-x0", "a.pdb", "b\033[2J.pdb"}},
        {"unknown letter", 2, "kestrel-dump: unknown option -q.\n" + try_help, {"-q", db}},
        {"unknown letter in a cluster after a long option", 2,
         "kestrel-dump: unknown option -q.\n" + try_help, {"--json", "-jq", db}},
        {"unknown long option", 2, "kestrel-dump: unknown option --dump.\n" + try_help, {"--dump", db}},
        {"argument to an option without one", 2, "kestrel-dump: --json takes no argument.\n" + try_help,
         {"--json=yes", db}},
        {"missing record number", 2, "kestrel-dump: --extract needs a record number.\n" + try_help,
         {db, "--extract"}},
        {"record number with a sign", 2,
         "kestrel-dump: --extract takes a record number, not \"-1\".\n" + try_help, {"-x", "-1", db}},
        {"empty record number", 2, "kestrel-dump: --extract takes a record number, not \"\".\n" + try_help,
         {"--extract=", db}},
        {"record number past 64 bits", 2,
         "kestrel-dump: --extract takes a record number, not \"18446744073709551616\".\n" + try_help,
         {"-x18446744073709551616", db}},
        {"two modes", 2, two_modes, {"--json", "--check", db}},
        {"two modes to check as", 2, two_modes, {"--check", "--text", "--raw", db}},
        {"checking as --extract", 2, two_modes, {"--check", "-x0", db}},
        {"checking as --text, the options either way round", 0, "", {"--text", db, "--check"}},
        {"the same mode twice", 0, "", {"-c", "--check", db}},
        {"options after the file", 0, "", {db, "--check"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const DumpResult result = dump(row.args);
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(row.expected_status, result.status);
        // Output is compared for the failing rows alone; those that succeed run --check on a sound
        // database and are judged by status and error text.
        if (row.expected_status != 0) {
            EXPECT_EQ("", result.out);
        }
    }

    const DumpResult help = dump({"--help"});
    // Help goes to standard output with status 0. A find that gives 0 means the text begins with
    // the usage line, so nothing may be printed ahead of it.
    EXPECT_EQ(0, help.status);
    EXPECT_EQ("", help.err);
    EXPECT_EQ(0u, help.out.find("Usage: kestrel-dump [option] file.pdb...\n"));
    for (const char* option : {"--json", "--check", "--extract=N", "--binary", "--raw", "--text", "--version"})
        EXPECT_NE(std::string::npos, help.out.find(option)) << option;
    // -h takes effect even with another mode and a file that does not exist beside it: the output
    // is the same as for --help alone.
    EXPECT_EQ(help.out, dump({"-h", "--check", "file"}).out);
    const DumpResult version = dump({"-V"});
    EXPECT_EQ(0, version.status);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("kestrel-dump [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

// Runs each way of writing against an output that takes nothing. A failed write has to end in
// status 2 with the system's reason, and has to be reported once for each file, as the two rows
// with two files show.
TEST(Dump, WriteErrorsOnStandardOutputAreFailures)
{
    ScratchDir dir;
    ExpectedDatabase binary;
    // The record is 300004 bytes, its length in front. That serves --binary, makes --raw give its
    // warning before the write error, and puts the record over the 65536 bytes that --check
    // allows.
    binary.records = {with_length(std::string(300000, 'x'))};
    write_file(dir.path("binary.pdb"), dated_layout_of(binary));
    write_file(dir.path("text.pdb"), dated_layout_of(text_database({std::string(300000, 'y'), "two"})));
    write_file(dir.path("read-only"), "");
    const std::string write_error = "kestrel-dump: cannot write to standard output: Bad file descriptor.\n";
    struct Row {
        std::string expected_err;
        std::vector<std::string> args;
    };
    // --check has a line to write: the record is over 64 KB.
    const Row rows[] = {
        {write_error, {"binary.pdb"}},
        {write_error, {"--json", "binary.pdb"}},
        {write_error, {"--binary", "binary.pdb"}},
        {write_error, {"--extract=0", "binary.pdb"}},
        {write_error, {"--check", "binary.pdb"}},
        {"kestrel-dump: warning: the record starts with its own length; --binary would drop those 4 "
         "bytes.\n" + write_error,
         {"--raw", "binary.pdb"}},
        {write_error, {"--text", "text.pdb"}},
        {write_error + write_error, {"--json", "binary.pdb", "text.pdb"}},
        {write_error + write_error, {"binary.pdb", "text.pdb"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front());
        // The strings must all be in place before pointers to them are taken below, since a vector
        // that grows moves its elements and would leave earlier pointers dangling. dump() won't do
        // here, as the test has to pass in an output stream of its own.
        std::vector<std::string> texts = {"kestrel-dump"};
        for (const std::string& arg : row.args)
            texts.push_back(arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".pdb") == 0 ? dir.path(arg) : arg);
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(text.data());
        // argv ends in a null pointer as a real one does, but the count passed to run_dump is that
        // of the texts and leaves it out.
        argv.push_back(nullptr);
        // A stream open only for reading fails every write, as a full disk would.
        std::FILE* out = std::fopen(dir.path("read-only").c_str(), "r");
        std::FILE* err = open_capture();
        const int status = run_dump(static_cast<int>(texts.size()), argv.data(), out, err);
        // The streams belong to the test: it closes out itself, and close_capture both ends the
        // error stream and gives the text written to it.
        std::fclose(out);
        EXPECT_EQ(row.expected_err, close_capture(err));
        EXPECT_EQ(2, status);
    }
}

/// A database of lines as kestrel -a makes it, from any bytes: the records of
/// the test's own line splitter, each ending in a zero byte.
std::string text_database_of(const std::string& input);

/// One binary-mode record of length bytes, its length in front, and the file cut after cut bytes.
std::string cut_binary_database(std::size_t length, std::size_t cut)
{
    // The file is 88 bytes of header, list and padding, then a 4-byte length, then the content.
    // With length 1000000 and a cut at 10000, 10000 - 88 - 4 = 9908 bytes of content remain, the
    // number in the message. A cut beyond the end, such as 2000 for a length of 1000, leaves the
    // file whole.
    ExpectedDatabase binary;
    binary.records = {with_length(std::string(length, 'b'))};
    return dated_layout_of(binary).substr(0, cut);
}

/// count records, each of one byte, whose offsets after the first run past the end.
std::string records_past_the_end(std::uint16_t count)
{
    // Makes count - 1 problems: record 0 keeps its proper offset, and records 1 and up point to
    // 100001, 100002 and so on. The offsets rise, so the file still passes as a database and each
    // bad one gets its own line. With a count of 3 the file is 107 bytes: 104 up to the records,
    // then one each.
    ExpectedDatabase db;
    for (std::uint16_t i = 0; i < count; ++i)
        db.records.push_back("x");
    std::string bytes = dated_layout_of(db);
    for (std::uint16_t i = 1; i < count; ++i)
        store_be32(bytes, 78 + 8u * i, 100000u + i);
    return bytes;
}

// --check alone asks whether the database is sound, and with a mode also whether that mode would
// unpack it whole. The first two rows show the difference on one file: cut short, it is nothing to
// complain of by itself, but its length no longer matches for --binary.
TEST(DumpCheck, WhatEachModeWouldUnpack)
{
    ExpectedDatabase raw;
    raw.records = {"raw bytes"};
    // The length counts the byte-order mark and ten units of two bytes, and is needed because of
    // the zero bytes inside. Split as kestrel -a splits, the first record keeps ff fe H, or H
    // without the mark, and the lines after it start with a zero byte and so become empty records.
    // That is the pattern --check has to recognise.
    const std::string utf16_lines("\xff\xfeH\0i\0\r\0\n\0t\0h\0e\0r\0e\0\r\0\n\0", 22);
    struct Row {
        const char* title;
        std::vector<std::string> expected_lines;
        std::string mode;
        std::string database;
    };
    // The recipe inside an expected line depends on the database: its name, type and creator come
    // back as -n, -t and -c. {dir} stands for the scratch directory, which is known only once a
    // row runs.
    const Row rows[] = {
        {"a binary database cut short, checked alone: nothing a device refuses", {}, "",
         cut_binary_database(1000000, 10000)},
        {"the same as --binary would unpack it",
         {"not what --binary unpacks: the length in front says 1000000 bytes, but 9908 follow it; --raw "
          "writes the record whole."},
         "--binary", cut_binary_database(1000000, 10000)},
        {"a whole binary database as --binary", {}, "--binary", cut_binary_database(1000, 2000)},
        {"two records as --raw",
         {"not what --raw unpacks: the database holds 2 records, not the one record of a raw database."},
         "--raw", dated_layout_of(text_database({"one", "two"}))},
        {"one record as --raw", {}, "--raw", dated_layout_of(raw)},
        {"a binary database as --text",
         {"record 0 is not text: --text keeps 0 of its 14 bytes; it is a binary database, which --binary unpacks"},
         "--text", cut_binary_database(10, 200)},
        {"a raw database as --text",
         {"record 0 is not text: --text keeps 9 of its 9 bytes; --raw writes its one record"},
         "--text", dated_layout_of(raw)},
        {"records of no kind as --text",
         {"record 1 is not text: --text keeps 1 of its 1 bytes; --extract=N writes its records whole, one at a time"},
         "--text", [] {
             ExpectedDatabase db;
             // The second record has no zero at its end, so --text would keep its one byte and
             // still it is not text. The count of kept bytes alone therefore does not tell text
             // from other records.
             db.records = {std::string("a\0", 2), "b"};
             return dated_layout_of(db);
         }()},
        {"UTF-16 with its byte-order mark",
         {"the text is UTF-16, which kestrel -a cuts at the first zero byte of a line and a device cannot "
          "show; make it again from the text, converted: LC_ALL=C.UTF-8 iconv -f UTF-16 -t CP1252//TRANSLIT "
          "{dir}/db.txt | kestrel -a -n Database-Kstr -t Kstr -c Kstr /dev/stdin {dir}/db.pdb"},
         "--text", text_database_of(utf16_lines)},
        {"UTF-16 without one",
         {"the text is UTF-16, which kestrel -a cuts at the first zero byte of a line and a device cannot "
          "show; make it again from the text, converted: LC_ALL=C.UTF-8 iconv -f UTF-16 -t CP1252//TRANSLIT "
          "{dir}/db.txt | kestrel -a -n Database-Kstr -t Kstr -c Kstr /dev/stdin {dir}/db.pdb"},
         "--text", text_database_of(utf16_lines.substr(2))},
        {"UTF-8 beyond ASCII, named by its first record",
         {"record 1 is UTF-8, which a device shows as CP1252; convert the database: kestrel-dump --text "
          "{dir}/db.pdb | LC_ALL=C.UTF-8 iconv -f UTF-8 -t CP1252//TRANSLIT | kestrel -a -n Database-Kstr -t "
          "Kstr -c Kstr /dev/stdin {dir}/db.pdb"},
         "--text", text_database_of("plain\ncaf\xc3\xa9\n\xe2\x82\xac 5\n")},
        {"records with bytes after the first zero: one line with their count, and no guess at UTF-8 in them",
         {"record 0 is not text: --text keeps 2 of its 7 bytes, and 2 more records are not text; --extract=N "
          "writes its records whole, one at a time"},
         "--text", [] {
             ExpectedDatabase db;
             // Three of the four records are not text: 0, 2 and 3. Record 0 has its first zero at
             // byte 2, so 2 of 7 bytes would be kept, and the others are summed up as 2 more.
             // Record 1 is valid UTF-8, yet no line about UTF-8 follows.
             db.records = {std::string("\x0e\x10\0\xca\x83\x01\0", 7), std::string("caf\xc3\xa9\0", 6),
                           std::string("\0\0\xca\x83", 4), std::string("Call\0Anna\0", 10)};
             return dated_layout_of(db);
         }()},
        {"two such records", {"record 1 is not text: --text keeps 0 of its 0 bytes, and 1 more record is not text; "
                              "--extract=N writes its records whole, one at a time"},
         "--text", [] {
             ExpectedDatabase db;
             // The empty record is the first that is not text, hence 0 of 0 bytes, and the last
             // record, with bytes after its first zero, is the 1 more. The wording changes to the
             // singular for that one.
             db.records = {std::string("a\0", 2), "", std::string("b\0c\0", 4)};
             return dated_layout_of(db);
         }()},
        {"binary bytes in records that are not text are no UTF-16 either", {"record 0 is not text: --text keeps 1 of its 4 bytes, and 2 more records are not text; --extract=N writes its records whole, one at a time"},
         "--text", [] {
             ExpectedDatabase db;
             // Record 0 would be cut after ff, and the others have one byte more than their first
             // zero. ff and fe occur here as in a byte-order mark, but records that are not text
             // are reported as that and not as UTF-16.
             db.records = {std::string("\xff\0\xfe\0", 4), std::string("x\0\0", 3), std::string("\0\0", 2)};
             return dated_layout_of(db);
         }()},
        {"form feeds in zero-terminated records, as kestrel -a makes of a text with them, are text", {}, "--text",
         text_database_of("Page one\n\fPage two\n\x01\x02\x1b\n")},
        {"CP1252, whose high bytes form no UTF-8", {}, "--text", text_database_of("caf\xe9 \xe0 \x80 5\n")},
        {"a title and empty lines are no UTF-16", {}, "--text", text_database_of("Title\n\n\n\n")},
        {"plain text", {}, "--text", text_database_of("one\ntwo\n")},
        {"UTF-8 is looked for only with --text", {}, "", text_database_of("caf\xc3\xa9\n")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        const std::string path = dir.path("db.pdb");
        write_file(path, row.database);
        std::string expected;
        // Copies the line, since the placeholders are replaced in place. The search starts from
        // the front each time and ends because the directory put in does not contain {dir} itself;
        // 5 is the length of the placeholder.
        for (std::string line : row.expected_lines) {
            for (std::size_t at; (at = line.find("{dir}")) != std::string::npos;)
                line.replace(at, 5, dir.root);
            expected += path + ": " + line + "\n";
        }
        std::vector<std::string> args = {"--check"};
        // An empty mode stands for --check alone. Passing the empty string on would make it a file
        // name.
        if (!row.mode.empty())
            args.push_back(row.mode);
        args.push_back(path);
        const DumpResult result = dump(args);
        EXPECT_EQ(expected, result.out);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(row.expected_lines.empty() ? 0 : 1, result.status);
    }
}

// Limits the report to 20 problems and one closing line that counts the rest, so a badly damaged
// file can't fill the screen. Bytes that are no database get one line, however many of them there
// are.
TEST(DumpCheck, AFileGetsAtMostTwentyLines)
{
    const std::string noise = random_bytes(1000000);
    std::string noise_named = noise.substr(0, 2000);
    // Puts a zero byte into the name field, so the name is terminated and the length of the list
    // is what remains to report.
    noise_named[5] = '\0';
    struct Row {
        const char* title;
        std::size_t expected_lines;
        std::string expected_last;
        std::string database;
    };
    const Row rows[] = {
        {"1 MB of random bytes", 1,
         "not a database: record 1 offset 483681912 is before the offset of record 0 (1556053279)", noise},
        {"2,000 random bytes", 1,
         "not a database: file of 2000 bytes is shorter than its record list of 46636 entries, which ends "
         "at 373166",
         noise_named},
        {"a name without its zero byte is one problem among the others", 3,
         "record 2 offset 100002 is past the end of the file (107 bytes)",
         [] {
             std::string bytes = records_past_the_end(3);
             // The name loses its zero byte and records 1 and 2 lie past the end: three lines, the
             // last of them for record 2. Unlike a list that doesn't fit, a bad name doesn't stop
             // the checking.
             bytes.replace(0, 32, std::string(32, '\x9b'));
             return bytes;
         }()},
        {"20 problems, every one shown", 20, "record 20 offset 100020 is past the end of the file (269 bytes)",
         records_past_the_end(21)},
        {"21 problems", 21, "1 more problem.", records_past_the_end(22)},
        {"40 problems", 21, "20 more problems.", records_past_the_end(41)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        const std::string path = dir.path("db.pdb");
        write_file(path, row.database);
        const DumpResult result = dump({"--check", path});
        EXPECT_EQ("", result.err);
        EXPECT_EQ(1, result.status);
        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // Fatal on purpose of what follows: lines.back() on an empty vector is undefined, and no
        // row expects zero lines.
        ASSERT_EQ(row.expected_lines, lines.size()) << result.out;
        EXPECT_EQ(path + ": " + row.expected_last, lines.back());
        // The closing line that counts the remaining problems carries the file name too, so output
        // for several files can be told apart line by line.
        for (const std::string& line : lines)
            EXPECT_EQ(0u, line.find(path + ": ")) << line;
    }
}

// Several files in one run: each is handled on its own, a failure doesn't stop those after it, and
// the status is the highest of them, from 0 for sound through 1 for problems to 2 for what can't
// be read or, outside --check, is no database.
TEST(DumpFiles, ManyAtOnceWithTheWorstStatus)
{
    ScratchDir dir;
    const std::string one = dated_layout_of(text_database({"one"}));
    std::string broken = dated_layout_of(text_database({"a", "b"}));
    // The file is 100 bytes with its records at 96 and 98. Pointing record 1 to 9000 gives a
    // single line from --check, while showing or JSON still succeeds with status 0.
    store_be32(broken, 78 + 8, 9000);
    write_file(dir.path("a.pdb"), one);
    write_file(dir.path("broken.pdb"), broken);
    write_file(dir.path("c.pdb"), dated_layout_of(text_database({"three"})));
    const std::string a = dir.path("a.pdb");
    const std::string b = dir.path("broken.pdb");
    const std::string c = dir.path("c.pdb");
    const std::string missing = dir.path("missing.pdb");
    const std::string missing_err = "kestrel-dump: cannot open " + missing + ": No such file or directory.\n";
    write_file(dir.path("short.pdb"), "not a pdb\n");
    write_file(dir.path("noise.pdb"), random_bytes(2000));
    const std::string short_pdb = dir.path("short.pdb");
    const std::string noise = dir.path("noise.pdb");
    const std::string short_why = "not a database: 10 bytes, fewer than the 78 of a header";
    const std::string noise_why =
        "not a database: file of 2000 bytes is shorter than its record list of 46636 entries, which ends at 373166";
    struct Row {
        const char* title;
        int expected_status;
        std::string expected_out;
        std::string expected_err;
        std::vector<std::string> args;
    };
    // The expected text is put together from runs on single files, so these rows test what is
    // added around them: headings with an empty line between, or the brackets and commas of an
    // array. A file that fails gets no heading, but in JSON it keeps its place as an object with
    // file and error.
    const Row rows[] = {
        {"all sound", 0, "", "", {"--check", a, c, a}},
        {"one broken: its lines alone", 1,
         b + ": record 1 offset 9000 is past the end of the file (100 bytes)\n", "",
         {"--check", a, b, c}},
        {"one broken, one missing: the worst wins and the rest are checked", 2,
         b + ": record 1 offset 9000 is past the end of the file (100 bytes)\n", missing_err,
         {"--check", missing, b, c}},
        {"one too short for a header: its line like any other, and the rest are checked", 1,
         short_pdb + ": " + short_why + "\n" + b + ": record 1 offset 9000 is past the end of the file (100 bytes)\n",
         "", {"--check", short_pdb, b, c}},
        {"random bytes among sound ones", 1, noise + ": " + noise_why + "\n", "", {"--check", a, noise, c}},
        {"shown, each under its name", 0,
         "==> " + a + " <==\n" + dump({a}).out + "\n==> " + c + " <==\n" + dump({c}).out, "", {a, c}},
        {"shown, a missing one has no heading", 2,
         "==> " + a + " <==\n" + dump({a}).out, missing_err, {a, missing}},
        {"shown, what is no database has no heading and the rest are shown", 2,
         "==> " + a + " <==\n" + dump({a}).out + "\n==> " + c + " <==\n" + dump({c}).out,
         "kestrel-dump: " + noise + ": " + noise_why + ".\n", {a, noise, c}},
        {"one JSON array", 0, "[\n" + dump({"--json", a}).out + ",\n" + dump({"--json", c}).out + "]\n", "",
         {"--json", a, c}},
        {"one JSON array, what cannot be read an entry of its own in its place", 2,
         "[\n" + dump({"--json", a}).out + ",\n{\"file\": \"" + missing + "\", \"error\": \"cannot open " + missing +
             ": No such file or directory\"}\n,\n" + dump({"--json", c}).out + "]\n",
         missing_err, {"--json", a, missing, c}},
        {"one JSON array, what is no database an entry of its own, first or last", 2,
         "[\n{\"file\": \"" + short_pdb + "\", \"error\": \"" + short_pdb + ": " + short_why + "\"}\n,\n" +
             dump({"--json", a}).out + ",\n" + dump({"--json", c}).out + ",\n{\"file\": \"" + noise +
             "\", \"error\": \"" + noise + ": " + noise_why + "\"}\n]\n",
         "kestrel-dump: " + short_pdb + ": " + short_why + ".\nkestrel-dump: " + noise + ": " + noise_why + ".\n",
         {"--json", short_pdb, a, c, noise}},
    };
    // Standard output and standard error are captured apart, so the rows fix the order within each
    // stream but not how the two interleave.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const DumpResult result = dump(row.args);
        EXPECT_EQ(row.expected_out, result.out);
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(row.expected_status, result.status);
    }
    if (python_json_available()) {
        // The script prints the number of entries and the first record of each in hex, less the
        // last two digits, which are the zero byte that ends the text. The hex is then 6f6e65 for
        // "one" and 7468726565 for "three".
        write_file(dir.path("many.json"), dump({"--json", a, b, c}).out);
        // The broken database's first record runs to the second's offset, past the end.
        EXPECT_EQ("3 ['6f6e65', '', '7468726565']\n",
                  run_command("python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); "
                              "print(len(d), [r[\"records\"][0][\"hex\"][:-2] for r in d])' '" +
                              dir.path("many.json") + "' 2>&1"));
    }
}

// A file name may hold an escape sequence or a line end. Printed raw, it could clear the terminal
// or fake a line of output, so control bytes are written as a backslash and three octal digits:
// ESC becomes \033 and LF \012.
TEST(DumpFiles, NamesInMessagesAreShownNotObeyed)
{
    ScratchDir dir;
    std::string broken = dated_layout_of(text_database({"a", "b"}));
    store_be32(broken, 78 + 8, 9000);
    const std::string name = "e\033[2Jvil\nname.pdb";
    const std::string shown = "e\\033[2Jvil\\012name.pdb";
    write_file(dir.path(name), broken);
    write_file(dir.path("short\033[2J.pdb"), "short");
    struct Row {
        std::string expected_out;
        std::string expected_err;
        std::vector<std::string> args;
    };
    // The names reach every place that prints one: a line of --check, a heading, the errors for
    // opening and for not being a database, and the message for an unknown option. In "-j"
    // followed by ESC the j is a known letter, so it is the byte after it that is named.
    const Row rows[] = {
        {dir.path(shown) + ": record 1 offset 9000 is past the end of the file (100 bytes)\n", "",
         {"--check", dir.path(name)}},
        {"", "kestrel-dump: cannot open " + dir.path("gone\\033]0;x\\007.pdb") + ": No such file or directory.\n",
         {"--check", dir.path("gone\033]0;x\007.pdb")}},
        {"==> " + dir.path(shown) + " <==\n", "",
         {dir.path(name), dir.path(name)}},
        {"", "kestrel-dump: " + dir.path("short\\033[2J.pdb") +
                 ": not a database: 5 bytes, fewer than the 78 of a header.\n",
         {dir.path("short\033[2J.pdb")}},
        {dir.path("short\\033[2J.pdb") + ": not a database: 5 bytes, fewer than the 78 of a header\n", "",
         {"--check", dir.path("short\033[2J.pdb")}},
        {"", "kestrel-dump: unknown option --\\033[2J.\nTry 'kestrel-dump --help' for more information.\n",
         {"--\033[2J", dir.path(name)}},
        {"", "kestrel-dump: unknown option -\\033.\nTry 'kestrel-dump --help' for more information.\n",
         {"-j\033", dir.path(name)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front());
        const DumpResult result = dump(row.args);
        EXPECT_EQ(row.expected_err, result.err);
        // Compares the beginning alone, so the heading's row need not repeat the whole view. A row
        // with empty expected output matches anything here; for those the error text and the two
        // searches for a raw ESC do the work.
        EXPECT_EQ(0u, result.out.find(row.expected_out)) << result.out;
        EXPECT_EQ(std::string::npos, result.out.find('\033'));
        EXPECT_EQ(std::string::npos, result.err.find('\033'));
    }
}

// ---- what devices and other writers put in databases

TEST(DumpDates, EachKindInEachField)
{
    // Written once for a value and then used for the three date fields alike. An empty
    // expected_1970_utc means that the key must be absent, which differs from "null", where it is
    // present without a date. An empty expected_check stands for a sound value.
    struct Row {
        const char* title;
        /// The show line after its label, then the JSON of the 1904 and 1970 readings
        /// ("" where there is no key), then --check's line after "DATE date ".
        std::string expected_shown;
        std::string expected_utc;
        std::string expected_1970_utc;
        std::string expected_check;
        std::uint32_t value;
    };
    const std::string never_json = "null";
    // The values sit on both sides of each limit. With the top bit set a date counts from 1904
    // alone. Below that, two bands read as never, 14 hours wide because time zones reach that far:
    // 0 to 50400, and 2082844800 (1970 counted from 1904) give or take 50400, so 2082794400 to
    // 2082895200. What lies between and beyond them is ambiguous and gets both readings.
    const Row rows[] = {
        {"counted from 1904, the top bit set", "2025-12-22T10:40:00Z (0xe56ed080)", "\"2025-12-22T10:40:00Z\"", "",
         "", 0xE56ED080u},
        {"the last second the field holds, past 2040", "2040-02-06T06:28:15Z (0xffffffff)", "\"2040-02-06T06:28:15Z\"",
         "", "", 0xFFFFFFFFu},
        {"seconds since 1970, as desktop writers store them",
         "1957-11-13T22:13:20Z, or 2023-11-14T22:13:20Z counted from 1970 (0x6553f100)", "\"1957-11-13T22:13:20Z\"",
         "\"2023-11-14T22:13:20Z\"",
         "0x6553f100 has its top bit clear: a device shows it as 1957-11-13T22:13:20Z, counted from 1904, and "
         "desktop readers as 2023-11-14T22:13:20Z, counted from 1970",
         0x6553F100u},
        {"a date past 2040 that wrapped",
         "1904-01-13T03:16:16Z, or 1970-01-13T03:16:16Z counted from 1970 (0x00100000)", "\"1904-01-13T03:16:16Z\"",
         "\"1970-01-13T03:16:16Z\"",
         "0x00100000 has its top bit clear: a device shows it as 1904-01-13T03:16:16Z, counted from 1904, and "
         "desktop readers as 1970-01-13T03:16:16Z, counted from 1970",
         0x00100000u},
        {"never: 0", "never (0x00000000)", never_json, never_json, "", 0},
        {"never: 8 hours, written in a time zone", "never (0x00007080)", never_json, never_json, "", 0x7080},
        {"never: 14 hours", "never (0x0000c4e0)", never_json, never_json, "", 50400},
        {"one second past the first never", "1904-01-01T14:00:01Z, or 1970-01-01T14:00:01Z counted from 1970 (0x0000c4e1)",
         "\"1904-01-01T14:00:01Z\"", "\"1970-01-01T14:00:01Z\"",
         "0x0000c4e1 has its top bit clear: a device shows it as 1904-01-01T14:00:01Z, counted from 1904, and "
         "desktop readers as 1970-01-01T14:00:01Z, counted from 1970",
         50401},
        {"one second before the second never",
         "1969-12-31T09:59:59Z, or 2036-01-01T09:59:59Z counted from 1970 (0x7c24eb9f)", "\"1969-12-31T09:59:59Z\"",
         "\"2036-01-01T09:59:59Z\"",
         "0x7c24eb9f has its top bit clear: a device shows it as 1969-12-31T09:59:59Z, counted from 1904, and "
         "desktop readers as 2036-01-01T09:59:59Z, counted from 1970",
         2082794399u},
        {"never: 14 hours before 1970", "never (0x7c24eba0)", never_json, never_json, "", 2082794400u},
        {"never: one second before 1970, -1", "never (0x7c25b07f)", never_json, never_json, "", 0x7C25B07Fu},
        {"never: kestrel's SOURCE_DATE_EPOCH=0", "never (0x7c25b080)", never_json, never_json, "", 0x7C25B080u},
        {"never: 14 hours after 1970", "never (0x7c267560)", never_json, never_json, "", 2082895200u},
        {"one second past the last never",
         "1970-01-01T14:00:01Z, or 2036-01-02T14:00:01Z counted from 1970 (0x7c267561)", "\"1970-01-01T14:00:01Z\"",
         "\"2036-01-02T14:00:01Z\"",
         "0x7c267561 has its top bit clear: a device shows it as 1970-01-01T14:00:01Z, counted from 1904, and "
         "desktop readers as 2036-01-02T14:00:01Z, counted from 1970",
         2082895201u},
    };
    struct Field {
        const char* label;
        const char* key;
        std::size_t at;
    };
    // The labels carry their padding, since the value starts in the same column on each line of
    // the view. The numbers are the positions of the three fields in the header.
    const Field fields[] = {{"creation date       ", "creation_date", 36},
                            {"modification date   ", "modification_date", 40},
                            {"backup date         ", "backup_date", 44}};
    for (const Row& row : rows) {
        for (const Field& field : fields) {
            SCOPED_TRACE(std::string(row.title) + ", " + field.key);
            ScratchDir dir;
            // A fresh database for each field, so the other two dates keep their sound values and
            // a line from --check can come only from the one under test.
            std::string bytes = dated_layout_of(text_database({"one"}));
            store_be32(bytes, field.at, row.value);
            write_file(dir.path("db.pdb"), bytes);
            const DumpResult shown = dump({dir.path("db.pdb")});
            EXPECT_EQ(0, shown.status);
            // The line end in front and behind makes this a match of a whole line, so a value
            // followed by a second reading doesn't pass for one without it.
            EXPECT_NE(std::string::npos, shown.out.find(std::string("\n") + field.label + row.expected_shown + "\n"))
                << shown.out;
            const std::string json = dump({"--json", dir.path("db.pdb")}).out;
            // The closing quote is left off, so the same start serves creation_date,
            // creation_date_utc and creation_date_1970_utc.
            const std::string key = std::string("\"") + field.key;
            EXPECT_NE(std::string::npos, json.find(key + "\": " + std::to_string(row.value) + ",\n")) << json;
            EXPECT_NE(std::string::npos, json.find(key + "_utc\": " + row.expected_utc + ",\n")) << json;
            if (row.expected_1970_utc.empty()) {
                EXPECT_EQ(std::string::npos, json.find(key + "_1970_utc")) << json;
            } else {
                EXPECT_NE(std::string::npos, json.find(key + "_1970_utc\": " + row.expected_1970_utc + ",\n"))
                    << json;
            }
            const DumpResult checked = dump({"--check", dir.path("db.pdb")});
            // --check calls the field by its first word: "creation_date" up to the underscore
            // gives "creation", and the line reads "creation date 0x6553f100 has its top bit
            // clear".
            const std::string date = std::string(field.key).substr(0, std::string(field.key).find('_'));
            EXPECT_EQ(row.expected_check.empty() ? "" : dir.path("db.pdb") + ": " + date + " date " + row.expected_check + "\n",
                      checked.out);
            EXPECT_EQ(row.expected_check.empty() ? 0 : 1, checked.status);
        }
    }
}

// Databases as Palm::PDB writes them: a CP1252 name with bytes 0x80 to 0x9F,
// every record attribute and category, a record of no bytes, unique IDs
// that repeat; a name of 32 bytes, which Palm::PDB writes without its zero.
const char palm_pdb_writer[] = R"(use strict;
use warnings;
use Palm::PDB;
use Palm::Raw;
my ($kind, $file) = @ARGV;
my $pdb = Palm::Raw->new;
($pdb->{type}, $pdb->{creator}, $pdb->{ctime}, $pdb->{mtime}) = ("DATA", "test", 1700000000, 1700000000);
if ($kind eq "attributes") {
    $pdb->{name} = "Cr\xe8me \x80\x81\x9b";
    my @rows = ([0x1001, 5, {Dirty => 1}, "five"], [0x1002, 15, {Secret => 1}, "secret"],
                [0x1003, 0, {deleted => 1, archive => 1}, "busy"], [0x1004, 0, {}, ""],
                [0x1001, 2, {}, "same id"], [0x1002, 2, {}, "same again"],
                [0x1005, 0, {expunged => 1, archive => 1, Dirty => 1}, "gone"]);
    for my $row (@rows) {
        my $r = $pdb->append_Record;
        $r->{attributes} = $row->[2];
        ($r->{id}, $r->{category}, $r->{data}) = ($row->[0], $row->[1], $row->[3]);
    }
} else {
    $pdb->{name} = "N" x 32;
    my $r = $pdb->append_Record;
    $r->{data} = "x";
}
$pdb->Write($file);
)";

// Runs the tool on databases from a writer other than kestrel. They hold what kestrel's own don't:
// flags on records, categories, repeated unique IDs and names in CP1252. Each kind has one thing
// for --check to report, so status 1 is right for both, while showing and JSON succeed.
TEST(DumpOtherWriters, NamesAttributesAndUniqueIdsAsPalmPdbWritesThem)
{
    if (!palm_pdb_unavailable().empty())
        GTEST_SKIP() << palm_pdb_unavailable();
    ScratchDir dir;
    write_file(dir.path("writer.pl"), palm_pdb_writer);
    struct Row {
        const char* kind;
        /// Lines the text view holds, --check's lines after the name, and a piece of the JSON.
        std::vector<std::string> expected_shown;
        std::vector<std::string> expected_check;
        std::vector<std::string> expected_json;
    };
    // The attribute byte holds flags above and the category below: 0x45 is dirty, 0x40, and
    // category 5. With archive, 0x08, or delete set, the low bits are not a category, so 0x28 and
    // 0xc8 show none and JSON gives null. Byte 0x81 has no character in CP1252, so the view writes
    // it as \x81.
    const Row rows[] = {
        {"attributes",
         {"name                \"Cr\xc3\xa8me \xe2\x82\xac\\x81\xe2\x80\xba\"\n",
          "creation date       2023-11-14T22:13:20Z (0xe179a180)\n",
          "    0        136          4 0x45 0x001001 five              dirty category 5\n",
          "    1        140          6 0x1f 0x001002 secret            secret category 15\n",
          "    2        146          4 0x28 0x001003 busy              busy archive\n",
          "    3        150          0 0x00 0x001004                   category 0\n",
          "    4        150          7 0x02 0x001001 same id           category 2\n",
          "    5        157         10 0x02 0x001002 same again        category 2\n",
          "    6        167          4 0xc8 0x001005 gone              delete dirty archive\n"},
         {"4 records share a unique ID with another record, the first record 4 with record 0 (0x001001): "
          "HotSync matches records by their unique ID"},
         {"\"name\": \"Cr\\u00e8me \\u0080\\u0081\\u009b\",\n  \"name_cp1252\": \"Cr\\u00e8me \\u20ac\\u0081\\u203a\",\n"
          "  \"name_terminated\": true,\n",
          "\"attributes\": 69, \"attribute_names\": [\"dirty\"], \"category\": 5, ",
          "\"attributes\": 40, \"attribute_names\": [\"busy\", \"archive\"], \"category\": null, ",
          "\"attributes\": 200, \"attribute_names\": [\"delete\", \"dirty\", \"archive\"], \"category\": null, ",
          "\"creation_date_utc\": \"2023-11-14T22:13:20Z\",\n  \"modification_date\""}},
        {"name32",
         {"name                \"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\" (no zero byte in its 32 bytes)\n",
          "    0         88          1 0x40 0x",},
         {"name has no zero byte in its 32 bytes"},
         {"\"name\": \"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\",\n", "\"name_terminated\": false,\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const std::string path = dir.path(std::string(row.kind) + ".pdb");
        // Errors of the writer are dropped. If it fails there is no file, and the status of the
        // first dump below is then 2 instead of 0.
        run_command("perl '" + dir.path("writer.pl") + "' " + row.kind + " '" + path + "' 2>/dev/null");
        const DumpResult shown = dump({path});
        EXPECT_EQ(0, shown.status);
        EXPECT_EQ("", shown.err);
        for (const std::string& line : row.expected_shown)
            EXPECT_NE(std::string::npos, shown.out.find(line)) << line << shown.out;
        std::string expected_check;
        for (const std::string& line : row.expected_check)
            expected_check += path + ": " + line + "\n";
        const DumpResult checked = dump({"--check", path});
        EXPECT_EQ(expected_check, checked.out);
        EXPECT_EQ(1, checked.status);
        const DumpResult json = dump({"--json", path});
        EXPECT_EQ(0, json.status);
        for (const std::string& piece : row.expected_json)
            EXPECT_NE(std::string::npos, json.out.find(piece)) << piece << json.out;
        // Every record comes back whole, the one of no bytes too.
        EXPECT_EQ(0, dump({"--extract=0", path}).status);
    }
}

// The PIM databases of a device as Palm::PDB's companions write them: sound
// for --check, and text only where their records are.
const char palm_pim_writer[] = R"(use strict;
use warnings;
use Palm::PDB;
use Palm::Memo;
use Palm::ToDo;
use Palm::Address;
use Palm::Datebook;
use Palm::Mail;
my ($class, $file) = @ARGV;
my $pdb = "Palm::$class"->new;
# Every slot a record names has a name, as on a device.
$pdb->{appinfo}{categories}[$_] = {name => "Group $_", id => $_, renamed => 0} for 1 .. 15;
for my $i (1 .. 12) {
    my $r = $pdb->append_Record;
    if ($class eq "Memo") { $r->{data} = "Memo $i caf\xe9\nsecond line"; }
    elsif ($class eq "ToDo") { @$r{qw(description note priority)} = ("Task $i", "note", 1 + $i % 5); }
    elsif ($class eq "Address") { @{$r->{fields}}{qw(name firstName phone1)} = ("Smith $i", "Anna", "555"); }
    elsif ($class eq "Datebook") {
        @$r{qw(day month year start_hour start_minute end_hour end_minute description)} = (1 + $i, 3, 2005, 9, 0, 10, 0, "Meeting $i");
    } else { @$r{qw(subject from to body year month day hour minute)} = ("Hi $i", "a\@b", "c\@d", "Body", 2004, 1, 2, 3, 4); }
    $r->{category} = $i % 16;
    $r->{attributes}{Secret} = 1 if $i % 3 == 0;
}
$pdb->Write($file);
)";

// The record formats of the device's own applications must not trouble --check, and --text must
// tell which of them are lines of text. Memo records are; the other four hold binary fields or
// several strings, and --text refuses them before writing anything.
TEST(DumpOtherWriters, PimDatabasesAreSoundAndTextOnlyWhereTheirRecordsAre)
{
    if (!palm_pdb_unavailable().empty())
        GTEST_SKIP() << palm_pdb_unavailable();
    ScratchDir dir;
    write_file(dir.path("writer.pl"), palm_pim_writer);
    // The script makes twelve records of one shape for each class, so when the first is not text
    // the other eleven are not either.
    const std::string rest = ", and 11 more records are not text; --extract=N writes its records whole, one at a time";
    struct Row {
        const char* class_name;
        /// What --check --text says after the file name; empty for text it finds sound.
        std::string expected_text_check;
    };
    const Row rows[] = {
        {"Memo", ""},
        {"ToDo", "record 0 is not text: --text keeps 9 of its 15 bytes" + rest},
        {"Address", "record 0 is not text: --text keeps 0 of its 26 bytes" + rest},
        {"Datebook", "record 0 is not text: --text keeps 1 of its 20 bytes" + rest},
        {"Mail", "record 0 is not text: --text keeps 5 of its 28 bytes" + rest},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.class_name);
        const std::string path = dir.path(std::string(row.class_name) + ".pdb");
        run_command("perl '" + dir.path("writer.pl") + "' " + row.class_name + " '" + path + "' 2>/dev/null");
        EXPECT_EQ(0, dump({path}).status);
        EXPECT_EQ(0, dump({"--json", path}).status);
        // Two checks of the same file: without a mode it has to be sound, and the text check then
        // adds the one line of the row or nothing.
        const DumpResult checked = dump({"--check", path});
        EXPECT_EQ("", checked.out);
        EXPECT_EQ(0, checked.status);
        const DumpResult as_text = dump({"--check", "--text", path});
        EXPECT_EQ(row.expected_text_check.empty() ? "" : path + ": " + row.expected_text_check + "\n", as_text.out);
        const DumpResult text = dump({"--text", path});
        if (row.expected_text_check.empty()) {
            EXPECT_EQ(0, text.status);
            // The memo comes out with its é as the single CP1252 byte it was stored as and with
            // the line end inside it kept, followed by the LF that ends each record. --utf8 is not
            // given, so nothing is converted.
            EXPECT_EQ(0u, text.out.find("Memo 1 caf\xe9\nsecond line\n"));
        } else {
            EXPECT_EQ(1, text.status);
            EXPECT_EQ("", text.out);
        }
    }
}

// JSON holds characters, not bytes, so a file name has to be mapped. Valid UTF-8 gives its
// characters; a name that isn't UTF-8 gives one character for each byte and file_utf8 false.
// Without that key the second and third kind of é below could not be told apart, as both print as
// \xe9.
TEST(DumpJson, FileNamesAsGivenWhetherUtf8OrNot)
{
    if (!python_json_available())
        GTEST_SKIP() << "python3 is not installed (Debian: python3)";
    ScratchDir dir;
    const std::string database = dated_layout_of(text_database({"one"}));
    struct Row {
        std::string expected;
        std::string name;
    };
    // The right half is the name's bytes, the left what Python prints for it through ascii(),
    // which escapes the control characters and doubles the backslash. The emoji lies beyond 16
    // bits, so its JSON escape needs a surrogate pair, and the parser must join it to one
    // character again.
    const Row rows[] = {
        {"caf\\xe9.pdb True", "caf\xc3\xa9.pdb"},
        {"caf\\xe9 \\U0001f600.pdb True", "caf\xc3\xa9 \xf0\x9f\x98\x80.pdb"},
        {"caf\\xe9.pdb False", "caf\xe9.pdb"},
        {"a\\x1b\\x9b\"\\\\.pdb True", "a\x1b\xc2\x9b\"\\.pdb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(dir.path(row.name), database);
        // The second name doesn't exist, so the array has a normal entry and an error entry, and
        // the status is 2. The script takes "gone" out again, which lets one expected name serve
        // for both.
        const DumpResult result = dump({"--json", dir.path(row.name), dir.path("gone" + row.name)});
        EXPECT_EQ(2, result.status);
        // The output stays ASCII: every other character is escaped.
        for (const char c : result.out)
            EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80 && (c >= 0x20 || c == '\n'));
        write_file(dir.path("out.json"), result.out);
        EXPECT_EQ(row.expected + "\n" + row.expected + " error\n",
                  run_command("python3 -c 'import json, sys, os\n"
                              "for d in json.load(open(sys.argv[1])):\n"
                              "    f = os.path.basename(d[\"file\"]).replace(\"gone\", \"\")\n"
                              "    print(ascii(f)[1:-1], d.get(\"file_utf8\", True), *([\"error\"] if \"error\" in d else []))' '" +
                              dir.path("out.json") + "' 2>&1"));
    }
}

// Takes the command that --check --text prints for a UTF-8 database, runs it in a shell, and looks
// at the database it leaves. The recipe reads and replaces the same file, so the name, attributes,
// type and creator have to come through while the text changes to CP1252.
TEST(DumpRecipe, PastedIntoARealShellMakesTheDatabaseAgain)
{
    if (testing_windows_binary())
        GTEST_SKIP() << "the recipe runs the Linux binaries";
    struct Row {
        const char* title;
        /// The shell the recipe is pasted into: dash has no $'...' yet.
        const char* shell;
        std::vector<std::string> kestrel_args;
        std::string text;
        /// What the database holds again: its name and its first record, in hex.
        std::string expected_name;
        std::string expected_record;
    };
    // The rows differ in how the name must be quoted and converted: a plain one under sh, a UTF-8
    // one that becomes CP1252 along with the text, so its curly quotes turn into 0x93 and 0x94,
    // and one already in CP1252 with a tab in it, which must stay as it is.
    const Row rows[] = {
        {"a plain name, and a file name that needs quotes", "sh", {"-b", "-r", "-t", "DATA", "-c", "memo", "-n", "Shopping list"},
         "caf\xc3\xa9 au lait\n\xe2\x82\xac 3\n", "Shopping list", hex(std::string("caf\xe9 au lait\0", 13))},
        {"a UTF-8 name, converted along with the text", "bash", {"-t", "TEXT", "-c", "it's", "-n", "Cr\xc3\xa8me \xe2\x80\x9c" "br\xc3\xbbl\xc3\xa9" "e\xe2\x80\x9d"},
         "Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e\n", "Cr\xe8me \x93" "br\xfbl\xe9" "e\x94", hex(std::string("Cr\xe8me br\xfbl\xe9" "e\0", 13))},
        {"a CP1252 name with a control byte, kept byte for byte", "bash", {"-n", "Cr\xe8me\tbr\xfbl\xe9" "e"},
         "\xc3\xa9t\xc3\xa9\n", "Cr\xe8me\tbr\xfbl\xe9" "e", hex(std::string("\xe9t\xe9\0", 4))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        // A space and an apostrophe in the file name, so that the recipe works only if it quotes
        // the name for the shell.
        const std::string file = "my list's.pdb";
        std::vector<std::string> args = row.kestrel_args;
        args.push_back("-a");
        write_file(dir.path("text"), row.text);
        args.push_back("text");
        args.push_back(file);
        ASSERT_EQ(0, run_kestrel(dir.root, args).status);
        const std::string before = read_file(dir.path(file));
        const DumpResult checked = run_kestrel_dump(dir.root, {"--check", "--text", file});
        const std::string marker = "convert the database: ";
        const std::size_t at = checked.out.find(marker);
        ASSERT_NE(std::string::npos, at) << checked.out;
        // Takes what follows the marker up to the end, less the line end that closes the output. A
        // recipe of more than one line would not survive being pasted, which the next check rules
        // out.
        const std::string recipe = checked.out.substr(at + marker.size(), checked.out.size() - at - marker.size() - 1);
        EXPECT_EQ(std::string::npos, recipe.find('\n'));
        write_file(dir.path("recipe"), recipe + "\n");
        RunOptions options;
        // Points the home and state directories into the scratch directory, so what the programs
        // in the recipe keep under them stays out of the user's own.
        options.environment = {{"HOME", dir.root}, {"XDG_STATE_HOME", dir.path("state")}};
        // The recipe calls kestrel and kestrel-dump by bare name, so the directory of the binary
        // under test goes to the front of PATH. An installed version would otherwise be run in its
        // place.
        const RunResult pasted = run_shell(
            dir.root, "PATH=\"$(dirname \"$KESTREL\"):$PATH\" " + std::string(row.shell) + " recipe", options);
        EXPECT_EQ("", pasted.err);
        EXPECT_EQ(0, pasted.status);
        const std::string after = read_file(dir.path(file));
        // Fatal, because the lines below read the header's 78 bytes and the first entry's 8, and
        // substr throws for a start past the end.
        ASSERT_GT(after.size(), 86u);
        EXPECT_EQ(row.expected_name, after.substr(0, after.find('\0')));
        // Attributes, type and creator as they were; the dates are those of the new run.
        EXPECT_EQ(hex(before.substr(32, 4)), hex(after.substr(32, 4)));
        EXPECT_EQ(hex(before.substr(60, 8)), hex(after.substr(60, 8)));
        // Finds the first record through its own offset in the list rather than at a fixed place.
        // The expected bytes are in hex, two digits each, so half their number is the count to
        // take.
        const std::size_t first = get_be32(after, 78);
        EXPECT_EQ(row.expected_record, hex(after.substr(first, row.expected_record.size() / 2)));
        // Converted, it is clean.
        const DumpResult again = run_kestrel_dump(dir.root, {"--check", "--text", file});
        EXPECT_EQ("", again.out);
    }
}

// Long paths and names that grow when escaped must come out whole, also when the escaped text is
// several times the length of the name. The file b.pdb comes second in each run, to show that the
// output after a long name goes on as usual.
TEST(DumpLines, LongNamesAndControlBytesGoOutWholeLineByLine)
{
    struct Row {
        const char* title;
        std::size_t name_length;
        char filler;
    };
    const Row rows[] = {
        {"a path of 500 bytes", 500, 'p'},
        {"a path of 1,500 bytes", 1500, 'q'},
        {"a path of 4,000 bytes", 4000, 'r'},
        {"control bytes, each written as four", 600, '\x01'},
        {"C1 controls as UTF-8, each written as eight", 900, '\x9b'},
    };
    std::string broken = dated_layout_of(text_database({"a", "b"}));
    store_be32(broken, 78 + 8, 9000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        // Directories of at most 200 bytes each, so that the path's own length is the row's.
        std::string path = dir.root;
        std::string shown = dir.root;
        // One character of the name and how it is printed. A C1 control is the two bytes c2 9b in
        // UTF-8 and is written as two octal escapes, so 2 bytes become 8; \x01 is one byte and
        // becomes 4.
        const std::string unit = row.filler == '\x9b' ? std::string("\xc2\x9b") : std::string(1, row.filler);
        const std::string shown_unit = row.filler == '\x9b' ? "\\302\\233" : row.filler == '\x01' ? "\\001" : unit;
        // Each pass adds a slash and 200 bytes of name, and the directory is made before the next
        // one goes inside it. The limit of 200 keeps a part below the 255 bytes Linux file systems
        // commonly allow for one name. The loop ends when another pass would come too near the
        // row's length, so the path is close to it and not exactly it.
        while (path.size() + 202 < row.name_length) {
            std::string part;
            while (part.size() + unit.size() <= 200)
                part += unit;
            path += "/" + part;
            ASSERT_EQ(0, mkdir(path.c_str(), 0755));
            std::string shown_part;
            // Counts characters, not bytes: 200 bytes of c2 9b are 100 of them, each printed as
            // eight bytes.
            for (std::size_t i = 0; i < part.size() / unit.size(); ++i)
                shown_part += shown_unit;
            shown += "/" + shown_part;
        }
        path += "/broken.pdb";
        shown += "/broken.pdb";
        write_file(path, broken);
        write_file(dir.path("b.pdb"), broken);
        const std::string problem = ": record 1 offset 9000 is past the end of the file (100 bytes)\n";
        EXPECT_EQ(shown + problem + dir.path("b.pdb") + problem, dump({"--check", path, dir.path("b.pdb")}).out);
        const DumpResult both = dump({path, dir.path("b.pdb")});
        EXPECT_EQ(0u, both.out.find("==> " + shown + " <==\nsize                100 bytes\n"));
        EXPECT_NE(std::string::npos, both.out.find("\n\n==> " + dir.path("b.pdb") + " <==\nsize "));
        const DumpResult missing = dump({"--json", path + "x", dir.path("b.pdb")});
        EXPECT_EQ("kestrel-dump: cannot open " + shown + "x: No such file or directory.\n", missing.err);
        // Searches for the raw form of the row's filler. The rows of plain letters have none, so
        // they look for ESC, which must not occur either.
        EXPECT_EQ(std::string::npos, (both.out + missing.err).find(row.filler == '\x9b' ? '\x9b' : row.filler == '\x01' ? '\x01' : '\033'));
    }
}

// Draws the line between what is escaped and what is left alone. A lone 0x9b and U+0080 to U+009F
// in UTF-8 can steer a terminal and are written in octal. U+00A0, the first character after them,
// stays, and so do other high bytes that form no complete UTF-8 character, such as c2 before a
// space.
TEST(DumpFiles, C1ControlsInNamesAreShownNotObeyed)
{
    ScratchDir dir;
    struct Row {
        std::string expected_shown;
        std::string name;
    };
    const Row rows[] = {
        {"raw\\233", "raw\x9b"},
        {"utf8\\302\\233[2J", "utf8\xc2\x9b[2J"},
        {"every\\302\\200\\302\\237", "every\xc2\x80\xc2\x9f"},
        {"caf\xc3\xa9 \xc2\xa0 stays", "caf\xc3\xa9 \xc2\xa0 stays"},
        {"cut \xc2 stays", "cut \xc2 stays"},
        {"high \xe9 stays", "high \xe9 stays"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected_shown);
        // Five bytes are enough, since the fault they cause makes --check print the name. The two
        // checks after it use a name that doesn't exist and one that is never opened, so three
        // different messages are covered.
        write_file(dir.path(row.name), "short");
        EXPECT_EQ(dir.path(row.expected_shown) + ": not a database: 5 bytes, fewer than the 78 of a header\n",
                  dump({"--check", dir.path(row.name)}).out);
        EXPECT_EQ("kestrel-dump: cannot open " + dir.path(row.expected_shown) + "x: No such file or directory.\n",
                  dump({"--check", dir.path(row.name + "x")}).err);
        EXPECT_EQ("kestrel-dump: --binary writes one database at a time; " + row.expected_shown + " is one too many.\n"
                  "Try 'kestrel-dump --help' for more information.\n",
                  dump({"--binary", "a", row.name}).err);
    }
}

// --raw can't know whether the first four bytes are a length or content, so it writes the record
// whole and says what --binary would do. The output is 11 bytes: the length 7 in four bytes and
// "payload". Status 0 shows that a warning alone doesn't count as a failure.
TEST(DumpUnpack, ARawRecordThatStartsWithItsLengthIsWrittenWithAWarning)
{
    ScratchDir dir;
    ExpectedDatabase raw;
    raw.records = {with_length("payload")};
    write_file(dir.path("db.pdb"), dated_layout_of(raw));
    const DumpResult result = dump({"--raw", dir.path("db.pdb")});
    EXPECT_EQ("kestrel-dump: warning: the record starts with its own length; --binary would drop those 4 "
              "bytes.\n",
              result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(with_length("payload"), result.out);
    // Checked as --raw it is sound: the warning is no refusal.
    EXPECT_EQ(0, dump({"--check", "--raw", dir.path("db.pdb")}).status);
}

// Asks for the file of bash-completion itself and not for bash, since the completion script is of
// no use without it.
bool bash_completion_available()
{
    return std::system("test -r /usr/share/bash-completion/bash_completion") == 0;
}

// Asks a real bash what it would offer for each command line. After an option that takes a record
// number nothing is offered, after -d directories alone, and elsewhere databases and directories;
// after -- a dash no longer starts an option.
TEST(DumpCompletion, OffersOptionsRecordNumbersAndDatabasesInARealBash)
{
    if (!bash_completion_available())
        GTEST_SKIP() << "bash-completion is not installed (Debian: bash-completion)";
    ScratchDir dir;
    ASSERT_EQ(0, mkdir(dir.path("sub").c_str(), 0755));
    // notes.txt is there so as not to be offered, SHOUT.PDB to show that the ending counts in
    // capitals too, and the name with a space to show that it is not split in two.
    for (const char* name : {"notes.txt", "old.pdb", "SHOUT.PDB", "two words.pdb"})
        write_file(dir.path(name), "");
    // The full list in sorted order, options that take an argument ending in an equals sign. A new
    // option of kestrel-dump has to be added here as well as in the completion script.
    const std::string options =
        "--binary --charset= --check --directory= --export --extract= --force --help --json --raw --text --utf8 "
        "--version -V -a -b -c -d -e -f -h -j -w -x";
    const std::string databases = "SHOUT.PDB old.pdb sub two words.pdb";
    struct Row {
        std::string expected;
        std::string line;
    };
    const Row rows[] = {
        {options, "kestrel-dump -"},
        {"--charset= --check", "kestrel-dump --ch"},
        {"palm-latin", "kestrel-dump --text --charset=p"},
        {"cp1252 palm-latin shift-jis", "kestrel-dump --charset="},
        {"shift-jis", "kestrel-dump --charset s"},
        {"--extract=", "kestrel-dump --ext"},
        {"", "kestrel-dump --extract="},
        {"", "kestrel-dump --extract=1"},
        {"", "kestrel-dump -x "},
        {"", "kestrel-dump -jx "},
        {databases, "kestrel-dump -x 3 "},
        {databases, "kestrel-dump "},
        {databases, "kestrel-dump --check old.pdb "},
        {"old.pdb", "kestrel-dump --check o"},
        {options, "kestrel-dump old.pdb -"},
        {"", "kestrel-dump -- -"},
        {databases, "kestrel-dump -- "},
        {"sub", "kestrel-dump -e -d "},
        {"sub", "kestrel-dump -e --directory="},
        {"--directory=", "kestrel-dump --dir"},
    };
    std::string lines;
    std::string expected;
    for (const Row& row : rows) {
        // All command lines go to a single run of the script, one on each line, and it answers
        // with one line for each. The expected text repeats the command line in front of the
        // offer, so a failed comparison shows which one differs.
        lines += row.line + "\n";
        expected += row.line + "|" + row.expected + "\n";
    }
    write_file(dir.path("lines"), lines);
    const std::string offered =
        run_command("cd '" + dir.root + "' && bash '" KESTREL_SOURCE_DIR "/tests/completion_offers.sh' '"
                    KESTREL_SOURCE_DIR "/completion/kestrel-dump.bash' kestrel-dump <lines 2>&1");
    std::string actual;
    std::istringstream in(offered);
    // Reads as many answers as there are rows. If the script stops early, getline leaves the
    // string empty and the remaining rows compare as offering nothing; the whole output is then
    // printed with the failure.
    for (const Row& row : rows) {
        std::string line;
        std::getline(in, line);
        actual += row.line + "|" + line + "\n";
    }
    EXPECT_EQ(expected, actual) << offered;
}

// ---- the round trip: kestrel, then kestrel-dump, gives back the input

struct RoundTrip {
    // Becomes part of the test's name, for which GoogleTest allows letters, digits and underscores
    // and demands that no two are the same.
    std::string name;
    std::vector<std::string> kestrel_args;
    std::string dump_option;
    std::string input;
    // The input again for --binary and --raw. For --text it is what dump_text_of gives, since line
    // ends are made uniform and what follows a zero byte in a line is lost.
    std::string expected;
};

// GoogleTest finds this through the type's namespace when it prints a parameter. Without it a
// failure would print the raw bytes of the struct in place of the name.
void PrintTo(const RoundTrip& trip, std::ostream* os)
{
    *os << trip.name;
}

/// What kestrel-dump --text writes for the database kestrel -a makes of
/// input: each line up to its first zero byte, then LF.
std::string dump_text_of(const std::string& input)
{
    // Goes by the test's own splitter, so the expectation doesn't depend on the code under test.
    // The last line gets its LF even where the input ended without one, and empty input gives
    // empty text.
    std::string out;
    for (const ReferenceLine& line : reference_lines(input))
        out += input.substr(line.start, line.kept) + "\n";
    return out;
}

std::string text_database_of(const std::string& input)
{
    // Turns the text back into records by splitting at LF. That is unambiguous because a kept line
    // contains no line end, and nothing is left over because dump_text_of closes each line with
    // LF. Empty input gives a database without records.
    std::vector<std::string> records;
    const std::string lines = dump_text_of(input);
    std::size_t start = 0;
    for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
        records.push_back(lines.substr(start, end - start));
    return dated_layout_of(text_database(records));
}

std::vector<RoundTrip> generated_round_trips()
{
    // A fixed seed gives the same cases under the same names in each run, so one that failed can
    // be run again by its name. All inputs come from this one generator in turn, so adding a size
    // or a draw changes the bytes of the cases after it.
    std::mt19937 random(20261222);
    const auto bytes = [&](std::size_t count) {
        std::string text(count, '\0');
        for (char& c : text)
            c = static_cast<char>(random() & 0xFF);
        return text;
    };
    std::vector<RoundTrip> trips;
    // Sizes around the places where something changes: nothing at all, either side of the 4 bytes
    // of a length, either side of 65536, and one well beyond it. --binary must return the input
    // without the length that was stored in front.
    for (const std::size_t size : {0, 1, 3, 4, 5, 17, 255, 4096, 65535, 65536, 65537, 300000}) {
        const std::string input = bytes(size);
        trips.push_back({"binary_" + std::to_string(size), {}, "--binary", input, input});
        trips.push_back({"raw_" + std::to_string(size), {"-w"}, "--raw", input, input});
    }
    // Text with every kind of line end, zero bytes, high bytes, empty lines.
    const std::string ends[] = {"\n", "\r", "\r\n", "\n\r", "\n\n", "\r\r"};
    // The length of 12 takes in the literal's own closing zero as well as the one written out, so
    // a zero byte is drawn twice as often as any other. Lines cut at a zero are therefore common
    // among the cases.
    const std::string alphabet = std::string("abc xyz\t\x80\xff\0", 12);
    for (int trip = 0; trip < 30; ++trip) {
        std::string input;
        const int lines = static_cast<int>(random() % 40);
        for (int line = 0; line < lines; ++line) {
            // Every fifth case has lines of up to 2999 bytes, the others of up to 29. A length of
            // 0 is possible in both and gives empty lines.
            const int length = static_cast<int>(random() % (trip % 5 == 4 ? 3000 : 30));
            for (int i = 0; i < length; ++i)
                input += alphabet[random() % alphabet.size()];
            // The last line goes without an end about half the time. The ends of neighbouring
            // lines may run together: CR, an empty line and LF make one CR LF. The expectation
            // copes with it, as it is worked out from the finished input and not from the number
            // of lines put in.
            if (line + 1 < lines || random() % 2 == 0)
                input += ends[random() % 6];
        }
        trips.push_back({"text_" + std::to_string(trip), {"-a"}, "--text", input, dump_text_of(input)});
    }
    trips.push_back({"text_empty", {"-a"}, "--text", "", ""});
    // Seven bytes that make four line ends: CR LF, LF CR, a CR alone because another CR follows
    // it, and CR LF. So four empty lines come back as four LF.
    trips.push_back({"text_only_line_ends", {"-a"}, "--text", "\r\n\n\r\r\r\n", "\n\n\n\n"});
    return trips;
}

class KestrelThenDump : public ::testing::TestWithParam<RoundTrip> {};

// One case of the round trip: kestrel makes the database from the input, and kestrel-dump must
// give the expected bytes with no message. For --raw that also means that no input here happens to
// start with its own length, which would bring a warning.
TEST_P(KestrelThenDump, GivesBackTheInput)
{
    const RoundTrip& trip = GetParam();
    ScratchDir dir;
    write_file(dir.path("db.pdb"), kestrel_database(dir, trip.kestrel_args, trip.input));
    const DumpResult result = dump({trip.dump_option, dir.path("db.pdb")});
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(trip.expected, result.out);
}

// The cases are generated while the tests are registered, before any of them runs, and the lambda
// hands each one's name to GoogleTest in place of a number.
INSTANTIATE_TEST_SUITE_P(Generated, KestrelThenDump, ::testing::ValuesIn(generated_round_trips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return info.param.name; });

// ---- the built binary, for what needs a process of its own

TEST(DumpProcess, StandardInputThroughAPipe)
{
    ScratchDir dir;
    ExpectedDatabase binary;
    binary.records = {with_length("piped payload")};
    const std::string database = dated_layout_of(binary);
    write_file(dir.path("db.pdb"), database);
    RunOptions piped;
    piped.stdin_from_pipe = true;
    piped.stdin_bytes = database;

    RunResult result = run_kestrel_dump(dir.root, {"--binary", "-"}, piped);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("piped payload", result.out);

    // The text view holds no file name when there is one file, so the run on the pipe and the run
    // on db.pdb can be compared directly.
    result = run_kestrel_dump(dir.root, {"-"}, piped);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(dump({dir.path("db.pdb")}).out, result.out);

    // Nine bytes under -c are a finding: the line goes to standard output and the status is 1. The
    // empty input below, without -c, is an error with status 2.
    piped.stdin_bytes = "too short";
    result = run_kestrel_dump(dir.root, {"-c", "-"}, piped);
    EXPECT_EQ("-: not a database: 9 bytes, fewer than the 78 of a header\n", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(1, result.status);

    // An empty copy has nothing to map.
    piped.stdin_bytes = "";
    result = run_kestrel_dump(dir.root, {"-"}, piped);
    EXPECT_EQ("kestrel-dump: -: not a database: 0 bytes, fewer than the 78 of a header.\n", result.err);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(2, result.status);
    // The temporary copy has no name, so nothing is left anywhere.
    EXPECT_EQ(std::vector<std::string>{"db.pdb"}, dir.entries());
}

// The test holds back standard output, so kestrel-dump is blocked part way
// when the file is cut short; what it reads after that is gone.
/// Runs kestrel-dump in dir, cuts file to 4096 bytes once the first 64 KiB
/// of its output have come, and gives what it wrote and its status.
RunResult cut_short_under_run(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& file)
{
    // Opens two pipes and starts the binary on their writing ends. The flag O_CLOEXEC keeps the
    // other descriptors from being inherited across exec, so that the child holds no reading end
    // of its own output.
    RunResult result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return result;
    }
    const pid_t child = start_kestrel_dump(dir.root, args, out_pipe[1], err_pipe[1]);
    // The test's copies of the writing ends have to go. While one is open, reading never reports
    // the end of the output, and the loops below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    char buffer[65536];
    while (result.out.size() < sizeof buffer) {
        // Asks for no more than is still wanted, so exactly 65536 bytes are taken before the cut.
        // The child can then fill the pipe once more and blocks until the test reads on.
        const ssize_t got = read(out_pipe[0], buffer, sizeof buffer - result.out.size());
        if (got <= 0) {
            ADD_FAILURE() << "the output ended after " << result.out.size() << " bytes";
            break;
        }
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(0, truncate(dir.path(file).c_str(), 4096));
    // Output first, then errors, and the wait last. The child can't end while it is blocked on a
    // full pipe, so waiting before the output is drained would hang. The errors may wait because a
    // message of one line fits into its pipe.
    for (ssize_t got; (got = read(out_pipe[0], buffer, sizeof buffer)) > 0;)
        result.out.append(buffer, static_cast<std::size_t>(got));
    for (ssize_t got; (got = read(err_pipe[0], buffer, sizeof buffer)) > 0;)
        result.err.append(buffer, static_cast<std::size_t>(got));
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.status = wait_for(child);
    return result;
}

// The input is over 24 MiB, far more than the first 64 KiB and a pipe's content, so the cut comes
// while most of the file is still to be read. The 4096 bytes left keep the header but lose the
// records. The run must end with a message and status 2, not with a signal.
TEST(DumpProcess, FileCutShortWhileMapped)
{
    std::string lines;
    while (lines.size() < (24u << 20))
        lines += std::string(400, static_cast<char>('a' + lines.size() % 26)) + "\n";
    for (const bool text : {false, true}) {
        SCOPED_TRACE(text ? "--text" : "--binary");
        ScratchDir dir;
        const std::string database = kestrel_database(dir, {text ? "-a" : "-w"}, lines);
        write_file(dir.path("big.pdb"), database);
        const RunResult cut = cut_short_under_run(dir, {text ? "--text" : "--raw", "big.pdb"}, "big.pdb");
        EXPECT_EQ(2, cut.status);
        EXPECT_EQ("kestrel-dump: big.pdb was cut short while it was read.\n", cut.err);
        // Output that was written before the cut stands, but it must be shorter than the whole.
        EXPECT_LT(cut.out.size(), lines.size());
    }
}

// A file over 8 MiB of any other kind is mapped, and its records read in
// windows as the job goes: a file found cut short at any of those reads
// ends the job there, with the message and status 2, and nothing written
// after the bytes the whole file gives.
TEST(DumpProcess, MappedFileCutShortUnderItsReads)
{
    // strace makes a chosen read fail without a race, which the test above can't do. Where it
    // isn't installed the test is skipped.
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    std::string lines;
    // 12 MiB is past the 8 MiB from which a file is read in windows. The é in UTF-8 on each line
    // gives --text --utf8 something to look at and --check --text something to report.
    while (lines.size() < (12u << 20))
        lines += std::string(300, static_cast<char>('a' + lines.size() % 26)) + "\xC3\xA9\n";
    ScratchDir dir;
    write_file(dir.path("big.pdb"), kestrel_database(dir, {"-a"}, lines));
    struct Row {
        const char* options;
        /// The first read of the file that finds it ended: its header, its
        /// header and record list, then each window of its records.
        int failing_read;
    };
    // Read 1 is the header, read 2 the header with the list, and 3 and later are windows of
    // records. The rows cover each of these stages, and more than one window for the modes that go
    // through the file at length.
    const Row rows[] = {
        {"--text", 3}, {"--text", 5}, {"--text --utf8", 4}, {"--check --text", 3},
        {"--check --text", 9}, {"", 4}, {"--json", 4}, {"--text", 2}, {"--check", 1},
    };
    RunOptions options;
    // The leak check of AddressSanitizer doesn't work in a process that is being traced and would
    // itself fail the run. The setting does nothing to a binary built without it.
    options.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.options) + ", read " + std::to_string(row.failing_read));
        const std::string command = "'" + std::string(KESTREL_DUMP_BINARY) + "' " + row.options + " big.pdb";
        const RunResult whole = run_shell(dir.root, command, options);
        // --check --text finds the UTF-8 a device shows wrongly: status 1.
        ASSERT_LE(whole.status, 1) << whole.err;
        // strace gives 0 for read number failing_read and for those after it, which is what a read
        // at the end of a file returns. The file itself stays whole, so the same one serves all
        // rows.
        const RunResult cut = run_shell(
            dir.root,
            // Only the database's reads: a loader of shared libraries reads with pread too.
            "strace -o trace -P '" + dir.path("big.pdb") + "' -e trace=pread64 -e inject=pread64:retval=0:when=" +
                std::to_string(row.failing_read) + "+ " + command,
            options);
        EXPECT_EQ(2, cut.status);
        EXPECT_EQ("kestrel-dump: big.pdb was cut short while it was read.\n", cut.err);
        // A run of --check alone writes nothing about this database even when whole, so there the
        // output can't be shorter. The next check holds the cut output to being the beginning of
        // the whole one.
        EXPECT_TRUE(cut.out.size() < whole.out.size() || whole.out.empty());
        EXPECT_TRUE(whole.out.compare(0, cut.out.size(), cut.out) == 0) << "not a prefix";
    }
}

// A Doc book and a built-in application's database are read whole however
// large, their records being small and decoded byte by byte: a file cut short
// under the run changes nothing of what it writes, and one that ends before its
// measured length while it is read is refused with nothing written.
TEST(DumpProcess, LargeBooksAndMemosAreReadWhole)
{
    // Enough records to put both files over 8 MiB, or 8388608 bytes: 2100 * 4096 is 8601600 for
    // the book, and 2100 * 4001 is 8402100 for the memos. The assertions below fail if a smaller
    // number is put in.
    constexpr int records = 2100;
    std::vector<std::string> book_records{doc_header_record(1, records * 4096u, records)};
    ExpectedDatabase memos;
    memos.name = "MemoDB";
    memos.type = "DATA";
    memos.creator = "memo";
    std::string text;
    for (int i = 0; i < records; ++i) {
        book_records.push_back(std::string(4096, static_cast<char>('a' + i % 26)));
        // An uncompressed book, kind 1 in its header, so the text expected from it is its records
        // after the header joined together.
        text += book_records.back();
        memos.records.push_back(std::string(4000, static_cast<char>('a' + i % 26)) + std::string(1, '\0'));
    }
    const std::string book = doc_book(book_records);
    ASSERT_GT(book.size(), std::size_t{8} << 20);
    ASSERT_GT(layout_of(memos).size(), std::size_t{8} << 20);
    {
        SCOPED_TRACE("the book cut short under --text");
        ScratchDir dir;
        write_file(dir.path("book.pdb"), book);
        // The opposite of FileCutShortWhileMapped: the file is cut in the same way, but it was
        // read to the end before the first byte of output, so the text is complete and the status
        // 0.
        const RunResult cut = cut_short_under_run(dir, {"--text", "book.pdb"}, "book.pdb");
        EXPECT_EQ(0, cut.status);
        EXPECT_EQ("", cut.err);
        EXPECT_TRUE(cut.out == text) << cut.out.size() << " bytes of " << text.size();
    }
    // Stands after the first part so that this much is tested without strace as well. The skip
    // ends the test here.
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    struct Row {
        const char* expected_err;
        const char* file;
        const char* options;
    };
    const Row rows[] = {
        {"kestrel-dump: book.pdb was cut short while it was read.\n", "book.pdb", "--text"},
        {"kestrel-dump: book.pdb was cut short while it was read.\n", "book.pdb", "--check"},
        {"kestrel-dump: MemoDB.pdb was cut short while it was read.\n", "MemoDB.pdb", "--export -d out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.options) + " " + row.file);
        ScratchDir dir;
        write_file(dir.path("book.pdb"), book);
        write_file(dir.path("MemoDB.pdb"), layout_of(memos));
        RunOptions options;
        options.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
        // Every positioned read of the file gives 0 bytes: it ends before its measured length.
        const RunResult result =
            run_shell(dir.root,
                      "strace -f -o trace -P '" + dir.path(row.file) +
                          "' -e trace=pread64 -e inject=pread64:retval=0 '" + std::string(KESTREL_DUMP_BINARY) +
                          "' " + row.options + " " + row.file,
                      options);
        EXPECT_EQ(2, result.status);
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ("", result.out);
        // The directory for the export must not exist: it may be made only once the database has
        // been read whole.
        EXPECT_FALSE(file_exists(dir.path("out")));
    }
}

// Doc eBooks made by hand from the codes, as books from elsewhere come.

TEST(DumpDoc, ShowsChecksAndUnpacksBooks)
{
    // 4096 bytes: an 'a', 409 copies of 10 from 1 back and one of 5.
    std::string full_record = "a";
    // A copy is two bytes, 0x800F here. Without the two top bits the value is 15; its upper part,
    // 15 >> 3, is the distance 1, and its low three bits plus 3 are the length 10. The 0x800A that
    // follows has the low bits 2 and so the length 5, which makes 1 + 409 * 10 + 5 = 4096.
    for (int k = 0; k < 409; ++k)
        full_record += "\x80\x0F";
    full_record += "\x80\x0A";
    // The second record uses the two other codes. 0xC1 is a space and the character 0x41, A, and
    // 0x02 says that the next two bytes are taken as they are, which the é needs. That is 7 + 2 +
    // 2 = 11 bytes, and 4096 + 11 gives the 4107 in the header.
    const std::string compressed =
        doc_book({doc_header_record(2, 4107, 2), full_record, "The end\xC1\x02\xC3\xA9"});
    const std::string compressed_text = std::string(4096, 'a') + "The end A\xC3\xA9";
    // 0x8008 copies 3 bytes from 1 back, more than the distance, so the copy repeats what it has
    // just written: ab becomes abbbb, and with c it is the 6 bytes the header states. The header
    // counts one text record, so the two behind it are no part of the text.
    const std::string compressed_with_bookmarks =
        doc_book({doc_header_record(2, 6, 1), "ab\x80\x08" "c", std::string("\x00\x01mark", 6), "mark"});
    // The header's length of 48845 doesn't agree with the 13 + 4 = 17 bytes there are, and the
    // first record is shorter than 4096 without being the last. Both are shown but are no problem
    // for --check.
    const std::string plain_with_bookmark =
        doc_book({doc_header_record(1, 48845, 2), "Short middle\n", "last", "bookmark"});
    // 0x8018 asks for bytes from 3 back when the record has given 2 so far. A copy can't reach
    // into the record before, so this doesn't decode, although record 1 holds three bytes.
    const std::string damaged = doc_book({doc_header_record(2, 6, 2), "abc", "ab\x80\x18"});
    // The header counts three text records and one follows. Unlike a record that doesn't decode,
    // this leaves something to write: --text gives the text there is, with a warning and status 1.
    const std::string cut = doc_book({doc_header_record(2, 8192, 3), "abc"});
    const std::string long_header = doc_book({doc_header_record(1, 3, 1) + "xx", "abc"});
    const std::string damage_line =
        "record 2 does not decode: a copy reaches back before the start of the record's text (at byte 2 of "
        "it): the book is damaged";
    struct Row {
        const char* title;
        int expected_status;
        /// Exactly what standard output holds, or with shown_block a block it holds.
        std::string expected_out;
        std::string expected_err;
        // True for long views, where the expected text need only occur in the output. False
        // compares the whole output, which the rows on text and on --check need in order to notice
        // anything extra.
        bool shown_block;
        std::vector<std::string> args;
        std::string database;
    };
    const Row rows[] = {
        {"a compressed book shown", 0,
         "records             3\n\nDoc eBook, record 0 its header:\n"
         "  compression       2 (Doc compression)\n  text length       4107 bytes\n  text records      2\n"
         "  record size       4096\n  reading position  0\n  text held         4107 bytes in 2 records\n\nindex",
         "", true, {}, compressed},
        {"a compressed book in JSON", 0,
         "  \"doc\": {\"compression\": 2, \"text_length\": 4107, \"record_count\": 2, \"record_size\": 4096, "
         "\"reading_position\": 0, \"text_held\": 4107, \"text_records_present\": 2, \"short_records\": 0, "
         "\"records_after_text\": 0},\n",
         "", true, {"--json"}, compressed},
        {"a compressed book checked, also as text", 0, "", "", false, {"--check", "--text"}, compressed},
        {"a compressed book's text", 0, compressed_text, "", false, {"--text"}, compressed},
        {"a compressed book with bookmarks shown", 0,
         "  text held         6 bytes in 1 record\n  after the text    2 records (bookmarks or the like)\n",
         "", true, {}, compressed_with_bookmarks},
        {"a compressed book with bookmarks checked, also as text", 0, "", "", false, {"--check", "--text"},
         compressed_with_bookmarks},
        {"a compressed book's text, without the bookmarks", 0, "abbbbc", "", false, {"--text"},
         compressed_with_bookmarks},
        {"an uncompressed book with a bookmark shown", 0,
         "  compression       1 (none)\n  text length       48845 bytes\n  text records      2\n"
         "  record size       4096\n  reading position  0\n"
         "  text held         17 bytes in 2 records, 1 in the middle shorter than 4096 bytes\n"
         "  after the text    1 record (bookmarks or the like)\n",
         "", true, {}, plain_with_bookmark},
        {"a short middle record and a text length that differs are no problem", 0, "", "", false, {"--check"},
         plain_with_bookmark},
        {"an uncompressed book's text, without the bookmark", 0, "Short middle\nlast", "", false, {"--text"},
         plain_with_bookmark},
        {"a record that does not decode", 1, "@: " + damage_line + "\n", "", false, {"--check"}, damaged},
        {"a record that does not decode, checked as text", 1,
         "@: " + damage_line +
             "\n@: not what --text unpacks: record 2 of the Doc eBook does not decode: a copy reaches back "
             "before the start of the record's text.\n",
         "", false, {"--check", "--text"}, damaged},
        {"the text of a damaged book is refused", 1, "",
         "kestrel-dump: record 2 of the Doc eBook does not decode: a copy reaches back before the start of "
         "the record's text.\n",
         false, {"--text"}, damaged},
        {"fewer text records than the header counts", 1,
         "@: the Doc header counts 3 text records, but 1 follow it: a Doc reader shows the book cut short or "
         "refuses it\n",
         "", false, {"--check"}, cut},
        {"the text there is of a book cut short", 1, "abc",
         "kestrel-dump: warning: the Doc header counts 3 text records, but 1 follow it: the text is cut "
         "short.\n",
         false, {"--text"}, cut},
        {"a header of 18 bytes", 1,
         "@: record 0, the Doc header, is 18 bytes, not 16: a Doc reader may refuse the book\n", "", false,
         {"--check"}, long_header},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ScratchDir dir;
        const std::string path = dir.path("book.pdb");
        write_file(path, row.database);
        std::vector<std::string> args = row.args;
        args.push_back(path);
        const DumpResult result = dump(args);
        std::string expected_out = row.expected_out;
        // An @ in front of a colon stands for the path, which isn't known in the table. One
        // character is replaced and the colon stays, and the search starts over, so a row may hold
        // several such lines.
        for (std::size_t at; (at = expected_out.find("@:")) != std::string::npos;)
            expected_out.replace(at, 1, path);
        if (row.shown_block)
            EXPECT_NE(std::string::npos, result.out.find(expected_out)) << result.out;
        else
            EXPECT_TRUE(same_bytes(expected_out, result.out));
        EXPECT_EQ(row.expected_err, result.err);
        EXPECT_EQ(row.expected_status, result.status);
    }
}

// The type alone doesn't make a book: record 0 must also read as a Doc header. Here it is the
// first line of a text, so showing leaves out the Doc part, --text unpacks plain lines, and
// --check warns that readers go by the type.
TEST(DumpDoc, ATextDatabaseOfTypeTEXtIsNoBook)
{
    ScratchDir dir;
    const std::string lines = "once upon a time\nthe end\n";
    write_file(dir.path("made.pdb"), kestrel_database(dir, {"-a", "-t", "TEXt", "-c", "REAd"}, lines));
    const DumpResult shown = dump({dir.path("made.pdb")});
    EXPECT_EQ(0, shown.status);
    EXPECT_EQ(std::string::npos, shown.out.find("Doc")) << shown.out;
    const DumpResult checked = dump({"--check", dir.path("made.pdb")});
    // The compression field is the first two bytes of record 0. Here they are o and n of "once",
    // 0x6F and 0x6E, which read as a number are 111 * 256 + 110 = 28526.
    EXPECT_EQ(dir.path("made.pdb") +
                  ": type TEXt is what Doc readers open, but record 0 is no Doc header: its compression field "
                  "reads 28526, not 1 or 2, and a Doc reader will refuse it; kestrel.html makes an eBook of a "
                  "text\n",
              checked.out);
    EXPECT_EQ(1, checked.status);
    const DumpResult text = dump({"--text", dir.path("made.pdb")});
    EXPECT_EQ(lines, text.out);
    EXPECT_EQ(0, text.status);
}

}  // namespace

}  // namespace kestrel
