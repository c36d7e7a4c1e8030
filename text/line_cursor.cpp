#include "text/line_cursor.h"

#include <cstdint>
#include <cstring>

#include "base/cpu_features.h"

#if KESTREL_SSE2
#include <emmintrin.h>
#endif
#if KESTREL_X86_RUNTIME
#include <immintrin.h>
#define KESTREL_AVX2_SCAN 1
#endif

#include "pdb/pdb_writer.h"
#include "text/device_text.h"

namespace kestrel {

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
std::size_t find_stop(const unsigned char* image, std::size_t from, std::size_t length, bool zero_too)
{
    std::size_t at = from;
#if KESTREL_SSE2
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = zero_too ? _mm_setzero_si128() : cr;
    const auto stops = [&](std::size_t offset) {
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
#if KESTREL_SWAR
    while (length - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, image + at, sizeof word);
        if (holds_byte(word, '\r') | holds_byte(word, '\n') | (zero_too ? holds_byte(word, 0) : 0))
            break;
        at += 8;
    }
#endif
    while (at < length && !stops_at(image[at], zero_too))
        at++;
    return at;
}

// One bit for each CR, LF or zero byte among the 64 from base on, or up to length.
std::uint64_t stop_mask(const unsigned char* image, std::size_t base, std::size_t length)
{
    std::uint64_t mask = 0;
#if KESTREL_SSE2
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
    const std::size_t end = length - base < 64 ? length : base + 64;
    for (std::size_t at = base; at < end; ++at) {
        if (stops_at(image[at], true))
            mask |= std::uint64_t{1} << (at - base);
    }
    return mask;
}

// One bit for each zero byte among the 64 from base on, or up to length.
std::uint64_t zero_mask(const unsigned char* image, std::size_t base, std::size_t length)
{
    std::uint64_t mask = 0;
#if KESTREL_SSE2
    if (length - base >= 64) {
        const __m128i zero = _mm_setzero_si128();
        for (int block = 0; block < 4; ++block) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + base + 16 * block));
            const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
            mask |= static_cast<std::uint64_t>(bits) << (16 * block);
        }
        return mask;
    }
#endif
    const std::size_t end = length - base < 64 ? length : base + 64;
    for (std::size_t at = base; at < end; ++at) {
        if (image[at] == 0)
            mask |= std::uint64_t{1} << (at - base);
    }
    return mask;
}

// The events of the block at base without the zero bytes that come before
// its next line end: the open line already has its first zero, and a run of
// zeros would otherwise cost a turn of the loop for each byte.
std::uint64_t drop_later_zeros(const unsigned char* image, std::size_t base, std::size_t length,
                               std::uint64_t events)
{
    const std::uint64_t zeros = zero_mask(image, base, length) & events;
    const std::uint64_t line_ends = events & ~zeros;
    const std::uint64_t before_line_end = line_ends == 0 ? ~std::uint64_t{0} : (line_ends & (0 - line_ends)) - 1;
    return events & ~(zeros & before_line_end);
}

// Without a faster test, stop_mask's own test of a block suffices: skipping
// ahead with it would test every block with a stop twice.
std::size_t skip_quiet_blocks_plain(const unsigned char*, std::size_t base, std::size_t)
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
__attribute__((target("avx2"))) std::size_t skip_quiet_blocks_avx2(const unsigned char* image,
                                                                    std::size_t base, std::size_t length)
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

using SkipFunction = std::size_t (*)(const unsigned char*, std::size_t, std::size_t);

/// Asked once for each stretch of bytes taken, never once a block: the question goes to the C library.
SkipFunction choose_skip()
{
    return kestrel::cpu_runs_avx2() ? skip_quiet_blocks_avx2 : skip_quiet_blocks_plain;
}
#else
using SkipFunction = std::size_t (*)(const unsigned char*, std::size_t, std::size_t);

SkipFunction choose_skip()
{
    return skip_quiet_blocks_plain;
}
#endif

/// No stop: every line of the bytes is taken.
constexpr std::uint64_t no_stop = ~std::uint64_t{0};

void note_line(LineCursor& c, std::uint64_t lines, std::uint64_t start, std::uint64_t record_length)
{
    const std::uint64_t index = lines - c.table_first;
    // Lines before table_first wrap to large indexes and are not noted either.
    if (index < c.table.room) {
        c.table.starts[index] = start;
        c.table.record_lengths[index] = record_length;
    }
}

