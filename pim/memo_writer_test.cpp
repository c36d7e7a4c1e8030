// Memo Pad databases: the application info of both variants, memos cut to fit, what becomes of each file, the records' categories.
#include "pim/memo_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pdb/pdb_reader.h"

namespace kestrel {

namespace {

std::vector<unsigned char> bytes_of(const std::string& text)
{
    // Copies by length, so a zero inside the text is kept, as the row with "a\0b" needs.
    return std::vector<unsigned char>(text.begin(), text.end());
}

std::string text_of(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(MemoWriter, ApplicationInfoOfBothVariants)
{
    const kestrel::Categories categories = kestrel::memo_categories({"Home", "Work"});
    struct Row {
        std::size_t size;
        MemoVariant variant;
    };
    // Both sizes start from the 276-byte category block: 6 more bytes for Memo Pad, 24 more for
    // Memos.
    for (const Row row : {Row{282, MemoVariant::memo_pad}, Row{300, MemoVariant::memos_pmem}}) {
        std::vector<unsigned char> block;
        kestrel::write_memo_app_info(categories, row.variant, block);
        ASSERT_EQ(row.size, block.size());
        // Renamed bits none; Unfiled, Home, Work, then empty slots; IDs the slot index; last ID 15; sort order manual.
        EXPECT_EQ(0, block[0] | block[1]);
        // Builds the string up to the first zero, so each name must be terminated inside its field
        // to compare equal.
        EXPECT_EQ("Unfiled", std::string(reinterpret_cast<const char*>(&block[2])));
        EXPECT_EQ("Home", std::string(reinterpret_cast<const char*>(&block[2 + 16])));
        EXPECT_EQ("Work", std::string(reinterpret_cast<const char*>(&block[2 + 32])));
        // Slot 3's field starts at byte 50, and a zero there means an empty name.
        EXPECT_EQ(0, block[2 + 48]);
        // The IDs lie at 258 to 273, right after the sixteen names.
        for (int slot = 0; slot < 16; ++slot)
            EXPECT_EQ(slot, block[258 + slot]);
        EXPECT_EQ(15, block[274]);
        // The variant's own fields begin at 276.
        for (std::size_t at = 276; at < block.size(); ++at)
            EXPECT_EQ(0, block[at]) << at;
    }
}

TEST(MemoWriter, HeadersOfBothVariants)
{
    const HeaderFields pad = kestrel::memo_header(MemoVariant::memo_pad);
    const HeaderFields pmem = kestrel::memo_header(MemoVariant::memos_pmem);
    EXPECT_EQ("MemoDB", std::string(pad.name));
    // Type and creator are read with an explicit length of 4, as they have no closing zero, unlike
    // the name.
    EXPECT_EQ("DATAmemo", std::string(reinterpret_cast<const char*>(pad.type), 4) +
                              std::string(reinterpret_cast<const char*>(pad.creator), 4));
    EXPECT_EQ("MemosDB-PMem", std::string(pmem.name));
    EXPECT_EQ("DATAPMem", std::string(reinterpret_cast<const char*>(pmem.type), 4) +
                              std::string(reinterpret_cast<const char*>(pmem.creator), 4));
    EXPECT_EQ(attribute_backup, pad.attributes);
}

TEST(MemoWriter, WhatBecomesOfEachFile)
{
    struct Row {
        MemoOutcome expected;
        std::vector<std::string> memos;
        std::string text;
        bool split;
        bool keep_empty;
    };
    // With its zero this makes a record of exactly 4096 bytes, the largest that fits.
    const std::string at_limit = std::string(4095, 'a');
    // One line end is removed and no more, so a text ending in two keeps one. The text at the
    // limit fits because its line end goes before the length is tested, while one more letter
    // makes 4097. The row with a zero byte sets both flags to show that neither lets it through.
    const Row rows[] = {
        {MemoOutcome::made, {"Title\nbody"}, "Title\nbody\n", false, false},
        {MemoOutcome::made, {"Title\nbody\n"}, "Title\nbody\n\n", false, false},
        {MemoOutcome::skipped_empty, {}, "", false, false},
        {MemoOutcome::made, {""}, "", false, true},
        {MemoOutcome::made, {""}, "\n", false, false},
        {MemoOutcome::not_text, {}, std::string("a\0b", 3), true, true},
        {MemoOutcome::made, {at_limit}, at_limit + "\n", false, false},
        {MemoOutcome::too_long, {}, at_limit + "a", false, false},
    };
    for (const Row& row : rows) {
        std::vector<MemoToWrite> memos;
        std::uint64_t size = 0;
        // Slot 3 differs from the default 0, so the check below fails if the category is not
        // passed on.
        EXPECT_EQ(row.expected, kestrel::add_memo(bytes_of(row.text), 3, row.split, row.keep_empty, memos, size))
            << testing::PrintToString(row.text);
        std::vector<std::string> got;
        for (const MemoToWrite& memo : memos) {
            got.push_back(text_of(memo.text));
            EXPECT_EQ(3, memo.category);
        }
        EXPECT_EQ(row.memos, got) << testing::PrintToString(row.text);
    }
}

TEST(MemoWriter, LongMemosSplitIntoTitledParts)
{
    std::string lines = "Shopping list\n";
    for (int k = 0; k < 1200; ++k)
        lines += "item " + std::to_string(k) + "\n";
    // Removes the last line end, which add_memo would have taken off before splitting.
    lines.pop_back();
    struct Row {
        std::size_t parts;
        std::string first_title;
        std::string text;
    };
    // In the first row a 13-byte title with its count takes 19 bytes and leaves 4075 a part, so
    // the body of 10889 bytes needs three. The second text has 4581 bytes and 4008 a part, so two
    // are enough. The third has 9000 bytes and needs three.
    const Row rows[] = {
        {3, "Shopping list (1/3)", lines},
        // One line, no line end: cut at spaces, the title its first 80 bytes.
        {2, std::string(80, 'w') + " (1/2)", std::string(80, 'w') + " " + [] {
             std::string words;
             for (int k = 0; k < 900; ++k)
                 words += "word ";
             return words;
         }()},
        // Nothing to cut at: anywhere.
        {3, std::string(80, 'x') + " (1/3)", std::string(9000, 'x')},
    };
    for (const Row& row : rows) {
        const std::vector<std::vector<unsigned char>> parts = kestrel::split_memo(bytes_of(row.text));
        ASSERT_EQ(row.parts, parts.size());
        std::string rejoined;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const std::string part = text_of(parts[k]);
            // Title, count and closing zero all count towards the limit.
            EXPECT_LE(part.size() + 1, kestrel::memo_max_record);
            const std::size_t end = part.find('\n');
            ASSERT_NE(std::string::npos, end);
            // Built from the number of parts really returned, so a total in the titles that does
            // not match it fails.
            const std::string count = " (" + std::to_string(k + 1) + "/" + std::to_string(parts.size()) + ")";
            EXPECT_EQ(count, part.substr(end - count.size(), count.size()));
            if (k == 0) {
                EXPECT_EQ(row.first_title, part.substr(0, end));
            }
            // Leaves out the title line, which is not a plain piece of the text once the count is
            // added.
            rejoined += part.substr(end + 1);
        }
        // Every byte of the text is in some part, but the line ends or spaces cut at.
        std::string squeezed;
        // Line ends and spaces are dropped on both sides, since some of them vanish at the cuts.
        // What is left must agree in content and order.
        for (const char c : row.text) {
            if (c != '\n' && c != ' ')
                squeezed += c;
        }
        std::string got;
        for (const char c : rejoined) {
            if (c != '\n' && c != ' ')
                got += c;
        }
        // A first line that became the title is gone from the body and so from the rejoined text,
        // and has to come off the expected text as well. "Shopping list" has 13 bytes and one
        // space, so 12 are erased. The other two rows have no line end, their body is the whole
        // text, and nothing is erased.
        const std::string title_line = row.text.substr(0, row.text.find('\n'));
        if (row.text.find('\n') != std::string::npos && title_line.size() <= 80)
            squeezed.erase(0, title_line.size() - std::count(title_line.begin(), title_line.end(), ' '));
        EXPECT_EQ(squeezed, got);
    }
}

TEST(MemoWriter, CategorySlotsAreGivenInTurn)
{
    std::vector<std::string> names;
    EXPECT_EQ(1, kestrel::category_slot(names, "Home"));
    EXPECT_EQ(2, kestrel::category_slot(names, "Work"));
    // Asking again for a known name gives its old slot and adds nothing, so the next new name
    // below still gets 3.
    EXPECT_EQ(1, kestrel::category_slot(names, "Home"));
    EXPECT_EQ(0, kestrel::category_slot(names, "Unfiled"));
    // Home and Work hold slots 1 and 2, so these 13 names fill the rest.
    for (int k = 3; k <= 15; ++k)
        EXPECT_EQ(k, kestrel::category_slot(names, "c" + std::to_string(k)));
    EXPECT_EQ(-1, kestrel::category_slot(names, "sixteenth"));
    // The refused name was not added to the list.
    EXPECT_EQ(15u, names.size());
}

TEST(MemoWriter, RecordsCarryTheirCategoryAndDeviceIds)
{
    std::vector<unsigned char> bytes;
    // Slot 15 has no name in the categories given below: the writer takes the slot as it stands
    // and does not look the name up.
    const std::vector<MemoToWrite> memos = {{bytes_of("one"), 0}, {bytes_of("two"), 2}, {bytes_of("three"), 15}};
    kestrel::write_memo_database(MemoVariant::memo_pad, kestrel::memo_header(MemoVariant::memo_pad), 0,
                                 kestrel::memo_categories({"a", "b"}), memos, bytes);
    DatabaseImage db;
    ASSERT_TRUE(open_database(bytes.data(), bytes.size(), db));
    // The app info block right after the list and its gap, then the records, each zero-terminated.
    const std::uint64_t list_end = 78 + 3 * 8 + 2;
    // The header takes 78 bytes, the three list entries 8 each and the gap 2, so the application
    // info starts at 104. Its offset is stored at byte 52, high byte first.
    EXPECT_EQ(list_end, 256u * 256u * 256u * bytes[52] + 256u * 256u * bytes[53] + 256u * bytes[54] + bytes[55]);
    // The value stored here is one more than the last record's ID, 3.
    EXPECT_EQ(4u, 256u * 256u * 256u * bytes[68] + 256u * 256u * bytes[69] + 256u * bytes[70] + bytes[71]);
    // The second half of each list entry: the attribute byte, here just the category slot, and the
    // record's ID in three bytes, counted from 1.
    const unsigned char expected_entries[3][4] = {{0x00, 0, 0, 1}, {0x02, 0, 0, 2}, {0x0F, 0, 0, 3}};
    for (int k = 0; k < 3; ++k) {
        // Entry k starts at 78 + 8 * k, and its first four bytes, the record's offset, are skipped
        // here.
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(expected_entries[k][j], bytes[78 + 8 * k + 4 + j]) << k;
    }
    // The first record follows the 282 bytes of application info, at 104 + 282 = 386.
    EXPECT_EQ(list_end + 282, 256u * 256u * 256u * bytes[78] + 256u * 256u * bytes[79] + 256u * bytes[80] + bytes[81]);
    // The records are 4 + 4 + 6 = 14 bytes and end the file. The explicit length is needed because
    // the expected text holds zeros.
    EXPECT_EQ(std::string("one\0two\0three\0", 14), std::string(bytes.end() - 14, bytes.end()));
}

}  // namespace

}  // namespace kestrel
