/*
 * Checks same_bytes, the comparison other tests use for binary output, both when it accepts and
 * when it reports. Equal pairs must pass, including empty strings and bytes after an embedded
 * zero. Each differing pair must fail with an exact message: the offset, both lengths and a hex
 * dump of each side near the difference.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {

namespace {

// Each byte equals its own offset, so a dump of the result shows at a glance whether rows and
// columns line up. Past 255 the values would wrap; the tests here stay at 64 or below.
std::string counting(std::size_t length)
{
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

TEST(SameBytes, EqualStringsPass)
{
    EXPECT_TRUE(same_bytes("", ""));
    // The explicit length keeps the bytes after the zero; from a bare literal the string would end
    // at "a".
    EXPECT_TRUE(same_bytes(std::string("a\0\nb", 4), std::string("a\0\nb", 4)));
}

TEST(SameBytes, ReportsTheFirstDifferenceWithTheBytesAroundIt)
{
    std::string late = counting(64);
    // Offset 40 is 0x28, so the bracket belongs in row 0x20 at column 8, where 28 becomes 58. Of
    // the four rows, the one at 0 must be left out.
    late[40] = 'X';
    std::string row_end = counting(20);
    // Offset 15 is the last column of its row, so the closing bracket lands next to the text
    // column. The newline must show as a dot there, not break the line.
    row_end[15] = '\n';
    // The rows below are filled by position: swapping expected and actual would still compile.
    struct Row {
        std::string expected_message;
        std::string expected;
        std::string actual;
    };
    const Row rows[] = {
        {"first difference at offset 4 (0x4) of 8 expected and 8 actual bytes\n"
         "expected:\n"
         "  00000000  4e 6f 74 65[73]00 00 00                          Notes...\n"
         "actual:\n"
         "  00000000  4e 6f 74 65[7a]00 00 00                          Notez...\n",
         std::string("Notes\0\0\0", 8), std::string("Notez\0\0\0", 8)},
        // Only the rows next to the difference, not the first one.
        {"first difference at offset 40 (0x28) of 64 expected and 64 actual bytes\n"
         "expected:\n"
         "  00000010  10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f  ................\n"
         "  00000020  20 21 22 23 24 25 26 27[28]29 2a 2b 2c 2d 2e 2f   !\"#$%&'()*+,-./\n"
         "  00000030  30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  0123456789:;<=>?\n"
         "actual:\n"
         "  00000010  10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f  ................\n"
         "  00000020  20 21 22 23 24 25 26 27[58]29 2a 2b 2c 2d 2e 2f   !\"#$%&'X)*+,-./\n"
         "  00000030  30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  0123456789:;<=>?\n",
         counting(64), late},
        {"first difference at offset 15 (0xf) of 20 expected and 20 actual bytes\n"
         "expected:\n"
         "  00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e[0f] ................\n"
         "  00000010  10 11 12 13                                      ....\n"
         "actual:\n"
         "  00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e[0a] ................\n"
         "  00000010  10 11 12 13                                      ....\n",
         counting(20), row_end},
        // One side stops where the other goes on.
        {"first difference at offset 3 (0x3) of 5 expected and 3 actual bytes\n"
         "expected:\n"
         "  00000000  61 62 63[64]65                                   abcde\n"
         "actual:\n"
         "  00000000  61 62 63[  ]                                     abc\n"
         "  (ends at offset 3)\n",
         "abcde", "abc"},
        {"first difference at offset 0 (0x0) of 0 expected and 1 actual bytes\n"
         "expected:\n"
         "  (ends at offset 0)\n"
         "actual:\n"
         "  00000000 [78]                                              x\n",
         "", "x"},
    };
    for (const Row& row : rows) {
        const ::testing::AssertionResult result = same_bytes(row.expected, row.actual);
        EXPECT_FALSE(result);
        // The whole text is compared, spacing included, so a change to the dump's layout must be
        // made in these rows too.
        EXPECT_EQ(row.expected_message, result.message());
    }
}

}  // namespace

}  // namespace kestrel