// The one place where line ends are told apart: takes the CR, LF and zero
// bytes of the chunk's bytes [from, to) in order, until the line numbered
// stop has ended. Returns the index past the line end that ended it, or to.
// Every CR, LF and zero byte is an event; lines of a few bytes cost a few
// bit operations each instead of a search of their own.
std::size_t take_events(LineCursor& c, std::size_t from, std::size_t to, std::uint64_t stop)
{
    const unsigned char* const bytes = c.chunk;
    const std::uint64_t offset = c.chunk_offset;
    std::uint64_t lines = c.lines;
    std::uint64_t start = c.open_start;
    std::uint64_t kept = c.open_kept;
    // The pair's place as an index of this chunk; past its end when it lies in another.
    const std::size_t no_pair = ~std::size_t{0};
    std::size_t pair_at =
        c.pair_with != 0 && c.pair_at >= offset && c.pair_at - offset < to ? static_cast<std::size_t>(c.pair_at - offset)
                                                                          : no_pair;
    unsigned char pair_with = c.pair_with;
    std::size_t stopped = to;
    bool ended = false;
    const SkipFunction skip_quiet_blocks = choose_skip();
    for (std::size_t base = from; base < to && !ended; base += 64) {
        base = skip_quiet_blocks(bytes, base, to);
        if (base >= to)
            break;
        std::uint64_t events = stop_mask(bytes, base, to);
        if (kept != line_without_zero)
            events = drop_later_zeros(bytes, base, to, events);
        while (events != 0) {
            const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(events));
            events &= events - 1;
            const unsigned char byte = bytes[at];
            if (byte == 0) {
                if (kept == line_without_zero) {
                    kept = offset + at - start;
                    events = drop_later_zeros(bytes, base, to, events);
                }
                continue;
            }
            if (at == pair_at && kestrel::pairs_with_line_end(pair_with, byte)) {
                start = offset + at + 1;
                pair_at = no_pair;
                continue;
            }
            note_line(c, lines, start, (kept == line_without_zero ? offset + at - start : kept) + 1);
            lines++;
            start = offset + at + 1;
            kept = line_without_zero;
            pair_at = at + 1;
            pair_with = byte;
            if (lines == stop) {
                stopped = at + 1;
                ended = true;
                break;
            }
        }
    }
    c.lines = lines;
    c.open_start = start;
    c.open_kept = kept;
    if (pair_at != no_pair) {
        c.pair_at = offset + pair_at;
        c.pair_with = pair_with;
    } else if (c.pair_with != 0 && c.pair_at >= offset && c.pair_at - offset < to) {
        // The pair's place was passed without a pair.
        c.pair_with = 0;
    }
    c.position = stopped;
    return stopped;
}

}  // namespace

void line_cursor_start(LineCursor& scan, const LineTable& table)
{
    scan = LineCursor{};
    scan.table = table;
}

void line_cursor_feed(LineCursor& scan, const unsigned char* bytes, std::size_t size)
{
    scan.chunk_offset += scan.chunk_size;
    scan.chunk = bytes;
    scan.chunk_size = size;
    take_events(scan, 0, size, no_stop);
}

void line_cursor_finish(LineCursor& scan)
{
    const std::uint64_t end = scan.chunk_offset + scan.chunk_size;
    if (scan.open_start < end) {
        const std::uint64_t kept = scan.open_kept == line_without_zero ? end - scan.open_start : scan.open_kept;
        note_line(scan, scan.lines, scan.open_start, kept + 1);
        scan.lines++;
        scan.open_start = end;
        scan.open_kept = line_without_zero;
    }
}

namespace {

/// One part of an image, scanned on a thread of its own: its bytes [from, to)
/// and a cursor that notes its lines in a table of the part's own.
struct ScanPart {
    LineCursor scan;
    std::size_t from = 0;
    std::size_t to = 0;
};

/// How far past its share a part's start is looked for before the part is dropped.
constexpr std::size_t cut_search = std::size_t{1} << 20;

// Runs under the guard of a mapping, which may leave it by a jump: nothing with a destructor here.
void scan_part(void* part)
{
    ScanPart& p = *static_cast<ScanPart*>(part);
    take_events(p.scan, p.from, p.to, no_stop);
}

// The first byte from `from` on that follows a line end and is none itself: a
// line starts there whatever came before, so a part may begin there. 0 when
// there is none close by.
std::size_t part_start(const unsigned char* image, std::size_t from, std::size_t length)
{
    const std::size_t limit = length - from > cut_search ? from + cut_search : length;
    std::size_t at = find_stop(image, from, limit, false);
    while (at < limit && (image[at] == '\r' || image[at] == '\n'))
        at++;
    return at < limit ? at : 0;
}

// Shares the image out among up to `wanted` parts, each but the first
// starting on a line of its own and noting into a table of its own; returns
// how many.
int plan_parts(const unsigned char* image, std::size_t length, int wanted, const LineTable* tables,
               ScanPart* parts)
{
    int count = 1;
    for (int k = 1; k < wanted; ++k) {
        const auto share = static_cast<std::size_t>(static_cast<double>(length) * k / wanted);
        const std::size_t from = share > parts[count - 1].from ? share : parts[count - 1].from;
        const std::size_t start = part_start(image, from, length);
        if (start == 0)
            continue;
        parts[count - 1].to = start;
        parts[count].from = start;
        parts[count].scan.open_start = start;
        parts[count].scan.table = tables[count - 1];
        count++;
    }
    return count;
}

/// The plan of the parts, which looks for a line end at each split point and
/// so reads the image: a mapping that shrinks meanwhile must be guarded here too.
struct PartPlan {
    const unsigned char* image;
    std::size_t length;
    int wanted;
    const LineTable* tables;
    ScanPart* parts;
    int count;
};

// Runs under the guard of a mapping, which may leave it by a jump: nothing with a destructor here.
void plan_parts_of(void* context)
{
    auto& plan = *static_cast<PartPlan*>(context);
    plan.count = plan_parts(plan.image, plan.length, plan.wanted, plan.tables, plan.parts);
}

}  // namespace

