/*
 * Turns texts into the records of a Memo Pad or Memos database. add_memo refuses or trims a text,
 * and split_memo gives it back whole when it fits or cuts it into titled parts, which collect in a
 * list with their category slot. category_slot derives a slot from a name's position in a list,
 * and memo_categories puts the names of such a list at those same slots, so the list's order must
 * not change between the two. write_memo_database joins header, application info and records for
 * write_device_database.
 */
#include "pim/memo_writer.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

HeaderFields memo_header(MemoVariant variant)
{
    HeaderFields header;
    const bool pmem = variant == MemoVariant::memos_pmem;
    // The copy below writes just the name and its zero, so the rest of the fixed field is cleared
    // first.
    std::memset(header.name, 0, sizeof header.name);
    std::strcpy(header.name, pmem ? "MemosDB-PMem" : "MemoDB");
    std::memcpy(header.type, "DATA", id_field_width);
    std::memcpy(header.creator, pmem ? "PMem" : "memo", id_field_width);
    header.attributes = attribute_backup;
    return header;
}

Categories memo_categories(const std::vector<std::string>& names)
{
    Categories categories;
    categories.names[unfiled_category] = "Unfiled";
    // Slot 0 is taken, so name k goes to slot k + 1. The bound keeps that within slot 15, and
    // names after the fifteenth are left out.
    for (std::size_t k = 0; k < names.size() && k < static_cast<std::size_t>(memo_named_categories); ++k)
        categories.names[k + 1] = names[k];
    // Unused slots get their index as ID too, which makes 15 the last ID given.
    for (int slot = 0; slot < category_count; ++slot)
        categories.ids[slot] = static_cast<std::uint8_t>(slot);
    categories.last_unique_id = category_count - 1;
    return categories;
}

void write_memo_app_info(const Categories& categories, MemoVariant variant, std::vector<unsigned char>& out)
{
    write_categories(categories, out);
    // Memo Pad: two reserved words, the sort order (0, manual) and a pad byte.
    // Memos: the edited-colours word and 16 colours first, then the same.
    const std::size_t rest = variant == MemoVariant::memos_pmem ? 2 + 16 + 2 + 2 + 1 + 1 : 2 + 2 + 1 + 1;
    // The 6 or 24 zeros bring the block from 276 bytes to 282 for Memo Pad or 300 for Memos.
    out.insert(out.end(), rest, 0);
}

namespace {

// Bounds the text's share of a title. The count that part_title adds comes on top of these 80
// bytes.
constexpr std::size_t title_bytes = 80;

std::vector<unsigned char> part_title(const std::vector<unsigned char>& title, std::size_t part, std::size_t parts)
{
    std::vector<unsigned char> line = title;
    const std::string suffix = " (" + std::to_string(part) + "/" + std::to_string(parts) + ")";
    line.insert(line.end(), suffix.begin(), suffix.end());
    return line;
}

/// Where the next piece of body from start ends, taking at most room bytes:
/// after its last line end, else at its last space, else at room.
std::size_t piece_end(const std::vector<unsigned char>& body, std::size_t start, std::size_t room)
{
    // start must not pass the body's end, or the unsigned subtraction would wrap.
    if (body.size() - start <= room)
        return body.size();
    const std::size_t limit = start + room;
    // The search begins at limit itself, because a line end there is not part of the piece, which
    // may then fill the room exactly. That byte exists, since more than room bytes remain.
    // Stopping before start keeps the piece from being empty.
    for (std::size_t at = limit; at > start; --at) {
        if (body[at] == '\n')
            return at;
    }
    // Reached when the range has no line end, so an early line end wins over a later space: with
    // room 10, "ab\ncdef ghijkl" is cut at 2, not at 7.
    for (std::size_t at = limit; at > start; --at) {
        if (body[at] == ' ')
            return at;
    }
    return limit;
}

/// The pieces of the body when each part's title carries parts in its count; empty when parts is too few.
std::vector<std::vector<unsigned char>> cut_body(const std::vector<unsigned char>& title,
                                                 const std::vector<unsigned char>& body, std::size_t parts)
{
    std::vector<std::vector<unsigned char>> pieces;
    std::size_t start = 0;
    // The second condition gives an empty body one piece, its title line alone.
    while (start < body.size() || pieces.empty()) {
        // Text is left over but the promised count is used up, so the caller has to try a larger
        // one.
        if (pieces.size() == parts)
            return {};
        std::vector<unsigned char> piece = part_title(title, pieces.size() + 1, parts);
        // The title line, its line end, and the record's zero.
        const std::size_t room = memo_max_record - 1 - piece.size() - 1;
        // A title of 80 bytes with " (1/3)" takes 86, which leaves 4096 - 1 - 86 - 1 = 4008 bytes
        // for the body.
        const std::size_t end = piece_end(body, start, room);
        piece.push_back('\n');
        piece.insert(piece.end(), body.begin() + static_cast<std::ptrdiff_t>(start),
                     body.begin() + static_cast<std::ptrdiff_t>(end));
        pieces.push_back(std::move(piece));
        // The line end or space the cut fell on goes with it.
        start = end < body.size() && (body[end] == '\n' || body[end] == ' ') ? end + 1 : end;
    }
    return pieces;
}

}  // namespace

