/*
 * Turns text into LF-ended bytes, converted to Windows-1252 on request, and finds and joins the
 * hard-wrapped lines of a book. Text in pieces goes through device_text_begin, device_text_feed
 * for each piece, then device_text_finish; DeviceText carries the converter's state and the last
 * line end from call to call. device_text_of runs that sequence over one whole buffer, and a
 * second time unconverted if the first pass shows the text should be kept. finish_book_text takes
 * the place of device_text_finish for a book: it measures the wrapping, then may join the lines.
 * Names take a path of their own, cut by their length in device bytes.
 */
#include "text/device_text.h"

#include <algorithm>
#include <map>

namespace kestrel {

// Counts the whole output but stores no more than limit bytes, so a caller sees a cut text by
// counted > limit. With limit 3, "ab\rcd" leaves "ab\n" in out and 5 in counted. line_end holds a
// line end that may still find its partner, 0 when none, and must be passed on unchanged to the
// next piece.
void line_ends_to_lf(unsigned char& line_end, const unsigned char* bytes, std::size_t size,
                     std::vector<unsigned char>& out, std::uint64_t& counted, std::uint64_t limit)
{
    const auto is_line_end = [](unsigned char byte) { return byte == '\r' || byte == '\n'; };
    std::size_t k = 0;
    while (k < size) {
        const unsigned char byte = bytes[k];
        if (!is_line_end(byte)) {
            // A run without a line end goes over whole, as far as the limit lets it.
            const std::size_t end = static_cast<std::size_t>(std::find_if(bytes + k, bytes + size, is_line_end) - bytes);
            // counted runs on past limit, where the unsigned subtraction would wrap round to a
            // huge room.
            const std::uint64_t room = counted < limit ? limit - counted : 0;
            const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, end - k));
            out.insert(out.end(), bytes + k, bytes + k + taken);
            counted += end - k;
            line_end = 0;
            k = end;
            continue;
        }
        k++;
        // The second half of a pair adds nothing, its LF having gone out with the first. Clearing
        // line_end keeps a third line end from pairing with this one, so two pairs in a row give
        // two LFs.
        if (pairs_with_line_end(line_end, byte)) {
            line_end = 0;
            continue;
        }
        line_end = byte;
        if (counted++ < limit)
            out.push_back('\n');
    }
}

void device_text_begin(DeviceText& text, bool convert, std::uint64_t limit)
{
    // Resets everything, the limit included, so the limit is set after it.
    text = DeviceText{};
    text.limit = limit;
    cp1252_start(text.characters, convert);
}

void device_text_feed(DeviceText& text, const unsigned char* bytes, std::size_t size)
{
    text.converted.clear();
    cp1252_feed(text.characters, bytes, size, text.converted);
    // Kept as they are, the bytes are taken where they lie.
    if (text.characters.convert)
        line_ends_to_lf(text.line_end, text.converted.data(), text.converted.size(), text.bytes, text.size, text.limit);
    else
        line_ends_to_lf(text.line_end, bytes, size, text.bytes, text.size, text.limit);
}

void device_text_finish(DeviceText& text)
{
    // What the converter still held back comes out here and passes through the same line_end and
    // limit as the pieces before it.
    text.converted.clear();
    cp1252_finish(text.characters, text.converted);
    if (text.characters.convert)
        line_ends_to_lf(text.line_end, text.converted.data(), text.converted.size(), text.bytes, text.size, text.limit);
    // Gives up the scratch buffer's memory, which clear() would keep.
    text.converted = std::vector<unsigned char>{};
}

bool device_text_kept_as_it_is(const DeviceText& text)
{
    return text.characters.convert && cp1252_form(text.characters) == TextForm::plain && text.characters.non_ascii > 0;
}

// The form of the characters is known only once all the bytes are read, hence a full first pass
// and, where it calls for keeping them, another from the start.
void device_text_of(const unsigned char* bytes, std::size_t size, bool convert, std::uint64_t limit, DeviceText& text)
{
    device_text_begin(text, convert, limit);
    text.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)));
    device_text_feed(text, bytes, size);
    device_text_finish(text);
    if (!device_text_kept_as_it_is(text))
        return;
    // Starting over drops the first pass's bytes and size, which the second would otherwise add
    // to.
    device_text_begin(text, false, limit);
    text.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)));
    device_text_feed(text, bytes, size);
    device_text_finish(text);
}

std::string device_name(const std::string& utf8, bool convert)
{
    return convert ? cp1252_from_utf8(utf8) : utf8;
}

namespace {

bool is_continuation_byte(unsigned char byte)
{
    return (byte & 0xC0u) == 0x80u;
}

}  // namespace

// The result is still UTF-8, though its length is measured as device_name would store it. A path
// ending in a slash gives an empty name.
std::string name_from_file(const std::string& file_name, bool convert, bool& cut)
{
    std::string name = file_name;
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    // Only the last extension goes: "a.tar.gz" becomes "a.tar". A dot in front is part of the
    // name, so ".notes" stays whole.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    cut = false;
    std::size_t keep = name.size();
    while (keep > 0 && device_name(name.substr(0, keep), convert).size() > device_name_bytes) {
        cut = true;
        keep--;
        // Steps back to the character's first byte, so that the cut never leaves half a character:
        // from the end of "é" (C3 A9), keep drops by 2.
        while (keep > 0 && is_continuation_byte(static_cast<unsigned char>(name[keep])))
            keep--;
    }
    name.erase(keep);
    return name;
}

