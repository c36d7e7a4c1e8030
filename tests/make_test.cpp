// kestrel-make end to end: books and memos as the device's applications and reader libraries see them, refusals, safe replacement.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

// It goes into the environment as SOURCE_DATE_EPOCH, and the header's date checked in
// ManyTextsStandardInputAndTheUsage is this value counted from 1904.
const char epoch[] = "1700000000";

// Works on its own copy of the options, so a caller can pass in prepared options or go on setting
// fields in the result.
RunOptions dated(RunOptions options = RunOptions{})
{
    options.environment.push_back({"SOURCE_DATE_EPOCH", epoch});
    return options;
}

/// 0 past the end, so that a file that is missing or short fails the comparison rather than the test.
std::uint32_t be32(const std::string& bytes, std::size_t at)
{
    if (at + 4 > bytes.size())
        return 0;
    // The casts to unsigned char keep bytes of 0x80 and up from being sign-extended and spilling
    // ones over the higher bytes.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) << 24 |
                                      static_cast<unsigned char>(bytes[at + 1]) << 16 |
                                      static_cast<unsigned char>(bytes[at + 2]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 3]));
}

std::uint16_t be16(const std::string& bytes, std::size_t at)
{
    if (at + 2 > bytes.size())
        return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

/// A file's bytes in the UTF-16 of the given order, with its mark, from ASCII and Latin-1 text.
std::string utf16(const std::string& latin1, bool little)
{
    // The mark is the code unit FEFF written in the chosen order: FF FE for little-endian, FE FF
    // for big-endian.
    std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (const char c : latin1) {
        // Latin-1 characters have the same numbers in Unicode, so the other byte of the pair is
        // zero: E9 becomes E9 00 in little-endian and 00 E9 in big-endian. The append below needs
        // its length of 2, because one byte of an ASCII pair is zero.
        const char pair[2] = {little ? c : '\0', little ? '\0' : c};
        out.append(pair, 2);
    }
    return out;
}

// Holds one case for each joining rule: a short heading, a paragraph of full lines, list lines as
// long as wrapped ones, two blank lines in a row, and a line that ends in a dash.
std::string wrapped_text()
{
    return "Chapter One\n"
           "\n"
           "It was a bright cold day in April, and the clocks were striking\n"
           "thirteen. Nothing else in the whole text matters as much as this\n"
           "line, which ends the first paragraph.\n"
           "\n"
           "A list follows, and it keeps its lines as they are written here:\n"
           "  - an indented item of the list that runs on to the wrap width\n"
           "1. a numbered item of the list that also runs on to the width\n"
           "\n"
           "\n"
           "The end of the story comes here, with a line that is wrapped at\n"
           "sixty-four columns as every line before it has been wrapped --\n"
           "so it joins.\n";
}

// What --paragraphs must make of wrapped_text(): lines of a paragraph join with one space, but
// with none after "--"; the heading and the list items keep their own lines; two blank lines
// shrink to one. A change to either text has to be matched in the other.
std::string joined_text()
{
    return "Chapter One\n"
           "\n"
           "It was a bright cold day in April, and the clocks were striking thirteen. Nothing else in the whole text "
           "matters as much as this line, which ends the first paragraph.\n"
           "\n"
           "A list follows, and it keeps its lines as they are written here:\n"
           "  - an indented item of the list that runs on to the wrap width\n"
           "1. a numbered item of the list that also runs on to the width\n"
           "\n"
           "The end of the story comes here, with a line that is wrapped at sixty-four columns as every line before "
           "it has been wrapped --so it joins.\n";
}

// Each row is checked twice: directly in the bytes of the header and record 0, and through
// kestrel-dump, which must give back the device text and find nothing wrong with the book.
TEST(MakeBook, EachTextReadsBackAsTheDeviceText)
{
    struct Row {
        /// The book's text and name on the device; the exit status and what standard error holds.
        std::string text;
        std::string name;
        int status;
        std::string err;
        /// The file, its bytes, and the arguments besides it.
        std::string file;
        std::string content;
        std::vector<std::string> args;
    };
    const std::string a31(31, 'a');
    // Status 1 marks a book that was made but lost something: a name cut to 31 bytes, or a
    // character replaced by "?". Text that is not valid UTF-8, as in the ansi row, keeps its
    // bytes. In the mixed row CR LF is one line end, CR CR two, and LF LF CR two, an LF and then
    // an LF CR pair. Some literals are split, as in "\xDF" "e", because a hex escape would take
    // the following e as another digit.
    const Row rows[] = {
        {"one\ntwo\n", "notes", 0, "", "notes.txt", "one\ntwo\n", {}},
        {"one\ntwo\n", "My Book", 0, "", "notes.txt", "one\ntwo\n", {"-n", "My Book"}},
        {"x\n", a31, 0, "", a31 + ".txt", "x\n", {}},
        {"x\n", a31, 1, "the book's name is cut to the 31 bytes", a31 + "b.txt", "x\n", {}},
        {"x\n", "Caf\xE9", 0, "", "Caf\xC3\xA9.txt", "x\n", {}},
        {"caf\xE9 \x80 \x93\x94\n", "u", 0, "", "u.txt", "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9C\xE2\x80\x9D\n", {}},
        {"caf\xE9\n", "bom", 0, "", "bom.txt", "\xEF\xBB\xBF" "caf\xC3\xA9\r\n", {}},
        {"caf\xE9\n", "le", 0, "", "le.txt", utf16("caf\xE9\r\n", true), {}},
        {"caf\xE9\n", "be", 0, "", "be.txt", utf16("caf\xE9\r\n", false), {}},
        {"Gr\xFC\xDF" "e\n", "ansi", 0, "", "ansi.txt", "Gr\xFC\xDF" "e\r\n", {}},
        {"caf\xC3\xA9\n", "kept", 0, "", "kept.txt", "caf\xC3\xA9\r\n", {"--keep-characters"}},
        {"snow ? man\n", "snow", 1, "1 character has nothing like it on the device", "snow.txt",
         "snow \xE2\x98\x83 man\n", {}},
        {"a\nb\nc\n", "cr", 0, "", "cr.txt", "a\rb\rc\r", {}},
        {"a\nb\nc\n", "crlf", 0, "", "crlf.txt", "a\r\nb\r\nc\r\n", {}},
        {"a\nb\nc\n", "lfcr", 0, "", "lfcr.txt", "a\n\rb\n\rc\n\r", {}},
        {"a\nb\n\nc\n\nd", "mixed", 0, "", "mixed.txt", "a\r\nb\r\rc\n\n\rd", {}},
        {joined_text(), "wrapped", 0, "", "wrapped.txt", wrapped_text(), {"--paragraphs"}},
        {wrapped_text(), "wrapped", 0, "", "wrapped.txt", wrapped_text(), {}},
        {"", "empty", 0, "", "empty.txt", "", {}},
        {"plain text\n", "plain", 0, "", "plain.txt", "plain text\n", {"--plain"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file + " " + testing::PrintToString(row.args));
        ScratchDir dir;
        write_file(dir.path(row.file), row.content);
        std::vector<std::string> args = {"book"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back(row.file);
        const RunResult made = run_kestrel_make(dir.root, args, dated());
        EXPECT_EQ(row.status, made.status) << made.err;
        if (row.err.empty())
            EXPECT_EQ("", made.err);
        else
            EXPECT_NE(std::string::npos, made.err.find(row.err)) << made.err;
        // The output takes the text's name with the last extension replaced. The file name is not
        // shortened when the database's name is: 31 letters a and a b give a .pdb with all 32
        // letters.
        const std::string book_file = row.file.substr(0, row.file.rfind('.')) + ".pdb";
        // The whole listing is compared, so a leftover temporary file fails the row too. It is an
        // ASSERT because the checks below read the book.
        ASSERT_EQ((std::vector<std::string>{book_file, row.file}), dir.entries());
        const std::string book = read_file(dir.path(book_file));
        // The name opens the header and is closed by a zero byte, so c_str() reads just the name
        // and not the padding after it.
        EXPECT_EQ(row.name, std::string(book.c_str()));
        // The type is at offset 60 and the creator at 64, four bytes each, so one comparison
        // covers both.
        EXPECT_EQ("TEXtREAd", book.substr(60, 8));
        // Record 0: compression 2 (1 with --plain), the text's length and record count.
        const std::uint32_t zero = be32(book, 78);
        // This looks at the first argument alone, so a row that combines --plain with other
        // options must put it first.
        const bool plain = !row.args.empty() && row.args[0] == "--plain";
        EXPECT_EQ(plain ? 1 : 2, be16(book, zero));
        EXPECT_EQ(row.text.size(), be32(book, zero + 4));
        // Rounds up to whole records of 4096 bytes: an empty text has 0, 1 to 4096 bytes have 1,
        // and 4097 have 2. The length is that of the device text, not of the file, which differs
        // for UTF-16 or CR LF input.
        EXPECT_EQ((row.text.size() + 4095) / 4096, be16(book, zero + 8));
        const RunResult text = run_kestrel_dump(dir.root, {"--text", book_file});
        EXPECT_EQ(0, text.status) << text.err;
        EXPECT_TRUE(same_bytes(row.text, text.out));
        const RunResult check = run_kestrel_dump(dir.root, {"--check", book_file});
        EXPECT_EQ(0, check.status) << check.out;
    }
}

// A refusal has three parts here: status 2, the exact message with nothing before or after it, and
// a directory tree left as it was.
TEST(MakeBook, RefusalsWriteNothing)
{
    struct Row {
        std::string err;
        /// A usage error, which the pointer to --help follows.
        bool usage;
        std::vector<std::string> args;
    };
    // Most rows fail on one point while the rest of the command is good. In the row with -o out,
    // in.txt and sub/in.txt have the same base name, so both would become out/in.pdb, and neither
    // may be written.
    const Row rows[] = {
        {"kestrel-make: the name " + std::string(32, 'n') + " takes 32 bytes on the device; a database's name takes 1 to 31.\n",
         false, {"book", "-n", std::string(32, 'n'), "in.txt"}},
        {"kestrel-make: a book of standard input needs its name: give --name.\n", true, {"book", "-"}},
        {"kestrel-make: --name names one book; give one text with it.\n", true,
         {"book", "-n", "x", "in.txt", "sub/in.txt"}},
        {"kestrel-make: in.txt is the output too: give another output.\n", false, {"book", "-o", "in.txt", "in.txt"}},
        {"kestrel-make: cannot open missing.txt: No such file or directory.\n", false, {"book", "missing.txt"}},
        {"kestrel-make: sub is a directory, not a text.\n", false, {"book", "sub", "-o", "sub.pdb"}},
        {"kestrel-make: cannot create nowhere/in.pdb: No such file or directory.\n", false,
         {"book", "in.txt", "nowhere/in.pdb"}},
        {"kestrel-make: in.txt and sub/in.txt would both make out/in.pdb: give them apart.\n", false,
         {"book", "-o", "out", "in.txt", "sub/in.txt"}},
        {"kestrel-make: --split is for memos, not book.\n", true, {"book", "--split", "in.txt"}},
        {"kestrel-make: --paragraphs is for book, not memos.\n", true, {"memos", "--paragraphs", "in.txt"}},
        {"kestrel-make: --plain takes no argument.\n", true, {"book", "--plain=yes", "in.txt"}},
        {"kestrel-make: unknown option --bogus.\n", true, {"book", "--bogus", "in.txt"}},
        {"kestrel-make: give book or memos first, not notes.txt.\n", true, {"notes.txt"}},
        {"kestrel-make: no text given.\n", true, {"book"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        ScratchDir dir;
        write_file(dir.path("in.txt"), "text\n");
        // sub is both a directory given in place of a text and the home of a second in.txt; out is
        // an existing output directory for the clash of names.
        mkdir(dir.path("sub").c_str(), 0755);
        mkdir(dir.path("out").c_str(), 0755);
        write_file(dir.path("sub/in.txt"), "text\n");
        const std::vector<std::string> before = dir.entries();
        const RunResult made = run_kestrel_make(dir.root, row.args, dated());
        EXPECT_EQ(2, made.status);
        EXPECT_EQ(row.err + (row.usage ? "Try 'kestrel-make --help' for more information.\n" : ""), made.err);
        EXPECT_EQ(before, dir.entries());
        EXPECT_EQ("text\n", read_file(dir.path("in.txt")));
        // The folder out is listed separately, so that a book written there before the clash was
        // noticed would be caught.
        EXPECT_TRUE(list_directory(dir.path("out")).empty());
    }
}

TEST(MakeBook, ManyTextsStandardInputAndTheUsage)
{
    ScratchDir dir;
    write_file(dir.path("a.txt"), "first\n");
    write_file(dir.path("b.md"), "second\n");
    mkdir(dir.path("books").c_str(), 0755);
    EXPECT_EQ(0, run_kestrel_make(dir.root, {"book", "a.txt", "b.md", "-o", "books"}, dated()).status);
    EXPECT_EQ((std::vector<std::string>{"a.pdb", "b.pdb"}), list_directory(dir.path("books")));
    EXPECT_EQ("second\n", run_kestrel_dump(dir.root, {"--text", "books/b.pdb"}).out);
    // Without -o, a text and a .pdb are the book and its name.
    EXPECT_EQ(0, run_kestrel_make(dir.root, {"book", "a.txt", "named.pdb"}, dated()).status);
    EXPECT_EQ("first\n", run_kestrel_dump(dir.root, {"--text", "named.pdb"}).out);
    RunOptions piped = dated();
    piped.stdin_bytes = "from a pipe\r\n";
    piped.stdin_from_pipe = true;
    // A slash is allowed in the database's name but not in a file's, so the file becomes
    // Piped_Book.pdb while the header keeps Piped/Book.
    EXPECT_EQ(0, run_kestrel_make(dir.root, {"book", "-n", "Piped/Book", "-"}, piped).status);
    const std::string piped_book = read_file(dir.path("Piped_Book.pdb"));
    EXPECT_EQ("Piped/Book", std::string(piped_book.c_str()));
    EXPECT_EQ("from a pipe\n", run_kestrel_dump(dir.root, {"--text", "Piped_Book.pdb"}).out);
    // Two runs seconds apart make the same bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(0, run_kestrel_make(dir.root, {"book", "a.txt", "again.pdb"}, dated()).status);
    // Equal bytes show two things: the dates come from SOURCE_DATE_EPOCH and not from the clock,
    // and the output's file name does not enter the database, since the two outputs are named
    // differently.
    EXPECT_EQ(read_file(dir.path("named.pdb")), read_file(dir.path("again.pdb")));
    // Offset 36 holds the creation date in seconds since 1904. The years from 1904 to 1970 are
    // 2082844800 seconds; with 1700000000 added that is 3782844800, or E179A180.
    EXPECT_EQ(0xE179A180u, be32(read_file(dir.path("again.pdb")), 36));

    const RunResult alone = run_kestrel_make(dir.root, {});
    EXPECT_EQ(2, alone.status);
    // Comparing with 0 and not just with npos requires the usage to be the very start of the
    // output, with no error message ahead of it.
    EXPECT_EQ(0u, alone.err.find("Usage: kestrel-make book"));
    const RunResult help = run_kestrel_make(dir.root, {"--help"});
    EXPECT_EQ(0, help.status);
    // The same text serves both cases: on standard error with status 2 when no arguments are
    // given, on standard output with status 0 when asked for.
    EXPECT_EQ(alone.err, help.out);
}

// Perl loads both modules and runs an empty program, so the status is 0 just when perl and both
// modules are there.
bool palm_memo_installed()
{
    return std::system("perl -MPalm::PDB -MPalm::Memo -e 1 >/dev/null 2>&1") == 0;
}

/// The database as Palm::Memo reads it (see tests/memo_records.pl).
std::string memos_by_palm_memo(const std::string& path)
{
    return run_command("perl '" KESTREL_SOURCE_DIR "/tests/memo_records.pl' '" + path + "' 2>&1");
}

/// The sixteen categories' part of memo_records.pl's listing: Unfiled, then the names in order.
std::string category_lines(const std::vector<std::string>& names)
{
    std::string lines = "category 0 Unfiled id=0\n";
    for (std::size_t k = 0; k < names.size(); ++k)
        lines += "category " + std::to_string(k + 1) + " " + names[k] + " id=" + std::to_string(k + 1) + "\n";
    return lines;
}

// Palm::Memo's listing is compared whole, so category numbers, the order of the memos and their
// text are all checked at once. Rows with status 2 must leave no database.
TEST(MakeMemos, FilesAndFoldersAsPalmMemoReadsThem)
{
    if (!palm_memo_installed())
        GTEST_SKIP() << "Palm::Memo is not installed (Debian: libpalm-perl)";
    // The largest memo that fits: "Long" and its line end are 5 bytes, the x's 4090, and the
    // closing zero byte makes 4096. The file's last line end is not stored, so it does not count.
    const std::string at_limit = "Long\n" + std::string(4090, 'x');
    std::vector<std::string> fifteen;
    // The numbers are padded to two digits so that order by name is also order by number: c02
    // comes before c10.
    for (int k = 1; k <= 15; ++k)
        fifteen.push_back("c" + std::string(k < 10 ? "0" : "") + std::to_string(k));
    struct Row {
        /// What Palm::Memo lists, the status and a part of standard error.
        std::string listing;
        int status;
        std::string err;
        /// Files to make (a name ending in / is a directory) and the arguments.
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> args;
    };
    std::vector<std::pair<std::string, std::string>> fifteen_files, sixteen_files;
    std::string fifteen_listing = category_lines(fifteen);
    // A folder has to come before what is in it, because the files are made in list order and
    // mkdir does not create parents.
    fifteen_files.push_back({"notes/", ""});
    for (const std::string& name : fifteen) {
        fifteen_files.push_back({"notes/" + name + "/", ""});
        fifteen_files.push_back({"notes/" + name + "/m.txt", name + "\n"});
    }
    for (const std::string& name : fifteen)
        fifteen_listing += name + "|" + name + "\n";
    // Copies the fifteen that fit and adds one folder, so the two rows differ just in the category
    // that is one too many.
    sixteen_files = fifteen_files;
    sixteen_files.push_back({"notes/c16/", ""});
    sixteen_files.push_back({"notes/c16/m.txt", "x\n"});
    // In the listing a line end inside a memo shows as a backslash and an n, hence the doubled
    // backslashes. One more x than at_limit makes 4097 bytes, which is refused without --split.
    // With it, "Long (1/2)" and its line end take 11 bytes, 4084 x's and the zero byte fill the
    // 4096, and the other 4091 - 4084 = 7 x's go to the second part. In the first row the hidden
    // file leaves no trace, and the loose memo comes after those in folders.
    const Row rows[] = {
        {category_lines({"Home", "Work"}) + "Home|Shopping\\nmilk\nWork|Meeting\\nat 10\nUnfiled|Loose\nUnfiled|Given by name",
         0, "notes/empty.txt: empty, so no memo is made of it",
         {{"notes/", ""}, {"notes/Home/", ""}, {"notes/Work/", ""}, {"notes/Home/shop.txt", "Shopping\r\nmilk\r\n"},
          {"notes/Work/meet.txt", "Meeting\nat 10\n"}, {"notes/loose.txt", "Loose\n"}, {"notes/empty.txt", ""},
          {"notes/.hidden", "never\n"}, {"named.txt", "Given by name\n"}},
         {"memos", "notes", "named.txt"}},
        {category_lines({}) + "Unfiled|\nUnfiled|caf\xE9", 0, "", {{"empty.txt", ""}, {"cafe.txt", "caf\xC3\xA9\n"}},
         {"memos", "--keep-empty", "empty.txt", "cafe.txt"}},
        {fifteen_listing, 0, "", fifteen_files, {"memos", "notes"}},
        {"", 2, "notes/c16 would be a 16th category; Memo Pad has 15 besides Unfiled.", sixteen_files,
         {"memos", "notes"}},
        {category_lines({"fifteen-bytes-x"}) + "fifteen-bytes-x|m", 0, "",
         {{"n/", ""}, {"n/fifteen-bytes-x/", ""}, {"n/fifteen-bytes-x/m.txt", "m\n"}}, {"memos", "n"}},
        {"", 2, "the category n/sixteen-bytes-xx takes 16 bytes on the device; a category's name takes at most 15.",
         {{"n/", ""}, {"n/sixteen-bytes-xx/", ""}, {"n/sixteen-bytes-xx/m.txt", "m\n"}}, {"memos", "n"}},
        {category_lines({}) + "Unfiled|" + "Long\\n" + std::string(4090, 'x'), 0, "", {{"long.txt", at_limit + "\n"}},
         {"memos", "long.txt"}},
        {"", 2, "long.txt: its memo takes 4097 bytes, more than the 4096 Memo Pad holds; shorten it, or split it with --split.",
         {{"long.txt", at_limit + "x\n"}}, {"memos", "long.txt"}},
        {category_lines({}) + "Unfiled|Long (1/2)\\n" + std::string(4084, 'x') + "\nUnfiled|Long (2/2)\\n" +
             std::string(7, 'x'),
         0, "", {{"long.txt", at_limit + "x\n"}}, {"memos", "--split", "long.txt"}},
        {"", 2, "n/a/deep is a directory inside a category; categories are one level deep.",
         {{"n/", ""}, {"n/a/", ""}, {"n/a/deep/", ""}}, {"memos", "n"}},
        {"", 2, "n/photo.jpg: not a text: it holds a zero byte.",
         {{"n/", ""}, {"n/photo.jpg", std::string("\xFF\xD8\0\0", 4)}}, {"memos", "n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args) + " " + row.err);
        ScratchDir dir;
        for (const auto& [name, content] : row.files) {
            if (name.back() == '/')
                mkdir(dir.path(name).c_str(), 0755);
            else
                write_file(dir.path(name), content);
        }
        const std::vector<std::string> before = dir.entries();
        const RunResult made = run_kestrel_make(dir.root, row.args, dated());
        EXPECT_EQ(row.status, made.status) << made.err;
        // An empty err is found in whatever was printed, so those rows check nothing here. They
        // can't ask for silence, because a successful run prints the notice about replacing Memo
        // Pad's memos.
        EXPECT_NE(std::string::npos, made.err.find(row.err)) << made.err;
        if (row.status == 2) {
            EXPECT_EQ(before, dir.entries());
            continue;
        }
        EXPECT_NE(std::string::npos,
                  made.err.find("kestrel-make: installing MemoDB.pdb replaces every memo of Memo Pad on the device"))
            << made.err;
        // The script's output ends in a line end. The fifteen-category listing already has one and
        // the others don't, so it is added where it is missing.
        EXPECT_EQ(row.listing + (row.listing.back() == '\n' ? "" : "\n"), memos_by_palm_memo(dir.path("MemoDB.pdb")));
        const RunResult check = run_kestrel_dump(dir.root, {"--check", "MemoDB.pdb"});
        EXPECT_EQ(0, check.status) << check.out;
    }
}

// Checks the bytes of the header directly, without Palm::Memo, so it also runs where that module
// is not installed.
TEST(MakeMemos, TheMemosVariantAndItsHeader)
{
    ScratchDir dir;
    write_file(dir.path("a.txt"), "one\n");
    const RunResult made = run_kestrel_make(dir.root, {"memos", "--pmem", "a.txt"}, dated());
    EXPECT_EQ(0, made.status) << made.err;
    EXPECT_NE(std::string::npos, made.err.find("installing MemosDB-PMem.pdb replaces every memo of Memos"));
    const std::string db = read_file(dir.path("MemosDB-PMem.pdb"));
    EXPECT_EQ("MemosDB-PMem", std::string(db.c_str()));
    EXPECT_EQ("DATAPMem", db.substr(60, 8));
    // Backup bit; the app info right after the one entry and the gap, 300 bytes, then the record.
    EXPECT_EQ(0x0008, be16(db, 32));
    // The header takes 78 bytes, the one record entry 8 and the gap 2, which puts the app info at
    // 88.
    EXPECT_EQ(88u, be32(db, 52));
    // The first field of the record entry, at 78, is the record's offset: 88 + 300 = 388.
    EXPECT_EQ(388u, be32(db, 78));
    // substr runs to the end of the file, so this also shows that nothing follows the memo. The
    // line end of a.txt is gone and a zero byte closes the text.
    EXPECT_EQ(std::string("one\0", 4), db.substr(388));
    // Offset 68 is the header's seed for unique record IDs.
    EXPECT_EQ(2u, be32(db, 68));
}

// The replacement rows of kestrel where kestrel-make writes through the same sink.
TEST(MakeReplacement, OutputsAreReplacedWholeOrNotAtAll)
{
    {
        SCOPED_TRACE("an existing output is replaced, its mode kept");
        ScratchDir dir;
        write_file(dir.path("a.txt"), "new\n");
        write_file(dir.path("a.pdb"), "old database");
        chmod(dir.path("a.pdb").c_str(), 0640);
        EXPECT_EQ(0, run_kestrel_make(dir.root, {"book", "a.txt"}, dated()).status);
        EXPECT_EQ("new\n", run_kestrel_dump(dir.root, {"--text", "a.pdb"}).out);
        // The mask drops the file type bits, leaving the permissions to compare with 0640.
        EXPECT_EQ(0640u, status_of(dir.path("a.pdb")).st_mode & 07777);
        EXPECT_EQ((std::vector<std::string>{"a.pdb", "a.txt"}), dir.entries());
    }
    // Permission bits do not stop root, so the run has to be made as another user, and only root
    // can switch to one.
    if (running_as_root()) {
        SCOPED_TRACE("a refused output directory");
        ScratchDir dir;
        mkdir(dir.path("locked").c_str(), 0755);
        write_file(dir.path("a.txt"), "new\n");
        // The input and the scratch directory are opened to other users, so that the one thing
        // refused is creating a file in locked, which just its owner may write to.
        chmod(dir.path("a.txt").c_str(), 0644);
        chmod(dir.root.c_str(), 0755);
        RunOptions options = dated();
        options.unprivileged = true;
        const RunResult made = run_kestrel_make(dir.root, {"memos", "-o", "locked/MemoDB.pdb", "a.txt"}, options);
        EXPECT_EQ(2, made.status);
        EXPECT_EQ("kestrel-make: cannot create locked/MemoDB.pdb: Permission denied.\n", made.err);
        EXPECT_TRUE(list_directory(dir.path("locked")).empty());
    }
    {
        // The command names the directory and not the file, so the clash shows only once the
        // directory's files are compared with the output.
        SCOPED_TRACE("an input that is the output, in a directory of memos");
        ScratchDir dir;
        mkdir(dir.path("notes").c_str(), 0755);
        write_file(dir.path("notes/a.txt"), "memo\n");
        const RunResult made = run_kestrel_make(dir.root, {"memos", "-o", "notes/a.txt", "notes"}, dated());
        EXPECT_EQ(2, made.status);
        EXPECT_EQ("kestrel-make: notes/a.txt is the output too: give another output.\n", made.err);
        EXPECT_EQ("memo\n", read_file(dir.path("notes/a.txt")));
        EXPECT_EQ(std::vector<std::string>{"a.txt"}, list_directory(dir.path("notes")));
    }
    // SIGTERM and SIGINT can be caught by a program that wants to clean up; SIGKILL cannot, so
    // there the directory must be unchanged without any code running at the end.
    for (const int signal_number : {SIGTERM, SIGINT, SIGKILL}) {
        if (signal_number == SIGKILL && binary_is_portable())
            continue;
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string("death mid-run by ") + strsignal(signal_number) +
                         (existing ? ", existing output" : ", new output"));
            ScratchDir dir;
            if (existing)
                write_file(dir.path("book.pdb"), "old database");
            const std::vector<std::string> before = dir.entries();
            int feed[2];
            // With O_CLOEXEC the child does not keep a copy of the write end after exec, so this
            // process alone decides when the input ends.
            ASSERT_EQ(0, pipe2(feed, O_CLOEXEC));
            const pid_t child = start_kestrel_make(dir.root, {"book", "-n", "Book", "-", "book.pdb"}, dated(), feed[0]);
            // The test gives up its read end, so that if the child died early the write below
            // would fail instead of waiting for a reader that is gone.
            close(feed[0]);
            // 1 MiB is far more than a pipe holds by default on Linux (64 KiB), so once the write
            // has returned, the child must have read most of it and is in the middle of its work.
            const std::string half(1 << 20, 'h');
            ASSERT_EQ(static_cast<ssize_t>(half.size()), write(feed[1], half.data(), half.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(child, signal_number);
            // Death by a signal is expected in the shell's form, 128 plus its number: 143 for
            // SIGTERM, 130 for SIGINT, 137 for SIGKILL.
            EXPECT_EQ(128 + signal_number, wait_for(child));
            // The write end stays open until the child is dead. Closed earlier, it would signal
            // the end of the input, and the child could finish the book before the signal arrived.
            close(feed[1]);
            // Neither a partial book nor a temporary file may be left, whether or not there was an
            // output before.
            EXPECT_EQ(before, dir.entries());
            if (existing) {
                EXPECT_EQ("old database", read_file(dir.path("book.pdb")));
            }
        }
    }
}

}  // namespace

namespace {

// kestrel-dump --export gives back what kestrel-make memos was given: each
// memo a file named after its first line, in a folder named after its
// category, in UTF-8 with LF line ends, ending in one LF both ways: a memo
// holds its file's text without the last line end, and the export gives it
// back. The two exceptions: a split memo comes back as its parts, and a
// character the device lacks as "?".
TEST(MakeMemos, ExportGivesBackWhatWasMade)
{
    struct Row {
        /// The exported file, from the export's folder, and what it holds; then the file given.
        std::string exported;
        std::string holds;
        std::string file;
        std::string content;
    };
    // Without its last line end the text is 5 + 4091 = 4096 bytes, and the closing zero byte makes
    // 4097, one over the limit, so --split has to cut it in two.
    const std::string long_text = "Long\n" + std::string(4091, 'x') + "\n";
    // The first line becomes the file name with "/" and "?" turned into "_", while the memo's text
    // keeps them: "Long (1/2)" is in Long (1_2).txt. Memos given outside a category folder are
    // expected directly in the export's folder.
    const Row rows[] = {
        {"Home/Shopping.txt", "Shopping\nmilk\neggs\n", "notes/Home/shop.txt", "Shopping\nmilk\neggs\n"},
        {"Work/Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D.txt",
         "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D\n\xE2\x80\x94 and more\n",
         "notes/Work/cafe.txt", "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D\n\xE2\x80\x94 and more\n"},
        {"Loose note.txt", "Loose note\n", "notes/loose.txt", "Loose note\n"},
        // The exceptions.
        {"Snow _ man.txt", "Snow ? man\n", "notes/snow.txt", "Snow \xE2\x98\x83 man\n"},
        {"Long (1_2).txt", "Long (1/2)\n" + std::string(4084, 'x') + "\n", "notes/long.txt", long_text},
        {"Long (2_2).txt", "Long (2/2)\n" + std::string(7, 'x') + "\n", "notes/long.txt", long_text},
    };
    ScratchDir dir;
    for (const char* folder : {"notes", "notes/Home", "notes/Work"})
        mkdir(dir.path(folder).c_str(), 0755);
    // The two rows for the parts of the long memo name the same file, which is written twice with
    // the same content.
    for (const Row& row : rows)
        write_file(dir.path(row.file), row.content);
    const RunResult made = run_kestrel_make(dir.root, {"memos", "--split", "notes"}, dated());
    // Status 1 and not 0, because the snowman has no counterpart on the device. The database is
    // still made, and the export needs it.
    ASSERT_EQ(1, made.status) << made.err;
    const RunResult exported = run_kestrel_dump(dir.root, {"--export", "-d", "exported", "MemoDB.pdb"});
    ASSERT_EQ(0, exported.status) << exported.err;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = dir.path("exported/MemoDB/" + row.exported);
        // If the file is missing, the message lists the export's folder, which shows what name the
        // memo was given instead.
        ASSERT_TRUE(file_exists(path)) << testing::PrintToString(list_directory(dir.path("exported/MemoDB")));
        EXPECT_TRUE(same_bytes(row.holds, read_file(path)));
    }
}

}  // namespace

}  // namespace kestrel