std::vector<std::vector<unsigned char>> split_memo(const std::vector<unsigned char>& text)
{
    if (memo_fits(text))
        return {text};
    const auto first_end = std::find(text.begin(), text.end(), '\n');
    std::vector<unsigned char> title(text.begin(), first_end);
    std::vector<unsigned char> body;
    // A short first line becomes the title and leaves the body, as every part repeats it. A longer
    // one is merely copied in part, and the body stays the whole text so that nothing is lost.
    if (title.size() <= title_bytes && first_end != text.end()) {
        body.assign(first_end + 1, text.end());
    } else {
        title.resize(std::min(title.size(), title_bytes));
        body = text;
    }
    // The count's digits take room in every title: more parts may need more of them.
    for (std::size_t parts = 2;; ++parts) {
        // The count stands in each title, so it has to be known before cutting and is tried
        // upwards. For 9000 bytes without a break, 2 gives nothing, and 3 gives pieces of 4008,
        // 4008 and 984 bytes.
        std::vector<std::vector<unsigned char>> pieces = cut_body(title, body, parts);
        if (!pieces.empty() && pieces.size() == parts)
            return pieces;
    }
}

MemoOutcome add_memo(std::vector<unsigned char> text, int category, bool split, bool keep_empty,
                     std::vector<MemoToWrite>& memos, std::uint64_t& record_size)
{
    // Tested before the line end is removed, so a text of one line end still makes an empty memo,
    // even without keep_empty.
    if (text.empty() && !keep_empty)
        return MemoOutcome::skipped_empty;
    // A record ends at its zero, so a zero inside the text would end the memo early.
    if (std::find(text.begin(), text.end(), 0) != text.end())
        return MemoOutcome::not_text;
    // A file's last line ends it; a memo ends without one.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // Set after the trimming and before the length test, so that too_long comes with the size to
    // report. The two returns above leave it unchanged.
    record_size = text.size() + 1;
    if (!memo_fits(text) && !split)
        return MemoOutcome::too_long;
    // Serves the unsplit case too: a text that fits comes back as a single part without a count in
    // its title.
    for (std::vector<unsigned char>& part : split_memo(text))
        memos.push_back(MemoToWrite{std::move(part), category});
    return MemoOutcome::made;
}

int category_slot(std::vector<std::string>& names, const std::string& name)
{
    if (name == "Unfiled")
        return unfiled_category;
    // Names are compared byte for byte, so a difference in case makes a new category.
    const auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end())
        return static_cast<int>(found - names.begin()) + 1;
    // Tested after the search, so known names are still found once all 15 slots are taken.
    if (names.size() >= static_cast<std::size_t>(memo_named_categories))
        return -1;
    names.push_back(name);
    // The size after the append is the new name's index plus one, which is its slot.
    return static_cast<int>(names.size());
}

std::string memo_outcome_words(MemoOutcome outcome, std::uint64_t record_size)
{
    switch (outcome) {
    case MemoOutcome::skipped_empty:
        return "empty, so no memo is made of it (--keep-empty makes an empty one).";
    case MemoOutcome::not_text:
        return "not a text: it holds a zero byte.";
    case MemoOutcome::too_long:
        return "its memo takes " + std::to_string(record_size) + " bytes, more than the " +
               std::to_string(memo_max_record) + " Memo Pad holds; shorten it, or split it with --split.";
    case MemoOutcome::made:
        break;
    }
    return "";
}

std::string memo_replacement_words(MemoVariant variant, const std::string& file_name)
{
    const char* application = variant == MemoVariant::memos_pmem ? "Memos" : "Memo Pad";
    return "installing " + file_name + " replaces every memo of " + application +
           " on the device: a device keeps one database of each name.";
}

void write_memo_database(MemoVariant variant, const HeaderFields& header, std::uint32_t date,
                         const Categories& categories, const std::vector<MemoToWrite>& memos,
                         std::vector<unsigned char>& out)
{
    DeviceDatabase db;
    db.header = header;
    db.date = date;
    write_memo_app_info(categories, variant, db.app_info);
    for (const MemoToWrite& memo : memos) {
        // Records lie end to end in one buffer, and the lengths, zero included, are what separates
        // them. Bytes, length and attribute must therefore be added together for each memo.
        db.record_bytes.insert(db.record_bytes.end(), memo.text.begin(), memo.text.end());
        db.record_bytes.push_back(0);
        db.record_lengths.push_back(memo.text.size() + 1);
        // The slot goes into the attribute byte's category bits, and the mask keeps it off the
        // others.
        db.record_attributes.push_back(static_cast<std::uint8_t>(memo.category) & record_category_mask);
    }
    write_device_database(db, out);
}

}  // namespace kestrel
