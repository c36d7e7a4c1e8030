// The compressor finds the longest match at every position of the record
// (of those its hashes lead to), then the cheapest codes for the whole record
// as a shortest path from its end backwards: every copy costs 2 bytes whatever
// its length, so the longest match at a position gives every copy that starts
// there, and the path is the cheapest the format has for those matches.
#include <cstdint>
#include <cstring>

#include "base/cpu_features.h"
#include "ebook/doc_book.h"
#include "ebook/doc_code.h"

#if KESTREL_SSE2
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t window = kestrel::doc_copy_farthest;
constexpr std::size_t min_copy = kestrel::doc_copy_least;
constexpr std::size_t max_copy = kestrel::doc_copy_most;
constexpr std::size_t max_run = 8;
constexpr int hash_bits = 15;
// Enough that the matches missed cost next to nothing on text, few enough
// that a record of one repeated pattern cannot make the search quadratic.
constexpr int max_chain = 12;
// Past the record, so that 8-byte loads at its end stay inside the buffer.
constexpr std::size_t slack = 16;
/// The positions of a record as the tables keep them, and the records whose ranges fit 16 bits.
constexpr std::size_t epoch_span = doc_record_text + window + 1;
constexpr std::size_t epochs = 0x10000 / epoch_span;

enum Step : unsigned char { step_plain, step_space, step_copy, step_run };

/// The bytes that stand for themselves; the others need a literal run.
constexpr bool plain(unsigned byte)
{
    return byte == 0x00 || (byte >= 0x09 && byte <= 0x7F);
}

/// Eight bytes with the first in the lowest bits, whatever the machine's
/// order, so that masks keep the first bytes and every machine makes the same book.
std::uint64_t load64(const unsigned char* at)
{
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    return value;
}

/// How many of the first 8 bytes two loads share.
unsigned shared_bytes(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t differ = a ^ b;
    return differ == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(differ)) / 8;
}

unsigned hash_of(std::uint64_t key)
{
    return static_cast<unsigned>((key * 0x9E3779B97F4A7C15u) >> (64 - hash_bits));
}

struct Parse {
    unsigned char bytes[doc_record_text + slack];
    /// The last position of each hash of three, four and five bytes, and the
    /// one before each position of the same five; see find_match.
    std::uint16_t head3[1u << hash_bits];
    std::uint16_t head4[1u << hash_bits];
    std::uint16_t head5[1u << hash_bits];
    std::uint16_t previous[doc_record_text];
    /// The range the next record's positions take; the tables are clear when a thread's parse is new.
    std::size_t epoch;
    unsigned char match_length[doc_record_text];
    std::uint16_t match_distance[doc_record_text];
    /// The cheapest cost from each position to the end, and the step that gets it.
    std::uint16_t cost[doc_record_text + 1 + max_copy];
    /// The step in the high four bits, its length in the low four.
    unsigned char step[doc_record_text];
};

/// The length of the match of at with from, at most most bytes; the buffer's slack makes both loads safe.
std::size_t match_at(const unsigned char* bytes, std::size_t from, std::size_t at, std::uint64_t here,
                     std::size_t most)
{
    std::size_t length = shared_bytes(load64(bytes + from), here);
    if (length == 8)
        length += shared_bytes(load64(bytes + from + 8), load64(bytes + at + 8));
    return length < most ? length : most;
}

