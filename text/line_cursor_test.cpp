#include "text/line_cursor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>
#include <string>
#include <vector>

namespace {

const unsigned char* bytes_of(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::vector<std::string> lines_of(const std::string& input)
{
    line_cursor_reset(bytes_of(input), static_cast<long>(input.size()));
    std::vector<std::string> lines;
    std::string record(input.size() + 1, 'X');
    while (line_cursor_next(record.data(), static_cast<long>(record.size())))
        lines.push_back(record.c_str());
    return lines;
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
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, lines_of(row.input)) << ::testing::PrintToString(row.input);
}

TEST(LineCursor, CountsWithoutADestinationAndMeasuresRecords)
{
    struct Row {
        long expected_lines;
        std::vector<long> expected_record_lengths;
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
        const long length = static_cast<long>(row.input.size());
        EXPECT_EQ(row.expected_lines, count_lines(bytes_of(row.input), length));
        line_cursor_reset(bytes_of(row.input), length);
        std::vector<long> record_lengths;
        while (line_cursor_next(nullptr, 0))
            record_lengths.push_back(line_record_length());
        EXPECT_EQ(row.expected_record_lengths, record_lengths)
            << ::testing::PrintToString(row.input);
    }
}

// count_lines measures the lines with a search of its own; it must find the
// same lines as the cursor, block edges and all.
TEST(LineCursor, CountAgreesWithTheCursorOnRandomInputs)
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
        const long length = static_cast<long>(input.size());
        const long lines = count_lines(bytes_of(input), length);
        line_cursor_reset(bytes_of(input), length);
        long j = 0;
        for (; line_cursor_next(nullptr, 0); ++j) {
            ASSERT_LT(j, lines);
            EXPECT_EQ(line_cursor.line_start, line_spans[j].start) << "line " << j;
            EXPECT_EQ(line_record_length(), line_spans[j].record_length) << "line " << j;
        }
        EXPECT_EQ(j, lines);
    }
}

struct CountedLines {
    long count;
    std::vector<std::pair<long, long>> spans;
    bool operator==(const CountedLines& other) const
    {
        return count == other.count && spans == other.spans;
    }
};

CountedLines count_with_threads(const std::string& input, int threads)
{
    const LineScanSettings saved = line_scan_settings;
    line_scan_settings = LineScanSettings{0, threads};
    CountedLines counted{count_lines(bytes_of(input), static_cast<long>(input.size())), {}};
    line_scan_settings = saved;
    const long stored = counted.count < max_record_count ? counted.count : max_record_count;
    for (long j = 0; j < stored; ++j)
        counted.spans.emplace_back(line_spans[j].start, line_spans[j].record_length);
    return counted;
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
        const CountedLines one = count_with_threads(input, 1);
        for (const int threads : {2, 3, 4})
            EXPECT_EQ(one, count_with_threads(input, threads)) << threads << " threads";
    }
}

void leave_the_scan(int)
{
    escape_line_scan();
    std::abort();
}

// A page that vanishes under a thread of the scan ends the count with -1
// instead of killing the process or leaving a thread behind. The image maps
// 16 MiB of a file that holds 13: the last part runs past its end.
TEST(LineCursor, ImageCutShortUnderAPartIsReported)
{
    const long length = 16L << 20;
    const int fd = memfd_create("cut", 0);
    ASSERT_GE(fd, 0);
    const std::string line = std::string(1023, 'x') + "\n";
    for (long at = 0; at < (13L << 20); at += static_cast<long>(line.size()))
        ASSERT_EQ(static_cast<ssize_t>(line.size()), write(fd, line.data(), line.size()));
    void* image = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, image);
    struct sigaction on_bus_error {};
    struct sigaction previous {};
    on_bus_error.sa_handler = leave_the_scan;
    sigemptyset(&on_bus_error.sa_mask);
    sigaction(SIGBUS, &on_bus_error, &previous);
    const LineScanSettings saved = line_scan_settings;
    line_scan_settings = LineScanSettings{0, 4};
    EXPECT_EQ(-1, count_lines(static_cast<const unsigned char*>(image), length));
    line_scan_settings = saved;
    sigaction(SIGBUS, &previous, nullptr);
    munmap(image, static_cast<std::size_t>(length));
    close(fd);
}

