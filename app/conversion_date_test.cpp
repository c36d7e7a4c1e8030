/*
 * Runs read_conversion_date over a table of variable values against a fixed clock. Unset and empty
 * take the clock's date, plain decimals give their own date wrapped to 32 bits, and signs, spaces,
 * trailing characters or values past 64 bits are refused. The captured messages are compared for
 * accepted rows too, so success must write nothing.
 */
#include "app/conversion_date.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"

namespace kestrel {

namespace {

constexpr std::time_t clock_now = 1766400000;

std::string refusal(const std::string& value)
{
    // value goes in as it stands, so a row with control bytes must pass the escaped form that the
    // message shows.
    return "SOURCE_DATE_EPOCH must be a decimal number of seconds since 1970, not \"" + value +
           "\".\n";
}

TEST(ConversionDate, ClockOrSourceDateEpoch)
{
    struct Row {
        bool expected_ok;
        std::uint32_t expected_date;
        std::string expected_err;
        /// Null when the variable is unset.
        const char* value;
    };
    // 1766400000 + 2082844800 = 3849244800, still below 2^32, so the clock rows do not wrap.
    const std::uint32_t clock_date = static_cast<std::uint32_t>(clock_now) + 2082844800u;
    const Row rows[] = {
        {true, clock_date, "", nullptr},
        {true, clock_date, "", ""},
        {true, 0x7C25B080u, "", "0"},
        {true, 0x7C25B087u, "", "0007"},
        {true, 0xE74F9DC1u, "", "1797909825"},
        // 2040-02-06T06:28:15Z, the last second the field holds, and the next.
        {true, 0xFFFFFFFFu, "", "2212122495"},
        {true, 0x00000000u, "", "2212122496"},
        // The largest 64-bit value keeps its low 32 bits, as the clock would.
        {true, 0x7C25B07Fu, "", "18446744073709551615"},
        {false, 0, refusal("18446744073709551616"), "18446744073709551616"},
        {false, 0, refusal("99999999999999999999"), "99999999999999999999"},
        {false, 0, refusal("-1"), "-1"},
        {false, 0, refusal("+5"), "+5"},
        {false, 0, refusal("1e9"), "1e9"},
        {false, 0, refusal(" 5"), " 5"},
        {false, 0, refusal("5\\033[2J\\302\\233\\233"), "5\033[2J\xc2\x9b\x9b"},
        {false, 0, refusal("5 "), "5 "},
        {false, 0, refusal("5x"), "5x"},
        {false, 0, refusal("0x10"), "0x10"},
        {false, 0, refusal("%s%n"), "%s%n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
        std::FILE* err = open_capture();
        std::uint32_t date = 0;
        const bool ok = read_conversion_date(row.value, clock_now, date, err);
        EXPECT_EQ(row.expected_err, close_capture(err));
        EXPECT_EQ(row.expected_ok, ok);
        // A refusal returns before the date is assigned, so only accepted rows have one to
        // compare.
        if (ok) {
            EXPECT_EQ(row.expected_date, date);
        }
    }
}

}  // namespace

}  // namespace kestrel
