// The compressor finds the longest match at every position of the record
// (among the 16 latest positions that share a hash of its next three bytes),
// then the cheapest codes for the whole record as a shortest path from its end
// backwards: every copy costs 2 bytes whatever its length, so the longest
// match at a position gives every copy that starts there, and the path is the
// cheapest the format has for those matches. The search is written once for
// each set of the processor's instructions and chosen at run time; they all
// take the same candidate, so that every machine makes the same book.
#include <cstdint>
#include <cstring>

#include "base/cpu_features.h"
#include "ebook/doc_book.h"
#include "ebook/doc_code.h"

#if KESTREL_SSE2
#include <emmintrin.h>
#endif
#if KESTREL_X86_RUNTIME
#include <immintrin.h>
#endif

namespace kestrel {

namespace {

constexpr std::size_t window = kestrel::doc_copy_farthest;
constexpr std::size_t min_copy = kestrel::doc_copy_least;
constexpr std::size_t max_copy = kestrel::doc_copy_most;
constexpr std::size_t max_run = 8;
/// Each record's positions go into buckets by a hash of their next three bytes.
constexpr int bucket_bits = 11;
constexpr std::size_t buckets = std::size_t{1} << bucket_bits;
/// The most recent positions a bucket keeps. Enough that the matches missed
/// cost next to nothing on text, and a fixed number, so that scoring them
/// has no branch and a record of one repeated pattern costs what any other does.
constexpr std::size_t bucket_size = 16;
// Past the record, so that 8-byte loads at its end stay inside the buffer.
constexpr std::size_t slack = 16;
/// The positions of a record as the tables keep them, and the records whose ranges fit 16 bits.
constexpr std::size_t epoch_span = doc_record_text + window + 1;
constexpr std::size_t epochs = 0x10000 / epoch_span;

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

/// The bucket of a position's next three bytes.
unsigned bucket_of(std::uint64_t here)
{
    return static_cast<unsigned>((static_cast<std::uint32_t>(here & 0xFFFFFFu) * 0x9E3779B1u) >>
                                 (32 - bucket_bits));
}

/// The recent positions of one hash with the bytes that follow each, so that
/// scoring a candidate needs no second look at the text: the next 8 bytes,
/// the first in the highest bits, then the 2 after them the same way.
struct alignas(64) Bucket {
    std::uint64_t next8[bucket_size];
    std::uint16_t next2[bucket_size];
    std::uint16_t position[bucket_size];
};

struct Parse {
    unsigned char bytes[doc_record_text + slack];
    Bucket bucket[buckets];
    /// Where each bucket puts its next position, over the oldest.
    unsigned char fill[buckets];
    /// The range the next record's positions take; the tables are clear when a compressor is new.
    std::size_t epoch;
    unsigned char match_length[doc_record_text];
    std::uint16_t match_distance[doc_record_text];
    /// The cheapest cost from each position to the end.
    std::uint16_t cost[doc_record_text + 1 + max_copy];
    /// The codes, with room for the last one's whole nine bytes.
    unsigned char packed[doc_max_compressed + 8];
};

/// What a search compares at a position: its next 8 bytes and the 2 after, as a bucket keeps them.
struct Key {
    std::uint64_t next8;
    std::uint16_t next2;
};

Key key_at(const unsigned char* bytes, std::size_t at)
{
    return Key{__builtin_bswap64(load64(bytes + at)),
               static_cast<std::uint16_t>(bytes[at + 8] << 8 | bytes[at + 9])};
}

/// A candidate's score: its length above the distance turned round, so that
/// the greatest is the longest match and of those the nearest; 0 for one out
/// of the window. Every search takes the candidate of the greatest score, so
/// that all of them make the same book.
constexpr unsigned score_of(unsigned length, unsigned distance)
{
    return distance - 1 < window ? length << 11 | (static_cast<unsigned>(window) - distance) : 0;
}

/// The best score among a bucket's candidates, one at a time from the most
/// recent: their positions fall as they go, so that the first out of the
/// window ends the search, and so does the first of the longest a copy
/// can be, which no farther one beats. The same score as scoring them all.
unsigned best_score_plain(const Bucket& bucket, Key key, unsigned base, unsigned newest)
{
    unsigned best = 0;
    for (std::size_t k = 0; k < bucket_size; ++k) {
        const std::size_t slot = (newest - k) & (bucket_size - 1);
        const unsigned distance = (base - bucket.position[slot]) & 0xFFFFu;
        if (distance - 1 >= window)
            break;
        const std::uint64_t differ = bucket.next8[slot] ^ key.next8;
        const unsigned first = differ == 0 ? 8 : static_cast<unsigned>(__builtin_clzll(differ)) / 8;
        const unsigned differ2 = bucket.next2[slot] ^ key.next2;
        const unsigned more = first == 8 ? (differ2 < 0x100u) + (differ2 == 0) : 0;
        const unsigned score = score_of(first + more, distance);
        best = score > best ? score : best;
        if (first + more == max_copy)
            break;
    }
    return best;
}

#if KESTREL_SSE2
/// The same with two candidates to a register of SSE2, which every x86-64
/// has and the page's WebAssembly SIMD runs: the bytes shared are counted as
/// AVX2's search counts them, the scores in 16 bits, which they fit signed.
unsigned best_score_sse2(const Bucket& bucket, Key key, unsigned base, unsigned)
{
    const __m128i next8 = _mm_set_epi64x(static_cast<long long>(key.next8), static_cast<long long>(key.next8));
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i top[3] = {_mm_set1_epi64x(static_cast<long long>(0xFF00000000000000u)),
                            _mm_set1_epi64x(static_cast<long long>(0xFFFF000000000000u)),
                            _mm_set1_epi64x(static_cast<long long>(0xFFFFFFFF00000000u))};
    __m128i counts[8];
    for (int part = 0; part < 8; ++part) {
        __m128i same =
            _mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(bucket.next8 + 2 * part)), next8);
        // The first byte is the highest: each byte keeps its equality only if those above are equal.
        same = _mm_and_si128(same, _mm_or_si128(_mm_srli_epi64(same, 8), top[0]));
        same = _mm_and_si128(same, _mm_or_si128(_mm_srli_epi64(same, 16), top[1]));
        same = _mm_and_si128(same, _mm_or_si128(_mm_srli_epi64(same, 32), top[2]));
        counts[part] = _mm_sad_epu8(_mm_and_si128(same, ones), _mm_setzero_si128());
    }
    // Packed twice, the counts of eight candidates come to 16 bits each, in order.
    const __m128i first_low = _mm_packs_epi32(_mm_packs_epi32(counts[0], counts[1]), _mm_packs_epi32(counts[2], counts[3]));
    const __m128i first_high = _mm_packs_epi32(_mm_packs_epi32(counts[4], counts[5]), _mm_packs_epi32(counts[6], counts[7]));
    const __m128i key2 = _mm_set1_epi16(static_cast<short>(key.next2));
    const __m128i eight = _mm_set1_epi16(8);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    // Whether distance - 1 < window, unsigned, by a signed compare of both turned by 0x8000.
    const __m128i inside_bound = _mm_set1_epi16(static_cast<short>(0x8000u + window));
    const __m128i firsts[2] = {first_low, first_high};
    __m128i best = _mm_setzero_si128();
    for (int half = 0; half < 2; ++half) {
        const __m128i first = firsts[half];
        const __m128i differ2 =
            _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(bucket.next2 + 8 * half)), key2);
        const __m128i all8 = _mm_cmpeq_epi16(first, eight);
        const __m128i one = _mm_and_si128(all8, _mm_cmpeq_epi16(_mm_srli_epi16(differ2, 8), _mm_setzero_si128()));
        const __m128i two = _mm_and_si128(all8, _mm_cmpeq_epi16(differ2, _mm_setzero_si128()));
        const __m128i length = _mm_sub_epi16(_mm_sub_epi16(first, one), two);
        const __m128i distance =
            _mm_sub_epi16(_mm_set1_epi16(static_cast<short>(base)),
                          _mm_load_si128(reinterpret_cast<const __m128i*>(bucket.position + 8 * half)));
        const __m128i near = _mm_xor_si128(_mm_sub_epi16(distance, _mm_set1_epi16(1)), flip);
        const __m128i inside = _mm_cmpgt_epi16(inside_bound, near);
        const __m128i score = _mm_and_si128(
            inside, _mm_or_si128(_mm_slli_epi16(length, 11),
                                 _mm_sub_epi16(_mm_set1_epi16(static_cast<short>(window)), distance)));
        best = _mm_max_epi16(best, score);
    }
    best = _mm_max_epi16(best, _mm_shuffle_epi32(best, 0x4E));
    best = _mm_max_epi16(best, _mm_shuffle_epi32(best, 0xB1));
    best = _mm_max_epi16(best, _mm_srli_epi32(best, 16));
    return static_cast<unsigned>(_mm_cvtsi128_si32(best)) & 0xFFFFu;
}
#endif

