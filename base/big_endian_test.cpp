/*
 * Checks that the 16- and 32-bit stores and loads put the most significant byte first, each
 * direction tested on its own against written-out bytes, so that two mistakes that cancel out in a
 * round trip still fail.
 */
#include "base/big_endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kestrel {

namespace {

// The expected bytes are written out here, not made by the header, since the
// tests' own database layouts are built with it.
TEST(BigEndian, MostSignificantByteFirstBothWays)
{
    struct Row {
        std::string expected_bytes;
        std::uint32_t value;
    };
    // The explicit lengths keep the zero bytes, at which a plain literal would end. 0x89ABCDEF has
    // four different bytes, each with its top bit set, so a swapped or sign-extended byte shows.
    const Row rows32[] = {
        {std::string("\x00\x00\x00\x00", 4), 0},
        {std::string("\x00\x00\x00\x01", 4), 1},
        {std::string("\x89\xAB\xCD\xEF", 4), 0x89ABCDEFu},
        {std::string("\xFF\xFF\xFF\xFF", 4), 0xFFFFFFFFu},
    };
    for (const Row& row : rows32) {
        unsigned char field[4] = {};
        kestrel::store_be32(field, row.value);
        EXPECT_EQ(row.expected_bytes, std::string(reinterpret_cast<const char*>(field), 4)) << row.value;
        EXPECT_EQ(row.value, kestrel::load_be32(reinterpret_cast<const unsigned char*>(row.expected_bytes.data())));
    }
    const Row rows16[] = {
        {std::string("\x00\x01", 2), 1},
        {std::string("\x89\xAB", 2), 0x89AB},
        {std::string("\xFF\xFF", 2), 0xFFFF},
    };
    for (const Row& row : rows16) {
        unsigned char field[2] = {};
        kestrel::store_be16(field, static_cast<std::uint16_t>(row.value));
        EXPECT_EQ(row.expected_bytes, std::string(reinterpret_cast<const char*>(field), 2)) << row.value;
        EXPECT_EQ(row.value, kestrel::load_be16(reinterpret_cast<const unsigned char*>(row.expected_bytes.data())));
    }
}

}  // namespace

}  // namespace kestrel