namespace {

// Lines shorter than this are headings, verse or sign-offs, never what a wrap width is found from.
constexpr std::size_t long_line = 30;
// How far short of the width a line may end and still have been wrapped.
constexpr std::size_t wrap_slack = 10;
// How far past the width a line of a wrapped text may run: the width is the
// most common length, not the longest.
constexpr std::size_t wrap_overrun = 5;

struct Line {
    std::size_t start;
    /// Without its trailing spaces and tabs.
    std::size_t length;
    /// Up to its line end.
    std::size_t full;
    // False only for a last line without an LF, so that none is added when it is written back.
    bool ended;
};

bool is_space(unsigned char byte)
{
    return byte == ' ' || byte == '\t';
}

// Offsets, not pointers, into text. An LF at the very end opens no further empty line.
std::vector<Line> lines_of(const unsigned char* text, std::size_t size)
{
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < size) {
        std::size_t end = start;
        while (end < size && text[end] != '\n')
            end++;
        std::size_t length = end - start;
        while (length > 0 && is_space(text[start + length - 1]))
            length--;
        lines.push_back(Line{start, length, end - start, end < size});
        start = end + 1;
    }
    return lines;
}

// 0 when no line reaches long_line. The map runs from short to long, so >= lets the longer of two
// equals win: 60 twice and 64 twice give 64.
std::size_t wrap_width(const std::vector<Line>& lines)
{
    std::map<std::size_t, std::size_t> counts;
    for (const Line& line : lines) {
        if (line.length >= long_line)
            counts[line.length]++;
    }
    std::size_t width = 0;
    std::size_t most = 0;
    // Of two lengths as common, the longer: it is nearer the margin.
    for (const auto& [length, count] : counts) {
        if (count >= most) {
            most = count;
            width = length;
        }
    }
    return width;
}

bool is_list_item(const unsigned char* line, std::size_t length)
{
    if (length >= 2 && (line[0] == '-' || line[0] == '*') && is_space(line[1]))
        return true;
    std::size_t digits = 0;
    while (digits < length && line[digits] >= '0' && line[digits] <= '9')
        digits++;
    // The space or line end after the mark keeps "3.5 miles" from passing as an item, while "3.
    // Miles" does.
    return digits > 0 && digits < length && (line[digits] == '.' || line[digits] == ')') &&
           (digits + 1 == length || is_space(line[digits + 1]));
}

bool ends_in_dash(const unsigned char* line, std::size_t length)
{
    // The device's em dash, and its UTF-8 form where the characters are kept.
    constexpr unsigned char em_dash = 0x97;
    return (length >= 2 && line[length - 2] == '-' && line[length - 1] == '-') ||
           (length >= 1 && line[length - 1] == em_dash) ||
           (length >= 3 && line[length - 3] == 0xE2 && line[length - 2] == 0x80 && line[length - 1] == 0x94);
}

}  // namespace

Wrapping find_wrapping(const unsigned char* text, std::size_t size)
{
    const std::vector<Line> lines = lines_of(text, size);
    Wrapping found;
    found.width = wrap_width(lines);
    if (found.width == 0)
        return found;
    std::size_t filled = 0;
    std::size_t near = 0;
    for (const Line& line : lines) {
        if (line.length == 0)
            continue;
        filled++;
        if (line.length + wrap_slack >= found.width && line.length <= found.width + wrap_overrun)
            near++;
    }
    // Needs three such lines and more than half of those not blank: at width 72, lines of 62 to 77
    // count, and 4 out of 8 are too few where 5 are enough.
    found.hard_wrapped = near >= 3 && 2 * near > filled;
    return found;
}

// A line is joined to the next if it ends near the width and the next is neither blank, indented
// nor a list item. Runs of blank lines shrink to one. The lines point into text, so the result is
// built apart and swapped in last.
void join_wrapped_lines(std::vector<unsigned char>& text)
{
    const unsigned char* bytes = text.data();
    const std::vector<Line> lines = lines_of(bytes, text.size());
    const std::size_t width = wrap_width(lines);
    std::vector<unsigned char> joined;
    joined.reserve(text.size());
    bool after_blank = false;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const Line& line = lines[k];
        const unsigned char* at = bytes + line.start;
        if (line.length == 0) {
            if (!after_blank)
                joined.push_back('\n');
            after_blank = true;
            continue;
        }
        after_blank = false;
        const Line* next = k + 1 < lines.size() ? &lines[k + 1] : nullptr;
        const unsigned char* next_at = next != nullptr ? bytes + next->start : nullptr;
        const bool joins = width > 0 && line.length + wrap_slack >= width && line.length <= width + wrap_overrun &&
                           line.ended && next != nullptr &&
                           next->length > 0 && !is_space(next_at[0]) && !is_list_item(next_at, next->length);
        if (!joins) {
            joined.insert(joined.end(), at, at + line.full);
            if (line.ended)
                joined.push_back('\n');
            continue;
        }
        // The trailing blanks are left out here, and one space stands for the line end; after a
        // dash there is none, so the words on both sides stay close.
        joined.insert(joined.end(), at, at + line.length);
        if (!ends_in_dash(at, line.length))
            joined.push_back(' ');
    }
    text.swap(joined);
}

// The wrapping is measured before joining, which removes the very line ends it is found from. A
// text cut at its limit is left unjoined, and text.size keeps the count from before joining.
Wrapping finish_book_text(DeviceText& text, bool paragraphs)
{
    device_text_finish(text);
    const Wrapping wrapping = find_wrapping(text.bytes.data(), text.bytes.size());
    if (paragraphs && text.size <= text.limit)
        join_wrapped_lines(text.bytes);
    return wrapping;
}

}  // namespace kestrel