#if KESTREL_X86_RUNTIME
// GCC 12's own AVX-512 header starts results from a value it leaves
// undefined on purpose, and then warns of it wherever they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
/// The same with the 16 candidates in AVX-512's registers.
#define KESTREL_AVX512 "avx512f,avx512cd,avx512bw,avx512vl"
__attribute__((target(KESTREL_AVX512))) inline unsigned best_score_avx512(
    const Bucket& bucket, Key key, unsigned base, unsigned)
{
    const __m512i next8 = _mm512_set1_epi64(static_cast<long long>(key.next8));
    const __m512i low = _mm512_xor_si512(_mm512_load_si512(bucket.next8), next8);
    const __m512i high = _mm512_xor_si512(_mm512_load_si512(bucket.next8 + 8), next8);
    // Leading zero bits over 8: the bytes shared, 8 when all are.
    const __m256i first_low = _mm512_cvtepi64_epi32(_mm512_srli_epi64(_mm512_lzcnt_epi64(low), 3));
    const __m256i first_high = _mm512_cvtepi64_epi32(_mm512_srli_epi64(_mm512_lzcnt_epi64(high), 3));
    const __m512i first =
        _mm512_inserti64x4(_mm512_castsi256_si512(first_low), first_high, 1);
    const __m512i differ2 = _mm512_cvtepu16_epi32(_mm256_xor_si256(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(bucket.next2)),
        _mm256_set1_epi16(static_cast<short>(key.next2))));
    const __mmask16 all8 = _mm512_cmpeq_epi32_mask(first, _mm512_set1_epi32(8));
    const __mmask16 one = all8 & _mm512_cmplt_epu32_mask(differ2, _mm512_set1_epi32(0x100));
    const __mmask16 two = all8 & _mm512_cmpeq_epi32_mask(differ2, _mm512_setzero_si512());
    __m512i length = _mm512_mask_add_epi32(first, one, first, _mm512_set1_epi32(1));
    length = _mm512_mask_add_epi32(length, two, length, _mm512_set1_epi32(1));
    const __m512i position = _mm512_cvtepu16_epi32(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(bucket.position)));
    const __m512i distance = _mm512_and_si512(
        _mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(base)), position), _mm512_set1_epi32(0xFFFF));
    const __mmask16 inside = _mm512_cmplt_epu32_mask(
        _mm512_sub_epi32(distance, _mm512_set1_epi32(1)), _mm512_set1_epi32(static_cast<int>(window)));
    const __m512i score = _mm512_maskz_or_epi32(
        inside, _mm512_slli_epi32(length, 11),
        _mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(window)), distance));
    return _mm512_reduce_max_epu32(score);
}

