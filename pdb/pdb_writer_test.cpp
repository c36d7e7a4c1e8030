#include "pdb/pdb_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/test_support.h"

namespace {

bool append_to_string(const ByteSpan* pieces, int count, void* context)
{
    auto& out = *static_cast<std::string*>(context);
    for (int i = 0; i < count; ++i)
        out.append(reinterpret_cast<const char*>(pieces[i].bytes), pieces[i].size);
    return true;
}

std::string written_by(const std::function<void()>& write)
{
    std::string out;
    field_writer_attach(append_to_string, &out);
    write();
    EXPECT_TRUE(field_writer_flush());
    return out;
}

TEST(FieldWriter, WritesMostSignificantByteFirst)
{
    struct Row {
        std::string expected;
        std::function<void()> write;
    };
    const Row rows[] = {
        {std::string("\x7f", 1), [] { put_byte(0x17f); }},
        {std::string("\x12\x34", 2), [] { put_u16(0x1234); }},
        {std::string("\x00\x0a", 2), [] { put_u16(attribute_backup | attribute_read_only); }},
        {std::string("\x00\x00\x03\xe8", 4), [] { put_u32(1000); }},
        {std::string("\xff\xff\xff\xfe", 4), [] { put_u32(0xfffffffeu); }},
        {std::string("", 0), [] { put_bytes("abc", 0); }},
        {std::string("a\0b", 3), [] { put_bytes("a\0b", 3); }},
        {std::string("Kstr\0\0\0\0", 8), [] { put_padded_string("Kstr", 8); }},
        {std::string("\0\0\0\0", 4), [] { put_padded_string("", 4); }},
        {std::string("abc\0", 4), [] { put_padded_string("abc", 4); }},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(same_bytes(row.expected, written_by(row.write)));
}

TEST(FieldWriter, DatesCountFrom1904AndWrapAt32Bits)
{
    struct Row {
        std::uint32_t expected;
        std::time_t unix_seconds;
    };
    const Row rows[] = {
        {0x7C25B080u, 0},
        {0x7C25B081u, 1},
        {0xFFFFFFFFu, 2212122495},
        // 2040-02-06 06:28:16 UTC: the field wraps to zero.
        {0u, 2212122496},
        {0x00000001u, 2212122497},
        {0x7C25B07Fu, -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, palm_date(row.unix_seconds)) << row.unix_seconds;
}

TEST(FieldWriter, HeaderFieldsSitAtTheirOffsets)
{
    ConversionSettings settings;
    std::memcpy(settings.name, "Notes\0\0", 7);
    settings.attributes = attribute_backup | attribute_read_only;
    std::memcpy(settings.type, "TXT\0", 4);
    std::memcpy(settings.creator, "ABCD", 4);
    const std::string header = written_by([&] { write_header_fields(settings, 0x01020304u); });

    std::string expected("Notes", 5);
    expected.resize(32, '\0');
    expected += std::string("\x00\x0a" "\x00\x00" "\x01\x02\x03\x04" "\x01\x02\x03\x04", 12);
    expected += std::string(16, '\0');
    expected += std::string("TXT\0ABCD", 8);
    expected += std::string(8, '\0');
    ASSERT_EQ(76u, expected.size());
    EXPECT_TRUE(same_bytes(expected, header));

    EXPECT_TRUE(same_bytes(std::string("\x00\x00\x00\x58\x00\x00\x00\x07", 8),
                           written_by([] { write_record_entry(88, 7); })));
    EXPECT_TRUE(same_bytes(std::string(2, '\0'), written_by([] { write_gap(); })));
}

}  // namespace

