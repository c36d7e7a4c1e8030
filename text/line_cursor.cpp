#include "text/line_cursor.h"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KESTREL_AVX2_SCAN 1
#endif

#include "pdb/pdb_writer.h"

#include "os/parallel.h"

// The scanning threads find their way back from a vanished page through
// SIGBUS, which Windows does not raise; there the scan runs on one thread.
#ifdef _WIN32
#define KESTREL_SPLIT_SCAN 0
#else
#define KESTREL_SPLIT_SCAN 1
#include <csetjmp>
#endif

LineCursor line_cursor;
LineSpan line_spans[max_record_count];
LineScanSettings line_scan_settings;

namespace {

bool is_line_end(unsigned char byte)
{
    return byte == '\r' || byte == '\n';
}

constexpr std::uint64_t every_byte(unsigned char byte)
{
    return 0x0101010101010101ull * byte;
}

/// Nonzero when one of the eight bytes of word equals byte.
constexpr std::uint64_t holds_byte(std::uint64_t word, unsigned char byte)
{
    const std::uint64_t x = word ^ every_byte(byte);
    return (x - every_byte(1)) & ~x & every_byte(0x80);
}

bool stops_at(unsigned char byte, bool zero_too)
{
    return is_line_end(byte) || (zero_too && byte == 0);
}

// The index of the first CR or LF from `from` on (or of a zero byte, when
// zero_too), or length. Lines run to thousands of bytes, so the search looks
// at sixteen or eight bytes at a time before single ones.
long find_stop(const unsigned char* image, long from, long length, bool zero_too)
{
    long at = from;
#ifdef __SSE2__
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = zero_too ? _mm_setzero_si128() : cr;
    const auto stops = [&](long offset) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + offset));
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf)),
                            _mm_cmpeq_epi8(block, zero));
    };
    // Four blocks are tested together; most of them hold no stop at all.
    while (length - at >= 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(stops(at), stops(at + 16)),
                                         _mm_or_si128(stops(at + 32), stops(at + 48)));
        if (_mm_movemask_epi8(any) != 0)
            break;
        at += 64;
    }
    while (length - at >= 16) {
        const int hits = _mm_movemask_epi8(stops(at));
        if (hits != 0)
            return at + __builtin_ctz(static_cast<unsigned>(hits));
        at += 16;
    }
#endif
    while (length - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, image + at, sizeof word);
        if (holds_byte(word, '\r') | holds_byte(word, '\n') | (zero_too ? holds_byte(word, 0) : 0))
            break;
        at += 8;
    }
    while (at < length && !stops_at(image[at], zero_too))
        at++;
    return at;
}

// One bit for each CR, LF or zero byte among the 64 from base on, or up to length.
std::uint64_t stop_mask(const unsigned char* image, long base, long length)
{
    std::uint64_t mask = 0;
#ifdef __SSE2__
    if (length - base >= 64) {
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i zero = _mm_setzero_si128();
        __m128i hits[4];
        for (int block = 0; block < 4; ++block) {
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + base + 16 * block));
            const __m128i line_ends = _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf));
            hits[block] = _mm_or_si128(line_ends, _mm_cmpeq_epi8(bytes, zero));
        }
        // Lines of thousands of bytes leave most blocks without a stop: one test says so.
        const __m128i any = _mm_or_si128(_mm_or_si128(hits[0], hits[1]), _mm_or_si128(hits[2], hits[3]));
        if (_mm_movemask_epi8(any) == 0)
            return 0;
        for (int block = 0; block < 4; ++block) {
            const auto bits = static_cast<unsigned>(_mm_movemask_epi8(hits[block]));
            mask |= static_cast<std::uint64_t>(bits) << (16 * block);
        }
        return mask;
    }
#endif
    const long end = length - base < 64 ? length : base + 64;
    for (long at = base; at < end; ++at) {
        if (stops_at(image[at], true))
            mask |= std::uint64_t{1} << (at - base);
    }
    return mask;
}

