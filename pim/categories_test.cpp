// The category block: a device's block read slot by slot, written back byte for byte, and its damage reported.
#include "pim/categories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {

namespace {

/// A block as a device leaves it: names in the slots given, IDs and the rest as given.
std::vector<unsigned char> block_of(std::uint16_t renamed, const std::vector<std::string>& names,
                                    const std::vector<unsigned>& ids, unsigned last_id)
{
    // The mask is stored high byte first, as the reader loads it.
    std::vector<unsigned char> bytes{static_cast<unsigned char>(renamed >> 8),
                                     static_cast<unsigned char>(renamed & 0xFF)};
    for (std::size_t slot = 0; slot < 16; ++slot) {
        std::string field = slot < names.size() ? names[slot] : std::string();
        // Pads a short name with zeros to the full field. A name of 16 bytes or more would leave
        // the field without a zero.
        field.resize(16, '\0');
        bytes.insert(bytes.end(), field.begin(), field.end());
    }
    // Slots beyond the end of the list get ID 0, so a test needs to give just the IDs it cares
    // about.
    for (std::size_t slot = 0; slot < 16; ++slot)
        bytes.push_back(static_cast<unsigned char>(slot < ids.size() ? ids[slot] : 0));
    bytes.push_back(static_cast<unsigned char>(last_id));
    bytes.push_back(0);
    return bytes;
}

bool read(const std::vector<unsigned char>& bytes, Categories& categories, std::vector<PimProblem>& problems)
{
    return kestrel::read_categories({bytes.data(), bytes.size()}, categories, problems);
}

// The mask 0x0009 has bits 0 and 3 set. The empty slot 2 lies between used ones, so the reader
// must go on past it, and the last slot's 15 bytes are the longest name that still leaves room for
// its zero.
TEST(Categories, ReadsEverySlotPastAnEmptyOneAndWritesTheSameBytes)
{
    // Slot 3 renamed "NewCat" with ID 18, slot 2 deleted, a name of 15 bytes in the last slot.
    const std::vector<unsigned char> bytes =
        block_of(0x0009, {"Unfiled", "Business", "", "NewCat", "", "", "", "", "", "", "", "", "", "", "",
                          "Fifteen bytes!!"},
                 {0, 1, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19}, 19);
    Categories categories;
    std::vector<PimProblem> problems;
    ASSERT_TRUE(read(bytes, categories, problems));
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(0x0009, categories.renamed);
    EXPECT_EQ("Unfiled", categories.names[0]);
    EXPECT_EQ("", categories.names[2]);
    EXPECT_EQ("NewCat", categories.names[3]);
    EXPECT_EQ(18, categories.ids[3]);
    EXPECT_EQ("Fifteen bytes!!", categories.names[15]);
    EXPECT_EQ(19, categories.last_unique_id);

    // The byte already in the vector shows that the writer appends: it must still be counted in
    // the size, and the comparison starts after it.
    std::vector<unsigned char> written{0xAA};
    kestrel::write_categories(categories, written);
    ASSERT_EQ(1 + kestrel::category_block_size, written.size());
    EXPECT_EQ(bytes, std::vector<unsigned char>(written.begin() + 1, written.end()));
}

TEST(Categories, StopsAtTheFirstZeroOfAName)
{
    // Leftovers of an older name after the zero.
    std::vector<unsigned char> bytes = block_of(0, {"Unfiled", "Foo"}, {0, 1}, 15);
    const std::string leftover = "om 1";
    // Slot 1's field starts at 18, "Foo" takes 18 to 20 and its zero is at 21, so the leftover
    // lies from 22 on, where the reader must not look.
    std::copy(leftover.begin(), leftover.end(), bytes.begin() + 2 + 16 + 4);
    Categories categories;
    std::vector<PimProblem> problems;
    ASSERT_TRUE(read(bytes, categories, problems));
    EXPECT_EQ("Foo", categories.names[1]);
    EXPECT_TRUE(problems.empty());
}

TEST(Categories, ReportsDamage)
{
    // Each row holds one kind of damage and must give exactly one problem, so the rows also show
    // that no check reports another's damage.
    struct Row {
        std::string expected;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> unterminated = block_of(0, {"Unfiled", "x"}, {0, 1}, 15);
    // Overwrites the whole of slot 1's field, bytes 18 to 33, so that no zero is left in it.
    std::fill(unterminated.begin() + 2 + 16, unterminated.begin() + 2 + 32, 'y');
    // The second row repeats an ID under different names, the third a name under different IDs. In
    // the third, slot 2 is empty and is skipped between the two that clash.
    const std::vector<Row> rows{
        {"category 1's name has no zero", unterminated},
        {"categories 1 and 2 share the ID 7", block_of(0, {"Unfiled", "A", "B"}, {0, 7, 7}, 15)},
        {"categories 1 and 3 share a name", block_of(0, {"Unfiled", "A", "", "A"}, {0, 1, 0, 3}, 15)},
    };
    for (const Row& row : rows) {
        Categories categories;
        std::vector<PimProblem> problems;
        read(row.bytes, categories, problems);
        ASSERT_EQ(1u, problems.size()) << row.expected;
        EXPECT_EQ(row.expected, problems[0].what);
        EXPECT_EQ(kestrel::app_info_problem, problems[0].record);
    }
    // Empty slots share ID 0 and the empty name freely.
    Categories categories;
    std::vector<PimProblem> problems;
    // Slots 1 to 15 carry ID 0 like slot 0, and the names of 1 to 15 are equal too, yet nothing is
    // reported.
    read(block_of(0, {"Unfiled"}, {0}, 15), categories, problems);
    EXPECT_TRUE(problems.empty());
}

TEST(Categories, AShortBlockIsReportedAndNotReadPast)
{
    const std::vector<unsigned char> whole = block_of(0x0003, {"Unfiled", "Work", "Home"}, {0, 1, 2}, 15);
    // The sizes sit at the layout's edges: 1 ends inside the mask and 2 just holds it, 40 ends
    // inside slot 2's name and 50 just holds it, 258 has all the names but no IDs, and 275 lacks
    // the pad byte alone.
    for (std::size_t size : {0u, 1u, 2u, 40u, 50u, 258u, 275u}) {
        // A copy of exactly the short block, so that a sanitizer sees a read past it.
        const std::vector<unsigned char> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        Categories categories;
        std::vector<PimProblem> problems;
        // The empty block comes with a null pointer, which the reader must not touch: each of its
        // reads is guarded by the size.
        EXPECT_FALSE(kestrel::read_categories({bytes.empty() ? nullptr : bytes.data(), size}, categories,
                                              problems))
            << size;
        ASSERT_EQ(1u, problems.size()) << size;
        EXPECT_EQ("the category block is cut short: " + std::to_string(size) + " bytes of 276", problems[0].what);
        // A fresh Categories starts with a zero mask and empty names, so a part that was not read
        // shows its default here.
        EXPECT_EQ(size >= 2 ? 3 : 0, categories.renamed) << size;
        // Slot 1's field ends at 2 + 2 * 16 = 34, and slot 2's at 50.
        EXPECT_EQ(size >= 34 ? "Work" : "", categories.names[1]) << size;
        EXPECT_EQ(size >= 50 ? "Home" : "", categories.names[2]) << size;
    }
}

TEST(Categories, ANameTooLongIsWrittenCutToItsField)
{
    Categories categories;
    categories.names[0] = "Unfiled";
    categories.names[1] = std::string(20, 'n');
    std::vector<unsigned char> out;
    kestrel::write_categories(categories, out);
    // The exact size shows that the five bytes too many were dropped and did not push the later
    // fields along.
    ASSERT_EQ(kestrel::category_block_size, out.size());
    // Slot 1's field spans bytes 18 to 33: 15 bytes of the name, then the zero.
    EXPECT_EQ(std::string(15, 'n') + '\0', std::string(out.begin() + 18, out.begin() + 34));
}

}  // namespace

}  // namespace kestrel