/// The same with four candidates to a register of AVX2: the bytes shared are
/// counted by comparing bytes, then keeping those with every byte before
/// them equal too.
__attribute__((target("avx2"))) inline unsigned best_score_avx2(const Bucket& bucket, Key key, unsigned base, unsigned)
{
    const __m256i next8 = _mm256_set1_epi64x(static_cast<long long>(key.next8));
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i top[3] = {_mm256_set1_epi64x(static_cast<long long>(0xFF00000000000000u)),
                            _mm256_set1_epi64x(static_cast<long long>(0xFFFF000000000000u)),
                            _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFF00000000u))};
    __m256i counts[4];
    for (int part = 0; part < 4; ++part) {
        __m256i same = _mm256_cmpeq_epi8(
            _mm256_load_si256(reinterpret_cast<const __m256i*>(bucket.next8 + 4 * part)), next8);
        // The first byte is the highest: each byte keeps its equality only if those above are equal.
        same = _mm256_and_si256(same, _mm256_or_si256(_mm256_srli_epi64(same, 8), top[0]));
        same = _mm256_and_si256(same, _mm256_or_si256(_mm256_srli_epi64(same, 16), top[1]));
        same = _mm256_and_si256(same, _mm256_or_si256(_mm256_srli_epi64(same, 32), top[2]));
        counts[part] = _mm256_sad_epu8(_mm256_and_si256(same, ones), _mm256_setzero_si256());
    }
    // The 16 counts, one in each 32 bits, in the candidates' order, as the
    // bytes after them and the positions are.
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i pair01 = _mm256_permutevar8x32_epi32(
        _mm256_or_si256(counts[0], _mm256_slli_epi64(counts[1], 32)), pick);
    const __m256i pair23 = _mm256_permutevar8x32_epi32(
        _mm256_or_si256(counts[2], _mm256_slli_epi64(counts[3], 32)), pick);
    const __m128i next2 = _mm_set1_epi16(static_cast<short>(key.next2));
    const __m128i position_low = _mm_load_si128(reinterpret_cast<const __m128i*>(bucket.position));
    const __m128i position_high = _mm_load_si128(reinterpret_cast<const __m128i*>(bucket.position + 8));
    const __m128i differ_low = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(bucket.next2)), next2);
    const __m128i differ_high =
        _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(bucket.next2 + 8)), next2);
    const __m256i base_all = _mm256_set1_epi32(static_cast<int>(base));
    const __m256i eight = _mm256_set1_epi32(8);
    const __m256i inside_most = _mm256_set1_epi32(static_cast<int>(window));
    __m256i best = _mm256_setzero_si256();
    const __m256i halves[2] = {pair01, pair23};
    const __m128i differs[2] = {differ_low, differ_high};
    const __m128i positions[2] = {position_low, position_high};
    for (int half = 0; half < 2; ++half) {
        const __m256i first = halves[half];
        const __m256i differ2 = _mm256_cvtepu16_epi32(differs[half]);
        const __m256i all8 = _mm256_cmpeq_epi32(first, eight);
        const __m256i one = _mm256_and_si256(
            all8, _mm256_cmpeq_epi32(_mm256_srli_epi32(differ2, 8), _mm256_setzero_si256()));
        const __m256i two = _mm256_and_si256(all8, _mm256_cmpeq_epi32(differ2, _mm256_setzero_si256()));
        const __m256i length = _mm256_sub_epi32(_mm256_sub_epi32(first, one), two);
        const __m256i distance = _mm256_and_si256(
            _mm256_sub_epi32(base_all, _mm256_cvtepu16_epi32(positions[half])), _mm256_set1_epi32(0xFFFF));
        const __m256i near = _mm256_sub_epi32(distance, _mm256_set1_epi32(1));
        // Whether distance - 1 < window, unsigned, with no unsigned compare in AVX2.
        const __m256i inside =
            _mm256_cmpeq_epi32(_mm256_min_epu32(near, _mm256_set1_epi32(static_cast<int>(window) - 1)), near);
        const __m256i score = _mm256_and_si256(
            inside, _mm256_or_si256(_mm256_slli_epi32(length, 11), _mm256_sub_epi32(inside_most, distance)));
        best = _mm256_max_epu32(best, score);
    }
    __m128i most = _mm_max_epu32(_mm256_castsi256_si128(best), _mm256_extracti128_si256(best, 1));
    most = _mm_max_epu32(most, _mm_shuffle_epi32(most, 0x4E));
    most = _mm_max_epu32(most, _mm_shuffle_epi32(most, 0xB1));
    return static_cast<unsigned>(_mm_cvtsi128_si32(most));
}
#endif