// Without a faster test, stop_mask's own test of a block suffices: skipping
// ahead with it would test every block with a stop twice.
long skip_quiet_blocks_plain(const unsigned char*, long base, long)
{
    return base;
}

#ifdef KESTREL_AVX2_SCAN
/// The first 64-byte block from base on that may hold a CR, LF or zero byte;
/// what is left when fewer than 64 bytes remain.
// A byte is a stop when it equals the entry of its low four bits in the table
// below: 0x00, 0x0A and 0x0D are the only ones, and a byte with its top bit
// set gives 0 and matches nothing. One shuffle and one compare test 32 bytes
// for all three, so that long lines cost little more than reading them.
__attribute__((target("avx2"))) long skip_quiet_blocks_avx2(const unsigned char* image, long base,
                                                             long length)
{
    const __m256i table = _mm256_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, '\n', -1, -1, '\r', -1, -1,
                                           0, -1, -1, -1, -1, -1, -1, -1, -1, -1, '\n', -1, -1, '\r', -1, -1);
    while (length - base >= 64) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(image + base));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(image + base + 32));
        const __m256i hits = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, low), low),
                                             _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, high), high));
        if (!_mm256_testz_si256(hits, hits))
            break;
        base += 64;
    }
    return base;
}

using SkipFunction = long (*)(const unsigned char*, long, long);

SkipFunction choose_skip()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? skip_quiet_blocks_avx2 : skip_quiet_blocks_plain;
}

long skip_quiet_blocks(const unsigned char* image, long base, long length)
{
    static const SkipFunction skip = choose_skip();
    return skip(image, base, length);
}
#else
long skip_quiet_blocks(const unsigned char* image, long base, long length)
{
    return skip_quiet_blocks_plain(image, base, length);
}
#endif

}  // namespace

void line_cursor_reset(const unsigned char* image, long length)
{
    line_cursor.image = image;
    line_cursor.length = length;
    line_cursor.position = 0;
}

bool line_cursor_next(char* destination, long capacity)
{
    LineCursor& c = line_cursor;
    if (c.position >= c.length)
        return false;
    const long start = c.position;
    // One look at the bytes finds both the zero that cuts the record and the line end.
    long end = find_stop(c.image, start, c.length, true);
    c.line_kept = end - start;
    if (end < c.length && c.image[end] == 0)
        end = find_stop(c.image, end + 1, c.length, false);

    if (destination != nullptr) {
        long count = end - start;
        if (count > capacity - 1)
            count = capacity - 1;
        std::memcpy(destination, c.image + start, static_cast<std::size_t>(count));
        destination[count] = '\0';
    }

    c.line_start = start;
    c.line_length = end - start;
    c.position = end + 1;
    // CR LF and LF CR are one line end; CR CR and LF LF are two.
    if (end < c.length && c.position < c.length && is_line_end(c.image[c.position]) &&
        c.image[c.position] != c.image[end])
        c.position++;
    return true;
}

