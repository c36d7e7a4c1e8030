/*
 * Converts between the 276-byte category block and a Categories value. The reader walks the layout
 * front to back and takes a part when the block reaches that part's end, so a short block still
 * yields what lies whole inside it. Damage goes to the problem list without stopping the walk, and
 * the result is false just for a short block. The writer emits the same fields in the same order,
 * so both sides depend on one layout.
 */
#include "pim/categories.h"

#include <algorithm>
#include <cstddef>

#include "base/big_endian.h"

namespace kestrel {

namespace {

// The mask lies at 0, the names at 2, the IDs at 2 + 16 * 16 = 258, the last ID at 274 and the pad
// byte at 275.
constexpr std::size_t names_offset = 2;
constexpr std::size_t ids_offset = names_offset + category_count * category_name_width;
constexpr std::size_t last_id_offset = ids_offset + category_count;

}  // namespace

bool read_categories(ByteSpan app_info, Categories& categories, std::vector<PimProblem>& problems)
{
    const unsigned char* bytes = app_info.bytes;
    const std::size_t size = app_info.size;
    if (size >= names_offset)
        categories.renamed = load_be16(bytes);
    for (int slot = 0; slot < category_count; ++slot) {
        const std::size_t at = names_offset + static_cast<std::size_t>(slot) * category_name_width;
        // A name cut by the block's end is not taken: with 40 bytes, slot 1 ends at 34 and is
        // read, slot 2 would end at 50 and stops the loop.
        if (at + category_name_width > size)
            break;
        const unsigned char* name = bytes + at;
        const unsigned char* end = std::find(name, name + category_name_width, 0);
        // Bytes after the zero can be leftovers of an older, longer name.
        categories.names[slot].assign(reinterpret_cast<const char*>(name), static_cast<std::size_t>(end - name));
        // Without a zero the find stops at the field's end, so all 16 bytes were kept as the name.
        if (end == name + category_name_width)
            problems.push_back({app_info_problem, "category " + std::to_string(slot) + "'s name has no zero"});
    }
    if (size >= ids_offset + category_count)
        std::copy(bytes + ids_offset, bytes + ids_offset + category_count, categories.ids);
    if (size > last_id_offset)
        categories.last_unique_id = bytes[last_id_offset];
    // The duplicate checks below are skipped for a short block, whose later slots may still hold
    // what the caller passed in.
    if (size < category_block_size) {
        problems.push_back({app_info_problem, "the category block is cut short: " + std::to_string(size) +
                                                  " bytes of " + std::to_string(category_block_size)});
        return false;
    }
    // Each pair is compared once, the lower slot first. Empty slots are passed over because unused
    // ones may share an ID, and one pair can be reported for both its ID and its name.
    for (int slot = 1; slot < category_count; ++slot) {
        if (categories.names[slot].empty())
            continue;
        for (int earlier = 0; earlier < slot; ++earlier) {
            if (categories.names[earlier].empty())
                continue;
            if (categories.ids[earlier] == categories.ids[slot])
                problems.push_back({app_info_problem, "categories " + std::to_string(earlier) + " and " +
                                                          std::to_string(slot) + " share the ID " +
                                                          std::to_string(categories.ids[slot])});
            if (categories.names[earlier] == categories.names[slot])
                problems.push_back({app_info_problem, "categories " + std::to_string(earlier) + " and " +
                                                          std::to_string(slot) + " share a name"});
        }
    }
    return true;
}

void write_categories(const Categories& categories, std::vector<unsigned char>& out)
{
    unsigned char renamed[2];
    store_be16(renamed, categories.renamed);
    out.insert(out.end(), renamed, renamed + 2);
    for (const std::string& name : categories.names) {
        // At least one zero follows: "Home" keeps 4 bytes and gets 12 zeros, a 20-byte name keeps
        // 15 and gets one.
        const std::size_t kept = std::min<std::size_t>(name.size(), category_name_width - 1);
        out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(kept));
        out.insert(out.end(), category_name_width - kept, 0);
    }
    out.insert(out.end(), categories.ids, categories.ids + category_count);
    out.push_back(categories.last_unique_id);
    // The block's last byte pads it to an even length.
    out.push_back(0);
}

const std::string& category_name(const Categories& categories, unsigned slot)
{
    // Static, so that the reference returned for a slot out of range stays valid after the call.
    static const std::string none;
    return slot < static_cast<unsigned>(category_count) ? categories.names[slot] : none;
}

}  // namespace kestrel
