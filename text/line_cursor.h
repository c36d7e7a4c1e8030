// Text mode: splitting the input image into lines and writing one zero-terminated record per line.
#ifndef KESTREL_TEXT_LINE_CURSOR_H
#define KESTREL_TEXT_LINE_CURSOR_H

#include <cstddef>
#include <cstdint>

#include "pdb/pdb_writer.h"
#include "os/parallel.h"

/// A cursor over the input image; one process-wide instance.
struct LineCursor {
    const unsigned char* image = nullptr;
    long length = 0;
    /// Index of the next byte not yet taken; at or past length when no line is left.
    long position = 0;
    /// The line just taken: its first byte and its length, line end excluded.
    long line_start = 0;
    long line_length = 0;
    /// The line's bytes before its first zero byte, if it holds one.
    long line_kept = 0;
};

extern LineCursor line_cursor;

void line_cursor_reset(const unsigned char* image, long length);

/// Takes the next line, ended by CR, LF, CR LF or LF CR. With a destination the
/// line is stored there zero-terminated, cut to capacity - 1 bytes; with none it
/// is only passed over. False when no line is left.
bool line_cursor_next(char* destination, long capacity);

/// Where a line lies in the image and the length of its record, terminator included.
struct LineSpan {
    long start;
    long record_length;
};

/// The first max_record_count lines of the last count_lines, one process-wide table.
extern LineSpan line_spans[];

/// How the line scan of a large image is shared out among threads; one process-wide instance.
struct LineScanSettings {
    /// Images shorter than this are scanned by the calling thread alone.
    long split_length = parallel_min_length;
    /// The most threads that scan one image, the calling one included; 0 for one a core, up to 4.
    int threads = 0;
};

extern LineScanSettings line_scan_settings;

/// Counts the lines and remembers in line_spans where the first of them lie.
/// -1 when a page of the image vanished under a thread of its own (see escape_line_scan).
long count_lines(const unsigned char* image, long length);

/// For a SIGBUS handler: on a thread that count_lines started, or on the
/// calling thread while those run, the scan ends there and count_lines returns
/// -1. Elsewhere it returns and the handler goes on.
void escape_line_scan();

/// The record length of the line just taken: its bytes up to any zero byte, plus the terminator.
long line_record_length();

/// False when the last record would start past what a 32-bit offset holds.
/// The lines must be those of the last count_lines, at most max_record_count.
bool text_records_fit(long line_count);

/// Writes the record count, the record list, the gap and the records of the
/// lines of the last count_lines.
void write_text_records(const unsigned char* image, long line_count);

/// Lines counted as a stream passes by, chunk after chunk.
struct LineTally {
    std::uint64_t lines = 0;
    /// Inside a line that has begun and not yet ended.
    bool in_line = false;
    /// The line end just passed (CR or LF), which the next byte may pair with; 0 for none.
    unsigned char after_line_end = 0;
};

/// Counts the lines that begin in the next size bytes of a stream. Stops where
/// line number limit + 1 would begin and returns the bytes taken before it;
/// size when the chunk holds no such line.
std::size_t tally_lines(LineTally& tally, const unsigned char* bytes, std::size_t size,
                        std::uint64_t limit);

#endif