namespace {

/// Where a scan for lines stands: the line being measured and the line end just passed.
struct ScanState {
    /// The line's first byte, and its bytes before a zero (-1 while it has none).
    long start = 0;
    long kept = -1;
    /// Where a byte would pair with the line end just passed, and that line end.
    long pair_at = -1;
    unsigned char pair_with = 0;
};

// Counts the lines that end in [from, to), stores the first `room` of them in
// spans, and leaves in state the line still open at `to`.
long count_lines_in(const unsigned char* image, long from, long to, LineSpan* spans, long room,
                    ScanState& state)
{
    long lines = 0;
    long start = state.start;
    long kept = state.kept;
    long pair_at = state.pair_at;
    unsigned char pair_with = state.pair_with;
    // Every CR, LF and zero byte is an event; lines of a few bytes cost a few
    // bit operations each instead of a search of their own.
    for (long base = from; base < to; base += 64) {
        base = skip_quiet_blocks(image, base, to);
        if (base >= to)
            break;
        std::uint64_t events = stop_mask(image, base, to);
        while (events != 0) {
            const long at = base + __builtin_ctzll(events);
            events &= events - 1;
            const unsigned char byte = image[at];
            if (byte == 0) {
                if (kept < 0)
                    kept = at - start;
                continue;
            }
            // CR LF and LF CR are one line end; CR CR and LF LF are two.
            if (at == pair_at && byte != pair_with) {
                start = at + 1;
                pair_at = -1;
                continue;
            }
            if (lines < room)
                spans[lines] = LineSpan{start, (kept < 0 ? at - start : kept) + 1};
            lines++;
            start = at + 1;
            kept = -1;
            pair_at = at + 1;
            pair_with = byte;
        }
    }
    state = ScanState{start, kept, pair_at, pair_with};
    return lines;
}

/// One part of an image, scanned on a thread of its own.
struct ScanPiece {
    const unsigned char* image = nullptr;
    long from = 0;
    long to = 0;
    LineSpan* spans = nullptr;
    long lines = 0;
    ScanState state;
    bool vanished = false;
};

/// How far past its share a part's start is looked for before the part is dropped.
constexpr long cut_search = 1L << 20;

LineSpan piece_spans[most_parallel_parts - 1][max_record_count];

void scan_plain(ScanPiece& piece)
{
    piece.lines = count_lines_in(piece.image, piece.from, piece.to, piece.spans, max_record_count,
                                 piece.state);
}

#if KESTREL_SPLIT_SCAN
// Each scanning thread's way out when a page of the image vanishes under it.
thread_local sigjmp_buf* scan_escape = nullptr;
#endif

// The image is already mapped and shared read-only, so the parts need no
// lock: each thread writes its own piece. A part's page that vanishes raises
// SIGBUS on the thread that touched it, which escape_line_scan brings back
// here, on that thread; the others finish before count_lines returns.
void scan_guarded(void* part)
{
    ScanPiece& piece = *static_cast<ScanPiece*>(part);
#if KESTREL_SPLIT_SCAN
    sigjmp_buf escape;
    scan_escape = &escape;
    if (sigsetjmp(escape, 1) == 0)
        scan_plain(piece);
    else
        piece.vanished = true;
    scan_escape = nullptr;
#else
    scan_plain(piece);
#endif
}

int scan_thread_count()
{
    const int threads = line_scan_settings.threads;
    if (threads <= 0)
        return parallel_threads();
    return threads > most_parallel_parts ? most_parallel_parts : threads;
}

// The first byte from `from` on that follows a line end and is none itself: a
// line starts there whatever came before, so a part may begin there. -1 when
// there is none close by.
long part_start(const unsigned char* image, long from, long length)
{
    const long limit = length - from > cut_search ? from + cut_search : length;
    long at = find_stop(image, from, limit, false);
    while (at < limit && is_line_end(image[at]))
        at++;
    return at < limit ? at : -1;
}

// Shares the image out among up to scan_thread_count() parts, each but the
// first starting on a line of its own; returns how many.
int plan_pieces(const unsigned char* image, long length, ScanPiece* pieces)
{
    const int wanted = length < line_scan_settings.split_length ? 1 : scan_thread_count();
    int count = 1;
    for (int k = 1; k < wanted; ++k) {
        const long share = static_cast<long>(static_cast<double>(length) * k / wanted);
        const long from = share > pieces[count - 1].from ? share : pieces[count - 1].from;
        const long start = part_start(image, from, length);
        if (start < 0)
            continue;
        pieces[count - 1].to = start;
        pieces[count].from = start;
        pieces[count].state.start = start;
        pieces[count].spans = piece_spans[count - 1];
        count++;
    }
    return count;
}

}  // namespace

void escape_line_scan()
{
#if KESTREL_SPLIT_SCAN
    if (scan_escape != nullptr)
        siglongjmp(*scan_escape, 1);
#endif
}