/// The scoring of a bucket's candidates for the position base, newest the slot of the most recent.
using ScoreFunction = unsigned (*)(const Bucket&, Key, unsigned base, unsigned newest);

/// The longest match at every position of the record, nearest first among
/// equals; built whole into each search (flatten), with the instructions of its scoring.
template <ScoreFunction best_score>
inline void find_matches(Parse& parse, std::size_t size)
{
    // Each record keeps its positions in a range of its own above those of
    // the records before, so that what they left lies past every window and
    // the tables are cleared only once the ranges run out.
    if (parse.epoch == epochs) {
        for (Bucket& bucket : parse.bucket)
            std::memset(bucket.position, 0, sizeof bucket.position);
        parse.epoch = 0;
    }
    const unsigned origin = static_cast<unsigned>(parse.epoch++ * epoch_span + window + 1);
    const unsigned char* bytes = parse.bytes;
    for (std::size_t at = 0; at < size; ++at) {
        const std::uint64_t here = load64(bytes + at);
        const Key key = key_at(bytes, at);
        const unsigned hash = bucket_of(here);
        Bucket& bucket = parse.bucket[hash];
        const unsigned base = origin + static_cast<unsigned>(at);
        const unsigned best = best_score(bucket, key, base, parse.fill[hash] - 1u);
        const std::size_t left = size - at;
        const unsigned most = left < max_copy ? static_cast<unsigned>(left) : static_cast<unsigned>(max_copy);
        unsigned length = best >> 11;
        length = length < most ? length : most;
        // No branch on whether there is a match: a coin toss on text.
        const unsigned found = 0u - (length >= min_copy);
        parse.match_length[at] = static_cast<unsigned char>(length & found);
        parse.match_distance[at] = static_cast<std::uint16_t>((window - (best & 0x7FFu)) & found);
        const unsigned slot = parse.fill[hash]++ & (bucket_size - 1);
        bucket.next8[slot] = key.next8;
        bucket.next2[slot] = key.next2;
        bucket.position[slot] = static_cast<std::uint16_t>(base);
    }
}

