#include "text/line_cursor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "os/mapped_read.h"
#include "tests/reference_lines.h"

namespace kestrel {

namespace {

const unsigned char* bytes_of(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

/// The lines of a whole text as the chunked scan finds them, taken one after another.
struct TakenLines {
    explicit TakenLines(const std::string& input)
        : text(input), starts(input.size() + 1), record_lengths(input.size() + 1)
    {
        LineCursor scan;
        line_cursor_start(scan, LineTable{starts.data(), record_lengths.data(), starts.size()});
        line_cursor_feed(scan, bytes_of(text), text.size());
        line_cursor_finish(scan);
        count = scan.lines;
    }

    /// Takes the next line. With a destination the line is stored there
    /// zero-terminated, cut to capacity - 1 bytes. False when no line is left.
    bool next(char* destination, std::size_t capacity)
    {
        if (taken == count)
            return false;
        line_start = static_cast<std::size_t>(starts[taken]);
        std::size_t end = line_start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n')
            end++;
        line_length = end - line_start;
        line_kept = static_cast<std::size_t>(record_lengths[taken] - 1);
        taken++;
        if (destination != nullptr && capacity > 0) {
            const std::size_t count_copied = line_length < capacity - 1 ? line_length : capacity - 1;
            text.copy(destination, count_copied, line_start);
            destination[count_copied] = '\0';
        }
        return true;
    }

    const std::string& text;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> record_lengths;
    std::uint64_t count = 0;
    std::uint64_t taken = 0;
    /// The line taken last: its first byte, its length without the line end,
    /// and its bytes before its first zero byte.
    std::size_t line_start = 0;
    std::size_t line_length = 0;
    std::size_t line_kept = 0;
};

std::vector<std::string> cursor_lines(const std::string& input)
{
    TakenLines cursor(input);
    std::vector<std::string> lines;
    std::string record(input.size() + 1, 'X');
    while (cursor.next(record.data(), record.size()))
        lines.push_back(record.c_str());
    return lines;
}

/// What a scan found: the line count and the lines noted, as (start, record length).
struct ScannedLines {
    std::uint64_t count = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    bool operator==(const ScannedLines& other) const
    {
        return count == other.count && spans == other.spans;
    }
};

void PrintTo(const ScannedLines& lines, std::ostream* os)
{
    *os << lines.count << " lines " << ::testing::PrintToString(lines.spans);
}

/// A table of its own for each scan, of room entries.
struct OwnTable {
    explicit OwnTable(std::uint64_t room)
        : starts(room), record_lengths(room)
    {
    }
    LineTable table()
    {
        return LineTable{starts.data(), record_lengths.data(), starts.size()};
    }
    ScannedLines noted(std::uint64_t count) const
    {
        ScannedLines lines{count, {}};
        for (std::uint64_t j = 0; j < count && j < starts.size(); ++j)
            lines.spans.emplace_back(starts[j], record_lengths[j]);
        return lines;
    }
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> record_lengths;
};

LineScanParts threaded(int threads)
{
    static OwnTable part_tables[max_line_scan_parts - 1] = {OwnTable(max_record_count), OwnTable(max_record_count),
                                                            OwnTable(max_record_count)};
    LineScanParts parts;
    parts.threads = threads;
    parts.split_length = 0;
    parts.run = read_mapping_in_parts;
    for (int k = 0; k + 1 < max_line_scan_parts; ++k)
        parts.part_tables[k] = part_tables[k].table();
    return parts;
}

ScannedLines scanned(const std::string& input, int threads = 1, std::uint64_t room = max_record_count)
{
    OwnTable own(room);
    std::uint64_t count = 0;
    EXPECT_TRUE(scan_lines(bytes_of(input), input.size(), own.table(), threaded(threads), count));
    return own.noted(count);
}

ScannedLines reference_scan(const std::string& input, std::uint64_t room = max_record_count)
{
    ScannedLines lines;
    for (const ReferenceLine& line : reference_lines(input)) {
        if (lines.count++ < room)
            lines.spans.emplace_back(line.start, line.kept + 1);
    }
    return lines;
}

/// The chunked scan of input fed in the pieces the cuts (ascending offsets) make of it.
ScannedLines chunked_scan(const std::string& input, const std::vector<std::size_t>& cuts,
                          std::uint64_t room = max_record_count)
{
    OwnTable own(room);
    LineCursor scan;
    line_cursor_start(scan, own.table());
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (const std::size_t end : ends) {
        // Each chunk in a buffer of its own, so that no read strays past it unseen.
        const std::string chunk = input.substr(from, end - from);
        line_cursor_feed(scan, bytes_of(chunk), chunk.size());
        from = end;
    }
    line_cursor_finish(scan);
    return own.noted(scan.lines);
}

TEST(LineCursor, SplitsAtEveryKindOfLineEnd)
{
    struct Row {
        std::vector<std::string> expected;
        std::string input;
    };
    const Row rows[] = {
        {{}, ""},
        {{""}, "\n"},
        {{""}, "\r"},
        {{""}, "\r\n"},
        {{""}, "\n\r"},
        {{"", ""}, "\n\n"},
        {{"", ""}, "\r\r"},
        {{"abc"}, "abc"},
        {{"abc"}, "abc\n"},
        {{"one", "two"}, "one\r\ntwo\r\n"},
        {{"a", "", "b"}, "a\n\nb"},
        {{"", ""}, "\r\n\r\n"},
        {{"x", ""}, "x\r\r\n"},
        {{"a", "b"}, "a\n\rb"},
        // Pairs are taken from the left: CR LF, then a lone CR.
        {{"a", "", "b"}, "a\r\n\rb"},
        {{"a", "", "b"}, "a\n\r\nb"},
        {{"mac", "unix", "dos", "last"}, "mac\runix\ndos\r\nlast"},
        // Bytes up to the zero are kept; the line still ends at its line end.
        {{"a", "next"}, std::string("a\0b\nnext", 8)},
        {{"", "x"}, std::string("\0zz\nx", 5)},
        {{"tab\there"}, "tab\there\n"},
        // Long enough for the wide search: stops deep inside and at the ends of blocks.
        {{std::string(70, 'a'), std::string(65, 'c')},
         std::string(70, 'a') + '\0' + std::string(20, 'b') + "\r\n" + std::string(65, 'c')},
        {{std::string(63, 'x'), std::string(64, 'y'), std::string(200, 'z')},
         std::string(63, 'x') + "\n" + std::string(64, 'y') + "\r" + std::string(200, 'z')},
        // Runs of zeros across blocks, with a line end among them: the next line's zero still counts.
        {{"", "b", "c"},
         std::string(150, '\0') + "x\n" + "b" + std::string(70, '\0') + "y\r\n" + "c" + std::string(3, '\0') + "\n"},
        {{"a", "", ""}, std::string("a\0\0\n\0\0\r\0", 8)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, cursor_lines(row.input)) << ::testing::PrintToString(row.input);
        EXPECT_EQ(reference_scan(row.input), scanned(row.input)) << ::testing::PrintToString(row.input);
    }
}

TEST(LineCursor, CountsWithoutADestinationAndMeasuresRecords)
{
    struct Row {
        std::uint64_t expected_lines;
        std::vector<std::uint64_t> expected_record_lengths;
        std::string input;
    };
    const Row rows[] = {
        {0, {}, ""},
        {1, {1}, "\n"},
        {3, {2, 1, 2}, "a\n\nb"},
        {2, {2, 1}, "x\r\r\n"},
        {3, {2, 1, 2}, "a\r\n\rb"},
        {2, {2, 2}, std::string("a\0b\rc", 5)},
        {1, {1}, std::string("\0\0\0", 3)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected_lines, scanned(row.input).count);
        TakenLines cursor(row.input);
        std::vector<std::uint64_t> record_lengths;
        while (cursor.next(nullptr, 0))
            record_lengths.push_back(cursor.line_kept + 1);
        EXPECT_EQ(row.expected_record_lengths, record_lengths)
            << ::testing::PrintToString(row.input);
    }
}

// The scan of a whole image and the cursor must find the lines the
// independent splitter finds, block edges and all.
TEST(LineCursor, ScanAndCursorAgreeWithTheSplitterOnRandomInputs)
{
    std::mt19937 generator(20261222);
    const char alphabet[] = {'a', 'b', '\r', '\n', '\0'};
    for (int round = 0; round < 3000; ++round) {
        std::string input(generator() % 300, 'x');
        // Some inputs are mostly text, some mostly line ends and zeros.
        const unsigned text_share = generator() % 4;
        for (char& byte : input)
            byte = generator() % 4 < text_share ? 'x' : alphabet[generator() % 5];
        SCOPED_TRACE(::testing::PrintToString(input));
        const std::vector<ReferenceLine> expected = reference_lines(input);
        EXPECT_EQ(reference_scan(input), scanned(input));
        TakenLines cursor(input);
        std::vector<ReferenceLine> taken;
        while (cursor.next(nullptr, 0)) {
            taken.push_back(ReferenceLine{cursor.line_start, cursor.line_length, cursor.line_kept});
            ASSERT_LE(taken.size(), expected.size());
        }
        EXPECT_EQ(expected, taken);
    }
}

// A large image is scanned in parts on threads of their own; each part must
// start on a line of its own, or a CR LF, a zero byte or a line cut in two
// at a part's edge would change the lines found.
TEST(LineCursor, PartsOnThreadsFindTheSameLines)
{
    std::vector<std::string> inputs = {
        "", "abc", "a\r\nb", "a\n\rb\r\n", "\r\n\r\n\r\n\r\n", "abc\n\n\n\n\n\n",
        std::string("a\0b\nc\0\r\nd\0", 11), std::string(5000, 'x'), std::string(5000, 'x') + "\ny",
    };
    std::string many;
    for (int i = 0; i < 70000; ++i)
        many += i % 3 == 0 ? "ab\r\n" : i % 3 == 1 ? std::string("c\0d\n", 4) : "\n\r";
    inputs.push_back(many);
    std::mt19937 generator(20261223);
    const char alphabet[] = {'a', '\r', '\n', '\0'};
    for (int round = 0; round < 500; ++round) {
        std::string input(generator() % 200, 'x');
        for (char& byte : input)
            byte = generator() % 2 ? 'x' : alphabet[generator() % 4];
        inputs.push_back(input);
    }
    for (const std::string& input : inputs) {
        SCOPED_TRACE(::testing::PrintToString(input.substr(0, 40)) + " of " + std::to_string(input.size()));
        const ScannedLines one = scanned(input, 1);
        for (const int threads : {2, 3, 4})
            EXPECT_EQ(one, scanned(input, threads)) << threads << " threads";
    }
}

// A page that vanishes under a thread of the scan ends it with false
// instead of killing the process or leaving a thread behind. The image maps
// 16 MiB of a file that holds 13: the last part runs past its end.
TEST(LineCursor, ImageCutShortUnderAPartIsReported)
{
    const std::size_t length = std::size_t{16} << 20;
    const int fd = memfd_create("cut", 0);
    ASSERT_GE(fd, 0);
    const std::string line = std::string(1023, 'x') + "\n";
    for (std::size_t at = 0; at < (std::size_t{13} << 20); at += line.size())
        ASSERT_EQ(static_cast<ssize_t>(line.size()), write(fd, line.data(), line.size()));
    void* image = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, image);
    OwnTable own(max_record_count);
    std::uint64_t lines = 0;
    EXPECT_FALSE(scan_lines(static_cast<const unsigned char*>(image), length, own.table(), threaded(4), lines));
    munmap(image, length);
    close(fd);
}

TEST(LineCursor, CutsToCapacity)
{
    const std::string input = "abcdef\ngh";
    TakenLines cursor(input);
    char record[4] = {'X', 'X', 'X', 'X'};
    ASSERT_TRUE(cursor.next(record, 4));
    EXPECT_EQ(std::string("abc"), record);
    ASSERT_TRUE(cursor.next(record, 1));
    EXPECT_EQ(std::string(""), record);
    EXPECT_FALSE(cursor.next(record, 4));
    EXPECT_FALSE(cursor.next(record, 4));
}

/// Tallies input in the pieces that the cuts (ascending offsets) make of it;
/// returns the bytes taken before line limit + 1 began, or the whole size.
std::size_t tally_in_pieces(const std::string& input, const std::vector<std::size_t>& cuts,
                            std::uint64_t limit, LineTally& tally)
{
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (std::size_t end : ends) {
        const std::size_t taken = tally_lines(tally, bytes_of(input) + from, end - from, limit);
        if (taken < end - from)
            return from + taken;
        from = end;
    }
    return input.size();
}

// A stream's lines are counted a read at a time; wherever the reads are cut,
// the count must be the one of the whole image, and a stop at the limit must
// fall exactly where the first line past it begins.
TEST(LineTally, AgreesWithTheCursorWhereverTheReadsAreCut)
{
    const std::string inputs[] = {
        "",
        "\n",
        "\r\n",
        "\n\r",
        "\r\r",
        "\n\n",
        "a\r\nb",
        "a\n\rb\r",
        "a\r\n\rb",
        "x\r\r\n",
        "mac\runix\ndos\r\n\r\nlast",
        std::string("a\0b\r\n\0\n\rz", 9),
        "\r\n\r\n\n\r\n\r\r\r\n\n",
        std::string(40, 'w') + "\r" + std::string(70, 'v') + "\n\r\n" + std::string(17, 'u'),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(::testing::PrintToString(input));
        std::vector<std::size_t> line_starts;
        for (const ReferenceLine& line : reference_lines(input))
            line_starts.push_back(line.start);
        const auto expected_lines = static_cast<std::uint64_t>(line_starts.size());
        std::vector<std::vector<std::size_t>> splits = {{}};
        for (std::size_t a = 0; a <= input.size(); ++a) {
            splits.push_back({a});
            for (std::size_t b = a; b <= input.size() && input.size() <= 40; ++b)
                splits.push_back({a, b});
        }
        for (const std::vector<std::size_t>& cuts : splits) {
            LineTally whole;
            EXPECT_EQ(input.size(), tally_in_pieces(input, cuts, max_record_count, whole));
            EXPECT_EQ(expected_lines, whole.lines);
            for (std::uint64_t limit = 0; limit < expected_lines; ++limit) {
                LineTally stopped;
                EXPECT_EQ(line_starts[static_cast<std::size_t>(limit)],
                          tally_in_pieces(input, cuts, limit, stopped))
                    << "limit " << limit;
                EXPECT_EQ(limit, stopped.lines);
            }
        }
    }
}

// A 4 GiB image costs no memory when every 128 KiB of it maps the same page
// cache: one line of 131071 bytes and its LF.
struct RepeatedImage {
    explicit RepeatedImage(std::size_t chunks)
        : length(chunks * chunk)
    {
        const int fd = memfd_create("line", 0);
        const std::string line = std::string(chunk - 1, 'a') + "\n";
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(chunk))
            return;
        void* base = mmap(nullptr, length, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED)
            return;
        bytes = static_cast<unsigned char*>(base);
        for (std::size_t i = 0; i < chunks; ++i) {
            if (mmap(bytes + i * chunk, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) ==
                MAP_FAILED) {
                munmap(bytes, length);
                bytes = nullptr;
                break;
            }
        }
        close(fd);
    }
    ~RepeatedImage()
    {
        if (bytes != nullptr)
            munmap(bytes, length);
    }
    static constexpr std::size_t chunk = 131072;
    std::size_t length;
    unsigned char* bytes = nullptr;
};

TEST(TextRecords, LastRecordMustStartWithin32Bits)
{
    struct Row {
        bool expected_fit;
        std::uint32_t lines;
    };
    // 32766 lines: the last record starts at 4294836288; 32767: at 4294967368.
    const Row rows[] = {{true, 32766}, {false, 32767}};
    for (const Row& row : rows) {
        RepeatedImage image(row.lines);
        if (image.bytes == nullptr)
            GTEST_SKIP() << "cannot map a repeated 4 GiB image here";
        OwnTable own(max_record_count);
        std::uint64_t lines = 0;
        ASSERT_TRUE(scan_lines(image.bytes, image.length, own.table(), threaded(4), lines));
        EXPECT_EQ(row.lines, lines);
        EXPECT_EQ(row.expected_fit, record_list_fits(own.record_lengths.data(), row.lines))
            << row.lines;
    }
}

// A text read a chunk at a time must give the lines of the whole image,
// wherever the chunks are cut: inside a line, between a CR and its LF,
// around a zero byte, into empty chunks.
TEST(ChunkedScan, FindsTheLinesOfTheWholeImageWhereverTheChunksAreCut)
{
    const std::string inputs[] = {
        "",
        "\n",
        "\r\n",
        "\n\r",
        "\r\r",
        "a\r\nb",
        "a\n\rb\r",
        "a\r\n\rb",
        "x\r\r\n",
        std::string("a\0b\r\n\0\n\rz", 9),
        std::string("\0\0\r\0", 4),
        "\r\n\r\n\n\r\n\r\r\r\n\n",
        std::string(40, 'w') + "\r" + std::string(70, 'v') + "\n\r\n" + std::string(17, 'u'),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(::testing::PrintToString(input));
        const ScannedLines whole = scanned(input);
        for (std::size_t a = 0; a <= input.size(); ++a) {
            EXPECT_EQ(whole, chunked_scan(input, {a})) << "cut at " << a;
            for (std::size_t b = a; b <= input.size() && input.size() <= 40; ++b)
                EXPECT_EQ(whole, chunked_scan(input, {a, b})) << "cut at " << a << " and " << b;
        }
        std::vector<std::size_t> every_byte;
        for (std::size_t a = 0; a <= input.size(); ++a)
            every_byte.push_back(a);
        EXPECT_EQ(whole, chunked_scan(input, every_byte)) << "a byte at a time";
    }

    std::mt19937 generator(20261224);
    const char alphabet[] = {'a', '\r', '\n', '\0'};
    for (int round = 0; round < 300; ++round) {
        std::string input(generator() % 2000, 'x');
        for (char& byte : input)
            byte = generator() % 3 ? 'x' : alphabet[generator() % 4];
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < input.size(); at += generator() % 200)
            cuts.push_back(at);
        SCOPED_TRACE(::testing::PrintToString(input) + " cut at " + ::testing::PrintToString(cuts));
        EXPECT_EQ(scanned(input), chunked_scan(input, cuts));
    }
}