/// The longest match at and its distance. A match of five bytes or more is
/// one of the chain of the same five bytes; one of four or three, which any
/// farther candidate could only equal, is the nearest of the same four or
/// three bytes. Short chains keep the search's branches foreseeable.
template <std::size_t most>
void find_match(Parse& parse, std::size_t at, std::size_t most_here, std::size_t origin)
{
    const unsigned char* bytes = parse.bytes;
    const std::size_t limit = most != 0 ? most : most_here;
    const std::uint64_t here = load64(bytes + at);
    const unsigned hash3 = hash_of(here & 0xFFFFFFu);
    const unsigned hash4 = hash_of(here & 0xFFFFFFFFu) ^ 1u;
    const unsigned hash5 = hash_of(here & 0xFFFFFFFFFFu) ^ 2u;
    const std::size_t base = origin + at;
    std::size_t best = 0;
    std::size_t best_distance = 0;
    int chain = max_chain;
    for (std::size_t link = parse.head5[hash5]; base - link <= window && chain-- > 0;
         link = parse.previous[link - origin]) {
        const std::size_t from = link - origin;
        if (bytes[from + best] != bytes[at + best])
            continue;
        const std::size_t length = match_at(bytes, from, at, here, limit);
        if (length > best) {
            best = length;
            best_distance = at - from;
            if (best == limit)
                break;
        }
    }
    if (best < 5 && base - parse.head4[hash4] <= window) {
        const std::size_t from = parse.head4[hash4] - origin;
        const std::size_t length = match_at(bytes, from, at, here, limit);
        if (length > best) {
            best = length;
            best_distance = at - from;
        }
    }
    if (best < min_copy && base - parse.head3[hash3] <= window) {
        const std::size_t from = parse.head3[hash3] - origin;
        const std::size_t length = match_at(bytes, from, at, here, limit);
        if (length >= min_copy) {
            best = length;
            best_distance = at - from;
        }
    }
    parse.match_length[at] = static_cast<unsigned char>(best >= min_copy ? best : 0);
    parse.match_distance[at] = static_cast<std::uint16_t>(best_distance);
    parse.previous[at] = parse.head5[hash5];
    parse.head5[hash5] = static_cast<std::uint16_t>(base);
    parse.head4[hash4] = static_cast<std::uint16_t>(base);
    parse.head3[hash3] = static_cast<std::uint16_t>(base);
}

void find_matches(Parse& parse, std::size_t size)
{
    // Each record keeps its positions in a range of its own above those of
    // the records before, so that what they left lies past every window and
    // the tables are cleared only once the ranges run out.
    if (parse.epoch == epochs) {
        std::memset(parse.head3, 0, sizeof parse.head3);
        std::memset(parse.head4, 0, sizeof parse.head4);
        std::memset(parse.head5, 0, sizeof parse.head5);
        parse.epoch = 0;
    }
    const std::size_t origin = parse.epoch++ * epoch_span + window + 1;
    // Far from the end every match may be of the longest kind.
    const std::size_t open_end = size > max_copy ? size - max_copy : 0;
    std::size_t at = 0;
    for (; at < open_end; ++at)
        find_match<max_copy>(parse, at, max_copy, origin);
    for (; at + min_copy <= size; ++at)
        find_match<0>(parse, at, size - at, origin);
    for (; at < size; ++at)
        parse.match_length[at] = 0;
}

/// The choice of the copy from 3 to matched bytes after which the rest costs
/// least, the shortest of equals; beyond every other choice when matched is 0.
#if KESTREL_SSE2
unsigned cheapest_copy(__m128i after, unsigned matched)
{
    // The eight costs after copies of 3 to 10 at once; those past matched
    // saturate to the most, and the order of unsigned numbers is made that of
    // signed ones for the signed minimum SSE2 has.
    const __m128i lengths = _mm_setr_epi16(3, 4, 5, 6, 7, 8, 9, 10);
    const __m128i past = _mm_cmpgt_epi16(lengths, _mm_set1_epi16(static_cast<short>(matched)));
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i costs = _mm_xor_si128(
        _mm_adds_epu16(after, past), flip);
    __m128i least = _mm_min_epi16(costs, _mm_shuffle_epi32(costs, 0x4E));
    least = _mm_min_epi16(least, _mm_shuffle_epi32(least, 0xB1));
    least = _mm_min_epi16(least, _mm_srli_epi32(least, 16));
    least = _mm_shuffle_epi32(_mm_shufflelo_epi16(least, 0), 0);
    const unsigned lanes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(costs, least)));
    const unsigned copy = min_copy + static_cast<unsigned>(__builtin_ctz(lanes)) / 2;
    const unsigned rest = static_cast<unsigned>(_mm_cvtsi128_si32(least) & 0xFFFF) ^ 0x8000u;
    return (2u + rest) << 8 | step_copy << 4 | copy;
}
#else
unsigned cheapest_copy(const std::uint16_t* cost, unsigned matched)
{
    unsigned copy = min_copy;
    for (unsigned length = min_copy + 1; length <= matched; ++length)
        copy = cost[length] < cost[copy] ? length : copy;
    return matched == 0 ? ~0u : (2u + cost[copy]) << 8 | step_copy << 4 | copy;
}
#endif