__attribute__((flatten)) void find_plain(Parse& parse, std::size_t size)
{
    find_matches<best_score_plain>(parse, size);
}

#if KESTREL_SSE2
__attribute__((flatten)) void find_sse2(Parse& parse, std::size_t size)
{
    find_matches<best_score_sse2>(parse, size);
}
#endif

#if KESTREL_X86_RUNTIME
__attribute__((target("avx2"), flatten)) void find_avx2(Parse& parse, std::size_t size)
{
    find_matches<best_score_avx2>(parse, size);
}

__attribute__((target(KESTREL_AVX512), flatten)) void find_avx512(Parse& parse, std::size_t size)
{
    find_matches<best_score_avx512>(parse, size);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

/// Whether the bytes at at are a space and a byte 0x40 to 0x7F, which one code gives.
bool pairs_at(const unsigned char* bytes, std::size_t at)
{
    // Past the end lies the slack's zero, which pairs with no space.
    return bytes[at] == ' ' && bytes[at + 1] - 0x40u < 0x40u;
}

/// The dearest a choice that does not apply can be, more than any path costs.
constexpr unsigned unreachable = 0x7FFF;

/// The least the rest costs after a literal run at at, for a byte that needs one.
unsigned cheapest_run(const std::uint16_t* cost, std::size_t at, std::size_t size)
{
    const std::size_t longest = size - at < max_run ? size - at : max_run;
    unsigned best = unreachable;
    for (std::size_t run = 1; run <= longest; ++run) {
        const unsigned choice = static_cast<unsigned>(run) + 1u + cost[at + run];
        best = choice < best ? choice : best;
    }
    return best;
}

/// The cheapest cost from each position to the end, from the end backwards:
/// the cost alone, so that each position waits on the few before it through
/// registers, and which code gets it is found as the codes are written.
void find_costs(Parse& parse, std::size_t size)
{
    const unsigned char* bytes = parse.bytes;
    std::uint16_t* cost = parse.cost;
    cost[size] = 0;
    // Past the end nothing is reachable, so that every copy length can be tried without a test.
    for (std::size_t past = size + 1; past <= size + max_copy; ++past)
        cost[past] = unreachable;
    // The costs from the next three positions.
    unsigned next = 0;
    unsigned second = unreachable;
    unsigned third = unreachable;
#if KESTREL_SSE2
    // Lane k: the least cost after a copy of 3 to 3 + k bytes. Each
    // position's comes from the next one's shifted by a lane and the cost
    // three ahead, known three positions before it is needed.
    alignas(16) std::uint16_t lanes[8];
    __m128i least = _mm_set1_epi16(static_cast<short>(unreachable));
    const __m128i first_lane = _mm_setr_epi16(static_cast<short>(unreachable), 0, 0, 0, 0, 0, 0, 0);
#endif
    for (std::size_t at = size; at-- > 0;) {
        const unsigned byte = bytes[at];
        const unsigned matched = parse.match_length[at];
#if KESTREL_SSE2
        least = _mm_min_epi16(_mm_or_si128(_mm_slli_si128(least, 2), first_lane),
                              _mm_set1_epi16(static_cast<short>(third)));
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), least);
        const unsigned after_copy = lanes[(matched - min_copy) & 7u];
#else
        unsigned after_copy = third;
        for (std::size_t length = min_copy + 1; length <= matched; ++length)
            after_copy = cost[at + length] < after_copy ? cost[at + length] : after_copy;
#endif
        // The choices that do not apply are made the dearest rather than
        // skipped, as whether they apply is a coin toss on text.
        const unsigned copy = (2u + after_copy) | (0u - (matched < min_copy));
        const unsigned space = (1u + second) | (0u - !pairs_at(bytes, at));
        unsigned best = plain(byte) ? 1u + next : cheapest_run(cost, at, size);
        best = space < best ? space : best;
        best = copy < best ? copy : best;
        cost[at] = static_cast<std::uint16_t>(best);
        third = second;
        second = next;
        next = best;
    }
}

