// Text mode: the lines of a text, found in one pass over a whole image or over its chunks as they come, and their records.
#ifndef KESTREL_TEXT_LINE_CURSOR_H
#define KESTREL_TEXT_LINE_CURSOR_H

#include <cstddef>
#include <cstdint>

#include "pdb/pdb_writer.h"

namespace kestrel {

// The rule every scan here follows: a line ends at CR, LF, CR LF or LF CR
// (CR CR and LF LF are two line ends; pairs are taken from the left), a line
// end at the very end of the text opens no further line, and a line's record
// is its bytes up to its first zero byte, then the terminating zero.

/// Where a scan notes the first lines it finds, in arrays of the caller's:
/// line n (from 0) at index n, while n < room. Offsets count from the text's
/// first byte, in 64 bits also where a pointer has 32.
struct LineTable {
    /// Each line's first byte.
    std::uint64_t* starts = nullptr;
    /// Each line's record length: its bytes before any zero byte, plus the terminator.
    std::uint64_t* record_lengths = nullptr;
    std::uint64_t room = 0;
};

/// The open line holds no zero byte yet.
constexpr std::uint64_t line_without_zero = ~std::uint64_t{0};

/// A cursor over a text that comes whole or chunk after chunk: where its scan
/// stands. Each scan (each part of scan_lines, a chunked scan) keeps one of its own.
struct LineCursor {
    /// The chunk being read, and the offset in the text of its first byte.
    const unsigned char* chunk = nullptr;
    std::size_t chunk_size = 0;
    std::uint64_t chunk_offset = 0;
    /// Index in the chunk of the first byte not yet looked at.
    std::size_t position = 0;
    /// The line not yet ended: its first byte, and its bytes before a zero.
    std::uint64_t open_start = 0;
    std::uint64_t open_kept = line_without_zero;
    /// Where a byte would pair with the line end just passed (CR or LF), and that line end; 0 for none.
    std::uint64_t pair_at = 0;
    unsigned char pair_with = 0;
    /// Lines ended so far; line n is noted at table index n - table_first.
    std::uint64_t lines = 0;
    LineTable table;
    std::uint64_t table_first = 0;
};

// The chunked scan, for a text that is read a chunk at a time and never held
// whole (a file in a web page, a stream):
//
//   std::uint64_t starts[max_record_count], record_lengths[max_record_count];
//   LineCursor scan;
//   line_cursor_start(scan, LineTable{starts, record_lengths, max_record_count});
//   for each chunk, in order, of any size (empty ones too):
//       line_cursor_feed(scan, bytes, size);
//       (scan.lines > max_record_count here may end the scan early)
//   line_cursor_finish(scan);
//
// After line_cursor_finish, scan.lines is the text's line count, and the
// table holds the first min(scan.lines, room) lines, offsets from the text's
// first byte. A line, a zero byte's effect or a CR LF pair may straddle
// chunks; the lines are exactly those of scan_lines on the whole text. With
// at most max_record_count lines, and record_list_fits(record_lengths, lines),
// the database is:
//   write_header(writer, fields, date); write_record_list(writer, record_lengths, lines, cursor);
// then for each line j, the record_lengths[j] - 1 text bytes from starts[j]
// and one zero byte.

/// Starts a scan at the first byte of a text, noting its lines in table.
void line_cursor_start(LineCursor& scan, const LineTable& table);

/// Takes every line that ends in the next size bytes of the text. The bytes
/// need not stay valid after the call.
void line_cursor_feed(LineCursor& scan, const unsigned char* bytes, std::size_t size);

/// The end of the text: ends the open line, if it holds a byte.
void line_cursor_finish(LineCursor& scan);

/// The most parts scan_lines shares one image out among.
constexpr int max_line_scan_parts = 4;

/// How scan_lines shares a large image out among threads: given by the
/// caller, so that the scan itself needs no platform.
struct LineScanParts {
    /// The most parts, the calling thread's included; 1 to scan on the calling thread alone.
    int threads = 1;
    /// Images shorter than this are scanned in one part.
    std::uint64_t split_length = 0;
    /// Runs work on each of count parts, one part too, and returns when every
    /// one is done; false when a page of the image vanished under one of them.
    /// Null for an image in memory of the caller's, scanned on the calling thread.
    // The one way the scan reaches the platform's guard of a mapping (a
    // mapping's pages may vanish under any part), since text/ links no os/:
    // the part is work, which holds no lock and nothing with a destructor, so
    // that the guard may leave it by a jump.
    bool (*run)(void (*work)(void* part), void* const* parts, int count) = nullptr;
    /// Where each part but the first notes its lines until they are joined
    /// into the caller's table; a part runs only with a table of at least
    /// that table's room.
    LineTable part_tables[max_line_scan_parts - 1];
};

/// Counts the lines of a whole image into lines and notes the first of them
/// in table. False when a page of the image vanished under a part.
bool scan_lines(const unsigned char* image, std::size_t length, const LineTable& table,
                const LineScanParts& parts, std::uint64_t& lines);

/// The records of the first count lines of table, each its bytes of the image
/// and a zero, from line next on. False when the field writer is full first:
/// the caller takes what it gathered and calls again.
bool write_line_records(FieldWriter& writer, const unsigned char* image, const LineTable& table,
                        std::uint32_t count, std::uint32_t& next);

/// Lines counted as a stream passes by, chunk after chunk.
struct LineTally {
    /// Lines begun so far.
    std::uint64_t lines = 0;
    LineCursor scan;
};

/// Counts the lines that begin in the next size bytes of a stream. Stops where
/// line number limit + 1 would begin and returns the bytes taken before it;
/// size when the chunk holds no such line.
std::size_t tally_lines(LineTally& tally, const unsigned char* bytes, std::size_t size,
                        std::uint64_t limit);

}  // namespace kestrel

#endif