void choose_steps(Parse& parse, std::size_t size)
{
    const unsigned char* bytes = parse.bytes;
    std::uint16_t* cost = parse.cost;
    cost[size] = 0;
    // Past the end nothing is reachable, so that every copy length can be tried without a test.
    for (std::size_t past = size + 1; past <= size + max_copy; ++past)
        cost[past] = 0x7FFF;
#if KESTREL_SSE2
    // The costs after copies of 3 to 10 bytes, kept in a register as the path
    // grows backwards: loaded each time, they would wait for the stores of the
    // last few positions, which a wider load cannot take from.
    __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cost + size + min_copy - 1));
#endif
    // The costs from the next two positions, kept in registers for the same
    // reason: each position's cost waits on theirs.
    unsigned next = 0;
    unsigned second = 0x7FFF;
    for (std::size_t at = size; at-- > 0;) {
        const unsigned byte = bytes[at];
        // Each choice is its cost, the step and its length in one number, so
        // that the cheapest is their minimum; ties go to the plainest step.
        unsigned best;
        if (plain(byte)) {
            best = (1u + next) << 8 | step_plain << 4 | 1u;
        } else {
            // A run that begins with a byte that stands for itself costs what
            // that byte alone and the rest of the run cost, so runs begin at
            // the others, and only they need to be tried.
            best = ~0u;
            const std::size_t longest = size - at < max_run ? size - at : max_run;
            for (std::size_t run = 1; run <= longest; ++run) {
                const unsigned choice = (static_cast<unsigned>(run) + 1u + cost[at + run]) << 8 |
                                        step_run << 4 | static_cast<unsigned>(run);
                best = choice < best ? choice : best;
            }
        }
        // Past the end lies the slack's zero, which pairs with no space. The
        // choices that do not apply are made the dearest rather than skipped,
        // as whether they apply is a coin toss on text.
        const bool pairs = byte == ' ' && bytes[at + 1] - 0x40u < 0x40u;
        const unsigned space = ((1u + second) << 8 | step_space << 4 | 2u) | (0u - !pairs);
        best = space < best ? space : best;
#if KESTREL_SSE2
        const unsigned copy = cheapest_copy(after, parse.match_length[at]);
        after = _mm_insert_epi16(_mm_slli_si128(after, 2), static_cast<int>(second), 0);
#else
        const unsigned copy = cheapest_copy(cost + at, parse.match_length[at]);
#endif
        best = copy < best ? copy : best;
        cost[at] = static_cast<std::uint16_t>(best >> 8);
        second = next;
        next = best >> 8;
        parse.step[at] = static_cast<unsigned char>(best & 0xFFu);
    }
}

std::size_t emit(const Parse& parse, std::size_t size, unsigned char* out)
{
    const unsigned char* bytes = parse.bytes;
    std::size_t put = 0;
    for (std::size_t at = 0; at < size;) {
        const unsigned length = parse.step[at] & 0x0Fu;
        switch (parse.step[at] >> 4) {
        case step_plain:
            out[put++] = bytes[at];
            break;
        case step_space:
            out[put++] = static_cast<unsigned char>(bytes[at + 1] ^ 0x80u);
            break;
        case step_copy: {
            const unsigned pair = kestrel::doc_copy_code(parse.match_distance[at], length);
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

/// The thread's own parse, kept out of the stack, which it would take some
/// 230 KB of. Found once a record: code built position-independent looks a
/// thread's variable up through a call, which no loop should make.
__attribute__((noinline)) Parse& thread_parse()
{
    thread_local Parse parse;
    return parse;
}

}  // namespace

std::size_t doc_compress_record(const unsigned char* text, std::size_t size,
                                unsigned char (&out)[doc_max_compressed])
{
    if (size > doc_record_text)
        size = doc_record_text;
    Parse& parse = thread_parse();
    std::memcpy(parse.bytes, text, size);
    std::memset(parse.bytes + size, 0, slack);
    find_matches(parse, size);
    choose_steps(parse, size);
    return emit(parse, size, out);
}