// The image is already mapped and shared read-only, so the parts need no
// lock: each cursor notes into a table of its own, and their counts and
// tables are joined in order afterwards.
bool scan_lines(const unsigned char* image, std::size_t length, const LineTable& table,
                const LineScanParts& parts, std::uint64_t& lines)
{
    ScanPart scans[max_line_scan_parts];
    for (ScanPart& part : scans) {
        part.scan.chunk = image;
        part.scan.chunk_size = length;
    }
    scans[0].scan.table = table;
    int wanted = 1;
    if (length >= parts.split_length && parts.run != nullptr) {
        while (wanted < parts.threads && wanted < max_line_scan_parts &&
               parts.part_tables[wanted - 1].room >= table.room)
            wanted++;
    }
    // One part needs no plan, and more than one come only with parts.run.
    PartPlan plan{image, length, wanted, parts.part_tables, scans, 1};
    if (wanted > 1) {
        void* planning[1] = {&plan};
        if (!parts.run(plan_parts_of, planning, 1))
            return false;
    }
    const int count = plan.count;
    scans[count - 1].to = length;
    if (parts.run == nullptr) {
        scan_part(&scans[0]);
    } else {
        void* work[max_line_scan_parts];
        for (int k = 0; k < count; ++k)
            work[k] = &scans[k];
        if (!parts.run(scan_part, work, count))
            return false;
    }

    LineCursor& whole = scans[0].scan;
    for (int k = 1; k < count; ++k) {
        const LineCursor& part = scans[k].scan;
        if (whole.lines < table.room) {
            const std::uint64_t room = table.room - whole.lines;
            const std::uint64_t take = part.lines < room ? part.lines : room;
            const auto bytes = static_cast<std::size_t>(sizeof(std::uint64_t) * take);
            std::memcpy(table.starts + whole.lines, part.table.starts, bytes);
            std::memcpy(table.record_lengths + whole.lines, part.table.record_lengths, bytes);
        }
        // Each part but the last ends on a line end, so the last part's open line is the text's.
        whole.lines += part.lines;
        whole.open_start = part.open_start;
        whole.open_kept = part.open_kept;
    }
    line_cursor_finish(whole);
    lines = whole.lines;
    return true;
}

// Runs under the guard of a mapping, which may leave it by a jump: nothing with a destructor here.
bool write_line_records(FieldWriter& writer, const unsigned char* image, const LineTable& table,
                        std::uint32_t count, std::uint32_t& next)
{
    for (; next < count; ++next) {
        const unsigned char* line = image + table.starts[next];
        const auto kept = static_cast<std::size_t>(table.record_lengths[next] - 1);
        if (kept < field_writer_copy_limit) {
            if (!field_writer_room(writer, kept + 1))
                return false;
            unsigned char* at = put_space(writer, kept + 1);
            std::memcpy(at, line, kept);
            at[kept] = 0;
        } else {
            if (!field_writer_room(writer, 1, 1))
                return false;
            put_bytes(writer, line, kept);
            put_byte(writer, 0);
        }
    }
    return true;
}

std::size_t tally_lines(LineTally& tally, const unsigned char* bytes, std::size_t size,
                        std::uint64_t limit)
{
    LineCursor& scan = tally.scan;
    const LineCursor before = scan;
    line_cursor_feed(scan, bytes, size);
    // A line has begun once a byte of it has come; a line end that ends no
    // line (the LF of a CR LF) is none.
    const std::uint64_t end = scan.chunk_offset + size;
    const std::uint64_t begun = scan.lines + (scan.open_start < end ? 1 : 0);
    if (begun <= limit) {
        tally.lines = begun;
        return size;
    }
    std::uint64_t start = scan.open_start;
    if (scan.lines > limit) {
        // The line began and ended in this chunk: once more, noting only it.
        std::uint64_t record_length = 0;
        scan = before;
        scan.table = LineTable{&start, &record_length, 1};
        scan.table_first = limit;
        line_cursor_feed(scan, bytes, size);
        scan.table = LineTable{};
    }
    tally.lines = limit;
    return static_cast<std::size_t>(start - scan.chunk_offset);
}

}  // namespace kestrel