/// Eight bytes from at, the first lowest, whatever the machine's order.
void store64(unsigned char* at, std::uint64_t value)
{
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    std::memcpy(at, &value, sizeof value);
}

/// The shortest of up to eight lengths, 1 for the lowest bit of mask, whose
/// choice gets the cost; 0 when none does.
unsigned shortest(unsigned mask)
{
    return mask == 0 ? 0 : static_cast<unsigned>(__builtin_ctz(mask)) + 1;
}

/// Writes the codes of the cheapest path: at each position the first choice
/// that gets the cost found for it, plain before space before copy before
/// run, the shortest copy or run of equals. Each code is written whole, nine
/// bytes of which it keeps its own, with no branch on which it is: which
/// comes next is a coin toss on text. out has 8 bytes of slack past the most
/// a record can take.
std::size_t emit(const Parse& parse, std::size_t size, unsigned char* out)
{
    const unsigned char* bytes = parse.bytes;
    const std::uint16_t* cost = parse.cost;
    std::size_t put = 0;
    for (std::size_t at = 0; at < size;) {
        const unsigned here = cost[at];
        const unsigned byte = bytes[at];
        const unsigned matched = parse.match_length[at];
        unsigned copies = 0;
        unsigned runs = 0;
        for (unsigned length = 0; length < 8; ++length) {
            copies |= static_cast<unsigned>(here == 2u + cost[at + min_copy + length] &&
                                            length + min_copy <= matched)
                      << length;
            runs |= static_cast<unsigned>(here == length + 2u + cost[at + 1 + length]) << length;
        }
        const bool alone = plain(byte) && here == 1u + cost[at + 1];
        const bool space = !alone && pairs_at(bytes, at) && here == 1u + cost[at + 2];
        const unsigned copy = alone || space ? 0 : shortest(copies);
        const std::uint64_t following = load64(bytes + at);
        const unsigned code = kestrel::doc_copy_code(parse.match_distance[at], copy + min_copy - 1);
        // A run, unless something before it gets the cost; only a byte that needs one takes it.
        const unsigned run = alone || space || copy != 0 ? 0 : shortest(runs);
        unsigned first = byte;
        first = space ? (bytes[at + 1] ^ 0x80u) : first;
        first = copy != 0 ? code >> 8 : first;
        first = run != 0 ? run : first;
        out[put] = static_cast<unsigned char>(first);
        store64(out + put + 1, copy != 0 ? (code & 0xFFu) : following);
        put += run != 0 ? 1 + run : copy != 0 ? 2 : 1;
        at += run != 0 ? run : copy != 0 ? copy + min_copy - 1 : space ? 2 : 1;
    }
    return put;
}

}  // namespace

