// The standard category block that leads the application info of every built-in application, read and written.
#ifndef KESTREL_PIM_CATEGORIES_H
#define KESTREL_PIM_CATEGORIES_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "pim/problem.h"

namespace kestrel {

constexpr int category_count = 16;
/// A slot's name field: 15 bytes of name and its zero.
constexpr int category_name_width = 16;
constexpr std::uint64_t category_block_size = 276;
/// Slot 0, whose name each device gives in its own language.
constexpr int unfiled_category = 0;

struct Categories {
    /// Bit i set when slot i was renamed since the last sync.
    std::uint16_t renamed = 0;
    /// Device bytes, without the zero; empty = unused slot.
    std::string names[category_count];
    std::uint8_t ids[category_count] = {};
    std::uint8_t last_unique_id = 0;
};

/// Reads the first 276 bytes of an app info block; a short block is reported,
/// not read past: what lies whole inside it is read, the rest left as it was.
/// Also reports a name without its zero and IDs or names given twice.
bool read_categories(ByteSpan app_info, Categories& categories, std::vector<PimProblem>& problems);

/// Appends the 276 bytes (names cut to 15 bytes are the caller's concern; a
/// longer one is written cut, never over its neighbour).
void write_categories(const Categories& categories, std::vector<unsigned char>& out);

/// The slot's name, or empty when the slot is unused or out of range.
const std::string& category_name(const Categories& categories, unsigned slot);

}  // namespace kestrel

#endif
