// Memo Pad databases written as the device's own Memo Pad keeps them: one zero-terminated record per memo, in categories.
#ifndef KESTREL_PIM_MEMO_WRITER_H
#define KESTREL_PIM_MEMO_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pdb/pdb_writer.h"
#include "pim/categories.h"
#include "pim/records.h"

namespace kestrel {

/// The most memos and named categories besides Unfiled.
constexpr int memo_named_categories = category_count - 1;
constexpr std::size_t memo_category_name_bytes = category_name_width - 1;

enum class MemoVariant {
    /// Memo Pad's MemoDB, which every device until Palm OS 5's newer Memos reads.
    memo_pad,
    /// MemosDB-PMem of Palm OS 5's Memos application.
    memos_pmem,
};

/// The header fields the variant's application looks for: its name, type DATA, its creator, the backup bit.
HeaderFields memo_header(MemoVariant variant);

/// A fresh category block, Unfiled in slot 0 and then the names (device
/// bytes, at most 15 of at most 15 bytes each), every slot's ID its index,
/// as a device makes one.
Categories memo_categories(const std::vector<std::string>& names);

/// The variant's whole application info block: the categories, then Memo
/// Pad's fields (manual sort order), or the Memos application's.
void write_memo_app_info(const Categories& categories, MemoVariant variant, std::vector<unsigned char>& out);

struct MemoToWrite {
    /// Device bytes, LF line ends, no zero byte.
    std::vector<unsigned char> text;
    /// The category's slot, 0 for Unfiled.
    int category = 0;
};

/// The memo's record, zero included, holds at most 4096 bytes.
inline bool memo_fits(const std::vector<unsigned char>& text)
{
    return text.size() + 1 <= memo_max_record;
}

/// The text cut into parts that each fit, at line ends where there are some,
/// else at a space, else anywhere. Each part's first line is the title (the
/// text's first line, its first 80 bytes where longer) followed by " (1/3)",
/// " (2/3)" and so on; the title line itself opens the first part's text
/// where it was not cut.
std::vector<std::vector<unsigned char>> split_memo(const std::vector<unsigned char>& text);

/// What became of a file's text.
enum class MemoOutcome {
    made,
    /// Empty, and no empty memo was asked for.
    skipped_empty,
    /// A zero byte: the file is no text.
    not_text,
    /// Its record would pass 4096 bytes, and no split was asked for.
    too_long,
};

/// Appends the memo or memos a file's text (device bytes, LF line ends) makes
/// in the category: the text without its last line end, split where asked.
/// record_size is what its one record would take, zero included.
MemoOutcome add_memo(std::vector<unsigned char> text, int category, bool split, bool keep_empty,
                     std::vector<MemoToWrite>& memos, std::uint64_t& record_size);

/// The slot of the category of that name (device bytes), given the next free
/// one if it is new; "Unfiled" is slot 0. -1 when all 15 are taken.
int category_slot(std::vector<std::string>& names, const std::string& name);

/// The words after "NAME: " that say what became of a file, for each outcome but made.
std::string memo_outcome_words(MemoOutcome outcome, std::uint64_t record_size);
/// The words said of every database of memos made: installing it replaces every memo.
std::string memo_replacement_words(MemoVariant variant, const std::string& file_name);

/// The whole database appended to out: the header, one record per memo in
/// order, each in its category. At most 65,535 memos.
void write_memo_database(MemoVariant variant, const HeaderFields& header, std::uint32_t date,
                         const Categories& categories, const std::vector<MemoToWrite>& memos,
                         std::vector<unsigned char>& out);

}  // namespace kestrel

#endif