struct DocParse {
    Parse parse;
};

namespace {

std::size_t compress_with(void (*find)(Parse&, std::size_t), Parse& parse, const unsigned char* text,
                          std::size_t size, unsigned char* out)
{
    if (size > doc_record_text)
        size = doc_record_text;
    std::memcpy(parse.bytes, text, size);
    std::memset(parse.bytes + size, 0, slack);
    find(parse, size);
    find_costs(parse, size);
    const std::size_t packed = emit(parse, size, parse.packed);
    std::memcpy(out, parse.packed, packed);
    return packed;
}

using FindFunction = void (*)(Parse&, std::size_t);

FindFunction find_function(DocSearch search)
{
#if KESTREL_X86_RUNTIME
    if (search == doc_search_avx512)
        return find_avx512;
    if (search == doc_search_avx2)
        return find_avx2;
#endif
#if KESTREL_SSE2
    if (search == doc_search_sse2)
        return find_sse2;
#endif
    (void)search;
    return find_plain;
}

DocSearch widest_search()
{
    for (int search = doc_searches; search-- > 0;) {
        if (doc_search_runs(static_cast<DocSearch>(search)))
            return static_cast<DocSearch>(search);
    }
    return doc_search_plain;
}

}  // namespace

bool doc_search_runs(DocSearch search)
{
    switch (search) {
    case doc_search_plain:
        return true;
    case doc_search_sse2:
        return KESTREL_SSE2 != 0;
    case doc_search_avx2:
#if KESTREL_X86_RUNTIME
        return kestrel::cpu_runs_avx2();
#else
        return false;
#endif
    case doc_search_avx512:
#if KESTREL_X86_RUNTIME
        return kestrel::cpu_runs_avx512();
#else
        return false;
#endif
    }
    return false;
}

DocSearch doc_search_chosen()
{
    return widest_search();
}

// Zeroed: the tables are clear for a new parse.
DocCompressor::DocCompressor(DocSearch search) : search(search), parse(new DocParse())
{
}

DocCompressor::~DocCompressor() = default;

std::size_t doc_compress_record(DocCompressor& compressor, const unsigned char* text, std::size_t size,
                                unsigned char (&out)[doc_max_compressed])
{
    return compress_with(find_function(compressor.search), compressor.parse->parse, text, size, out);
}

}  // namespace kestrel
