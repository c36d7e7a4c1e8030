// The compressor finds the longest match at every position of the record,
// then the cheapest codes for the whole record as a shortest path from its
// end backwards: every copy costs 2 bytes whatever its length, so the longest
// match at a position gives every copy that starts there, and the path is the
// cheapest the format has.
#include <cstdint>
#include <cstring>

#include "ebook/doc_book.h"

namespace {

constexpr std::size_t window = 2047;
constexpr std::size_t min_copy = 3;
constexpr std::size_t max_copy = 10;
constexpr std::size_t max_run = 8;
constexpr int hash_bits = 12;
// Enough that the matches missed cost next to nothing on text, few enough
// that a record of one repeated pattern cannot make the search quadratic.
constexpr int max_chain = 48;
// Past the record, so that 8-byte loads at its end stay inside the buffer.
constexpr std::size_t slack = 16;

enum Step : unsigned char { step_plain, step_space, step_copy, step_run };

/// The bytes that stand for themselves; the others need a literal run.
constexpr bool plain(unsigned byte)
{
    return byte == 0x00 || (byte >= 0x09 && byte <= 0x7F);
}

std::uint64_t load64(const unsigned char* at)
{
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

/// How many of the first 8 bytes two loads share.
unsigned shared_bytes(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t differ = a ^ b;
    if (differ == 0)
        return 8;
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<unsigned>(__builtin_clzll(differ)) / 8;
#else
    return static_cast<unsigned>(__builtin_ctzll(differ)) / 8;
#endif
}

unsigned hash3(const unsigned char* at)
{
    const std::uint32_t key = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                              static_cast<std::uint32_t>(at[2]) << 16;
    return (key * 0x9E3779B1u) >> (32 - hash_bits);
}

struct Parse {
    unsigned char bytes[doc_record_text + slack];
    /// Positions plus one, 0 for none: the last position of each hash, and the one before each position.
    std::uint16_t head[1u << hash_bits];
    std::uint16_t previous[doc_record_text];
    unsigned char match_length[doc_record_text];
    std::uint16_t match_distance[doc_record_text];
    /// The cheapest cost from each position to the end, and the step that gets it.
    std::uint16_t cost[doc_record_text + 1];
    Step step[doc_record_text];
    unsigned char step_length[doc_record_text];
};

void find_matches(Parse& parse, std::size_t size)
{
    std::memset(parse.head, 0, sizeof parse.head);
    const unsigned char* bytes = parse.bytes;
    for (std::size_t at = 0; at < size; ++at) {
        parse.match_length[at] = 0;
        if (size - at < min_copy)
            continue;
        const std::size_t most = size - at < max_copy ? size - at : max_copy;
        const unsigned hash = hash3(bytes + at);
        const std::uint64_t here = load64(bytes + at);
        std::size_t best = min_copy - 1;
        std::size_t best_distance = 0;
        int chain = max_chain;
        for (std::size_t link = parse.head[hash]; link != 0 && chain-- > 0; link = parse.previous[link - 1]) {
            const std::size_t from = link - 1;
            if (at - from > window)
                break;
            // Only a candidate that matches one byte further than the best can be longer.
            if (bytes[from + best] != bytes[at + best])
                continue;
            std::size_t length = shared_bytes(load64(bytes + from), here);
            if (length == 8)
                length += shared_bytes(load64(bytes + from + 8), load64(bytes + at + 8));
            if (length > most)
                length = most;
            if (length > best) {
                best = length;
                best_distance = at - from;
                if (best == most)
                    break;
            }
        }
        if (best >= min_copy) {
            parse.match_length[at] = static_cast<unsigned char>(best);
            parse.match_distance[at] = static_cast<std::uint16_t>(best_distance);
        }
        parse.previous[at] = parse.head[hash];
        parse.head[hash] = static_cast<std::uint16_t>(at + 1);
    }
}

void choose_steps(Parse& parse, std::size_t size)
{
    const unsigned char* bytes = parse.bytes;
    parse.cost[size] = 0;
    for (std::size_t at = size; at-- > 0;) {
        const unsigned byte = bytes[at];
        unsigned best = 0xFFFFu;
        Step step = step_plain;
        unsigned length = 1;
        if (plain(byte)) {
            best = 1u + parse.cost[at + 1];
        } else {
            // A run that begins with a byte that stands for itself costs what
            // that byte alone and the rest of the run cost, so runs begin at
            // the others, and only they need to be tried.
            const std::size_t longest = size - at < max_run ? size - at : max_run;
            for (std::size_t run = 1; run <= longest; ++run) {
                const unsigned cost = static_cast<unsigned>(run + 1) + parse.cost[at + run];
                if (cost < best) {
                    best = cost;
                    step = step_run;
                    length = static_cast<unsigned>(run);
                }
            }
        }
        if (byte == ' ' && at + 1 < size && bytes[at + 1] >= 0x40 && bytes[at + 1] <= 0x7F) {
            const unsigned cost = 1u + parse.cost[at + 2];
            if (cost < best) {
                best = cost;
                step = step_space;
                length = 2;
            }
        }
        const unsigned matched = parse.match_length[at];
        for (unsigned copy = min_copy; copy <= matched; ++copy) {
            const unsigned cost = 2u + parse.cost[at + copy];
            if (cost < best) {
                best = cost;
                step = step_copy;
                length = copy;
            }
        }
        parse.cost[at] = static_cast<std::uint16_t>(best);
        parse.step[at] = step;
        parse.step_length[at] = static_cast<unsigned char>(length);
    }
}

std::size_t emit(const Parse& parse, std::size_t size, unsigned char* out)
{
    const unsigned char* bytes = parse.bytes;
    std::size_t put = 0;
    for (std::size_t at = 0; at < size;) {
        const unsigned length = parse.step_length[at];
        switch (parse.step[at]) {
        case step_plain:
            out[put++] = bytes[at];
            break;
        case step_space:
            out[put++] = static_cast<unsigned char>(bytes[at + 1] ^ 0x80u);
            break;
        case step_copy: {
            const unsigned pair =
                0x8000u | static_cast<unsigned>(parse.match_distance[at]) << 3 | (length - 3);
            out[put++] = static_cast<unsigned char>(pair >> 8);
            out[put++] = static_cast<unsigned char>(pair);
            break;
        }
        case step_run:
            out[put++] = static_cast<unsigned char>(length);
            std::memcpy(out + put, bytes + at, length);
            put += length;
            break;
        }
        at += length;
    }
    return put;
}

}  // namespace

std::size_t doc_compress_record(const unsigned char* text, std::size_t size,
                                unsigned char (&out)[doc_max_compressed])
{
    if (size > doc_record_text)
        size = doc_record_text;
    // Kept out of the stack, which it would take some 40 KB of.
    thread_local Parse parse;
    std::memcpy(parse.bytes, text, size);
    std::memset(parse.bytes + size, 0, slack);
    find_matches(parse, size);
    choose_steps(parse, size);
    return emit(parse, size, out);
}