long count_lines(const unsigned char* image, long length)
{
    ScanPiece pieces[most_parallel_parts];
    for (ScanPiece& piece : pieces)
        piece.image = image;
    pieces[0].spans = line_spans;
    pieces[0].to = length;
    const int count = plan_pieces(image, length, pieces);
    pieces[count - 1].to = length;
    if (count == 1) {
        scan_plain(pieces[0]);
    } else {
        void* parts[most_parallel_parts];
        for (int k = 0; k < count; ++k)
            parts[k] = &pieces[k];
        run_parts(scan_guarded, parts, count);
    }

    long lines = 0;
    for (int k = 0; k < count; ++k) {
        if (pieces[k].vanished)
            return -1;
        if (k > 0 && lines < max_record_count) {
            const long room = max_record_count - lines;
            const long take = pieces[k].lines < room ? pieces[k].lines : room;
            std::memcpy(line_spans + lines, pieces[k].spans, sizeof(LineSpan) * static_cast<std::size_t>(take));
        }
        lines += pieces[k].lines;
    }
    // A line end at the very end opens no further line.
    const ScanState& last = pieces[count - 1].state;
    if (last.start < length) {
        if (lines < max_record_count)
            line_spans[lines] = LineSpan{last.start, (last.kept < 0 ? length - last.start : last.kept) + 1};
        lines++;
    }
    return lines;
}

long line_record_length()
{
    return line_cursor.line_kept + 1;
}

bool text_records_fit(long line_count)
{
    std::uint64_t offset = first_record_offset(static_cast<std::uint64_t>(line_count));
    for (long j = 0; j + 1 < line_count; ++j)
        offset += static_cast<std::uint64_t>(line_spans[j].record_length);
    return offset <= max_field_value;
}

// The entries and the records come from the same measurements, so the
// offsets agree with the records whatever the image holds.
void write_text_records(const unsigned char* image, long line_count)
{
    put_u16(static_cast<std::uint16_t>(line_count));
    std::uint32_t offset = static_cast<std::uint32_t>(first_record_offset(static_cast<std::uint64_t>(line_count)));
    // The record list is stored straight into the writer's buffer, a block of entries at a time.
    constexpr long block = static_cast<long>(field_writer_space_limit / record_entry_size);
    for (long first = 0; first < line_count; first += block) {
        const long count = line_count - first < block ? line_count - first : block;
        unsigned char* at = put_space(static_cast<std::size_t>(count) * record_entry_size);
        for (long j = first; j < first + count; ++j, at += record_entry_size) {
            store_u32(at, offset);
            // attribute byte 0 and a 24-bit unique ID, read together as one number
            store_u32(at + 4, static_cast<std::uint32_t>(j));
            offset += static_cast<std::uint32_t>(line_spans[j].record_length);
        }
    }
    put_byte(0);
    put_byte(0);
    for (long j = 0; j < line_count; ++j) {
        const std::size_t kept = static_cast<std::size_t>(line_spans[j].record_length - 1);
        if (kept < field_writer_copy_limit) {
            unsigned char* at = put_space(kept + 1);
            std::memcpy(at, image + line_spans[j].start, kept);
            at[kept] = 0;
        } else {
            put_bytes(image + line_spans[j].start, kept);
            put_byte(0);
        }
    }
}

std::size_t tally_lines(LineTally& tally, const unsigned char* bytes, std::size_t size,
                        std::uint64_t limit)
{
    const long length = static_cast<long>(size);
    long at = 0;
    while (at < length) {
        if (tally.after_line_end != 0) {
            // CR LF and LF CR end one line, even when a chunk boundary falls between them.
            const unsigned char pending = tally.after_line_end;
            tally.after_line_end = 0;
            if (is_line_end(bytes[at]) && bytes[at] != pending) {
                at++;
                continue;
            }
        }
        if (!tally.in_line) {
            if (tally.lines == limit)
                return static_cast<std::size_t>(at);
            tally.lines++;
            tally.in_line = true;
        }
        const long end = find_stop(bytes, at, length, false);
        if (end == length)
            break;
        tally.after_line_end = bytes[end];
        tally.in_line = false;
        at = end + 1;
    }
    return size;
}
