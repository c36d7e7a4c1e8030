// Text mode: splitting the input image into lines and writing one zero-terminated record per line.
#ifndef KESTREL_TEXT_LINE_CURSOR_H
#define KESTREL_TEXT_LINE_CURSOR_H

#include <cstdio>

/// A cursor over the input image; one process-wide instance.
struct LineCursor {
    const unsigned char* image = nullptr;
    long length = 0;
    /// Index of the next byte not yet taken; at or past length when no line is left.
    long position = 0;
    /// The line just taken: its first byte and its length, line end excluded.
    long line_start = 0;
    long line_length = 0;
};

extern LineCursor line_cursor;

void line_cursor_reset(const unsigned char* image, long length);

/// Takes the next line, ended by CR, LF, CR LF or LF CR. With a destination the
/// line is stored there zero-terminated, cut to capacity - 1 bytes; with none it
/// is only passed over. False when no line is left.
bool line_cursor_next(char* destination, long capacity);

long count_lines(const unsigned char* image, long length);

/// The record length of the line just taken: its bytes up to any zero byte, plus the terminator.
long line_record_length();

/// False when the last record of the line_count lines would start past what a
/// 32-bit offset field holds.
bool text_records_fit(const unsigned char* image, long length, long line_count);

/// Writes the record count, the record list, the gap and the records. False,
/// with the message written to err, when the record buffer cannot be had.
bool write_text_records(const unsigned char* image, long length, long line_count, std::FILE* err);

#endif
