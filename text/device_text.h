// A text on its way to the device: its characters converted, every line end made one LF, its name fitted, its wrapped lines joined.
#ifndef KESTREL_TEXT_DEVICE_TEXT_H
#define KESTREL_TEXT_DEVICE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/cp1252.h"

namespace kestrel {

/// The byte that follows the line end first (CR or LF; 0 for none) is the
/// other half of it: CR LF and LF CR are one line end, CR CR and LF LF two.
constexpr bool pairs_with_line_end(unsigned char first, unsigned char byte)
{
    return first != 0 && (byte == '\r' || byte == '\n') && byte != first;
}

/// A text gathered chunk after chunk, calling sequence:
///
///   DeviceText text;
///   device_text_begin(text, convert, limit);
///   device_text_feed(text, bytes, size);   for each chunk, in order
///   device_text_finish(text);
///
/// then text.bytes holds the device's bytes with LF line ends, at most limit of them.
struct DeviceText {
    std::vector<unsigned char> bytes;
    /// The text's length, counted on past the limit, where gathering stops.
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    /// The CR or LF just passed, which the other would pair with; 0 for none.
    unsigned char line_end = 0;
    /// The conversion, which with convert off only looks at the text.
    Cp1252Stream characters;
    std::vector<unsigned char> converted;
};

void device_text_begin(DeviceText& text, bool convert, std::uint64_t limit);
void device_text_feed(DeviceText& text, const unsigned char* bytes, std::size_t size);
void device_text_finish(DeviceText& text);

/// The finished text, converted, was in no Unicode form and has bytes beyond
/// ASCII: its bytes are some other character set's, and the text is to be
/// read again with convert off, so that they are kept as they are.
bool device_text_kept_as_it_is(const DeviceText& text);

/// A whole text at once, read again where device_text_kept_as_it_is says so.
void device_text_of(const unsigned char* bytes, std::size_t size, bool convert, std::uint64_t limit, DeviceText& text);

/// Appends the bytes to out with every line end (CR, LF, CR LF, LF CR, pairs
/// taken from the left) as one LF, while size stays within limit; size counts on.
void line_ends_to_lf(unsigned char& line_end, const unsigned char* bytes, std::size_t size,
                     std::vector<unsigned char>& out, std::uint64_t& counted, std::uint64_t limit);

/// The most bytes a database's name takes, its terminating zero aside.
constexpr std::size_t device_name_bytes = 31;

/// The name a database made of the file gets: the file's name without its
/// directory and its last extension, in UTF-8, cut at a character so that it
/// takes at most 31 bytes on the device (converted, or as UTF-8 bytes when
/// the characters are kept). cut says whether anything was left off.
std::string name_from_file(const std::string& file_name, bool convert, bool& cut);

/// The name's bytes on the device.
std::string device_name(const std::string& utf8, bool convert);

/// What the lines of a text say about its wrapping.
struct Wrapping {
    /// The most common length, in characters, of the text's long lines; 0 when it has none.
    std::size_t width = 0;
    /// Most lines end within a few columns of that width, as in a text wrapped by hand or by an editor.
    bool hard_wrapped = false;
};

/// Looks at a text of LF line ends, one byte a character.
Wrapping find_wrapping(const unsigned char* text, std::size_t size);

/// Finishes a book's text (see DeviceText) and, with paragraphs, joins its
/// wrapped lines; returns what its lines said of its wrapping before any join.
Wrapping finish_book_text(DeviceText& text, bool paragraphs);

/// Joins hard-wrapped lines into paragraphs, in place: a line end becomes one
/// space where its line reaches within about 10 columns of the wrap width and
/// the next line is neither blank, nor indented, nor a list item (-, *, or a
/// number and . or ), then a space); after a line ending in "--" or an em dash
/// the lines join with no space. Shorter lines keep their line ends, and a run
/// of blank lines becomes one empty line.
void join_wrapped_lines(std::vector<unsigned char>& text);

}  // namespace kestrel

#endif