TEST(LineCursor, CutsToCapacity)
{
    const std::string input = "abcdef\ngh";
    line_cursor_reset(bytes_of(input), static_cast<long>(input.size()));
    char record[4] = {'X', 'X', 'X', 'X'};
    ASSERT_TRUE(line_cursor_next(record, 4));
    EXPECT_EQ(std::string("abc"), record);
    ASSERT_TRUE(line_cursor_next(record, 1));
    EXPECT_EQ(std::string(""), record);
    EXPECT_FALSE(line_cursor_next(record, 4));
    EXPECT_FALSE(line_cursor_next(record, 4));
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
        const long expected_lines = count_lines(bytes_of(input), static_cast<long>(input.size()));
        std::vector<std::size_t> line_starts;
        for (long j = 0; j < expected_lines; ++j)
            line_starts.push_back(static_cast<std::size_t>(line_spans[j].start));
        std::vector<std::vector<std::size_t>> splits = {{}};
        for (std::size_t a = 0; a <= input.size(); ++a) {
            splits.push_back({a});
            for (std::size_t b = a; b <= input.size() && input.size() <= 40; ++b)
                splits.push_back({a, b});
        }
        for (const std::vector<std::size_t>& cuts : splits) {
            LineTally whole;
            EXPECT_EQ(input.size(), tally_in_pieces(input, cuts, max_record_count, whole));
            EXPECT_EQ(static_cast<std::uint64_t>(expected_lines), whole.lines);
            for (long limit = 0; limit < expected_lines; ++limit) {
                LineTally stopped;
                EXPECT_EQ(line_starts[static_cast<std::size_t>(limit)],
                          tally_in_pieces(input, cuts, static_cast<std::uint64_t>(limit), stopped))
                    << "limit " << limit;
                EXPECT_EQ(static_cast<std::uint64_t>(limit), stopped.lines);
            }
        }
    }
}

// A 4 GiB image costs no memory when every 128 KiB of it maps the same page
// cache: one line of 131071 bytes and its LF.
struct RepeatedImage {
    explicit RepeatedImage(long chunks)
        : length(chunks * chunk)
    {
        const int fd = memfd_create("line", 0);
        const std::string line = std::string(chunk - 1, 'a') + "\n";
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(chunk))
            return;
        void* base = mmap(nullptr, static_cast<std::size_t>(length), PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED)
            return;
        bytes = static_cast<unsigned char*>(base);
        for (long i = 0; i < chunks; ++i) {
            if (mmap(bytes + i * chunk, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) ==
                MAP_FAILED) {
                munmap(bytes, static_cast<std::size_t>(length));
                bytes = nullptr;
                break;
            }
        }
        close(fd);
    }
    ~RepeatedImage()
    {
        if (bytes != nullptr)
            munmap(bytes, static_cast<std::size_t>(length));
    }
    static constexpr long chunk = 131072;
    long length;
    unsigned char* bytes = nullptr;
};

TEST(TextRecords, LastRecordMustStartWithin32Bits)
{
    struct Row {
        bool expected_fit;
        long lines;
    };
    // 32766 lines: the last record starts at 4294836288; 32767: at 4294967368.
    const Row rows[] = {{true, 32766}, {false, 32767}};
    for (const Row& row : rows) {
        RepeatedImage image(row.lines);
        if (image.bytes == nullptr)
            GTEST_SKIP() << "cannot map a repeated 4 GiB image here";
        EXPECT_EQ(row.lines, count_lines(image.bytes, image.length));
        EXPECT_EQ(row.expected_fit, text_records_fit(row.lines))
            << row.lines;
    }
}

}  // namespace