// Past the table's room the lines are still counted, as the record limit needs.
TEST(ChunkedScan, NotesTheFirstLinesAndCountsTheRest)
{
    struct Row {
        std::uint64_t expected_count;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected_spans;
        std::uint64_t room;
        std::string input;
    };
    const Row rows[] = {
        {5, {{0, 2}, {2, 2}, {4, 1}}, 3, "a\nb\n\nc\nd"},
        {5, {}, 0, "a\nb\n\nc\nd"},
        {2, {{0, 3}}, 1, std::string("ab\0c\r\nd", 8)},
    };
    for (const Row& row : rows) {
        ScannedLines expected;
        expected.count = row.expected_count;
        expected.spans = row.expected_spans;
        EXPECT_EQ(expected, chunked_scan(row.input, {3}, row.room)) << ::testing::PrintToString(row.input);
        EXPECT_EQ(expected, scanned(row.input, 1, row.room)) << ::testing::PrintToString(row.input);
    }
}

// Offsets are 64 bits wherever the text comes from: a text of more than
// 4 GiB fed as the same 1 MiB line over and over.
TEST(ChunkedScan, CountsOffsetsPastFourGiB)
{
    const std::string chunk = std::string((1u << 20) - 1, 'a') + "\n";
    constexpr std::uint64_t chunks = 4100;
    OwnTable own(max_record_count);
    LineCursor scan;
    line_cursor_start(scan, own.table());
    for (std::uint64_t k = 0; k < chunks; ++k)
        line_cursor_feed(scan, bytes_of(chunk), chunk.size());
    const std::string tail("tail\0zz", 7);
    line_cursor_feed(scan, bytes_of(tail), tail.size());
    line_cursor_finish(scan);
    ASSERT_EQ(chunks + 1, scan.lines);
    EXPECT_EQ((chunks - 1) << 20, own.starts[chunks - 1]);
    EXPECT_EQ(std::uint64_t{1} << 20, own.record_lengths[chunks - 1]);
    EXPECT_EQ(chunks << 20, own.starts[chunks]);
    EXPECT_EQ(5u, own.record_lengths[chunks]);
}

}  // namespace

}  // namespace kestrel
