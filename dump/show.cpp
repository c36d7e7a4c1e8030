/*
 * Writes one opened database either as aligned text or as a single JSON object. write_show and
 * write_json take the same path: header fields, the app info and sort info blocks, the document
 * part, then one line or object for each record entry present in the file. Both open the PimView
 * once before writing and hand it to the record functions, as a null pointer when the application
 * is not a known one. Strings pass through a few escaping helpers, so bytes from the database
 * cannot end a quoted string early. Nothing is kept between calls; output goes straight to the
 * DumpOutput, so the order of the calls is the order of the text.
 */
#include "dump/show.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/shown_name.h"
#include "dump/ebook_view.h"
#include "dump/output.h"
#include "dump/pim_view.h"
#include "text/device_charset.h"

namespace kestrel {

namespace {

// Record bytes shown on a record's line.
constexpr std::size_t preview_length = 16;

/// Names of the header attribute bits, from bit 0 up; empty where Palm OS names none.
const char* const attribute_names[16] = {
    "resource", "read-only", "app-info-dirty", "backup", "install-newer", "reset-after-install",
    "copy-prevention", "stream", "hidden", "launchable-data", "recyclable", "bundle",
    "", "", "", "open"};

/// Bytes in double quotes; quotes and backslashes escaped with a backslash,
/// unprintable bytes as \\xNN, or for JSON as \\u00NN, the code point of the same number.
void put_escaped(const unsigned char* bytes, std::size_t count, bool json, const DumpOutput& out)
{
    put_char(out, '"');
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char byte = bytes[i];
        // Tested before printable, since both characters are printable themselves and would
        // otherwise go out without their backslash.
        if (byte == '"' || byte == '\\')
            put_format(out, "\\%c", byte);
        else if (printable(byte))
            put_char(out, byte);
        else
            put_format(out, json ? "\\u%04x" : "\\x%02x", byte);
    }
    put_char(out, '"');
}

// For fields of fixed size that need no ending zero, such as type and creator; a zero byte in them
// shows as \x00 and does not cut the text short.
void put_quoted(const unsigned char* bytes, std::size_t count, const DumpOutput& out)
{
    put_escaped(bytes, count, false, out);
}

void put_json_string(const unsigned char* bytes, std::size_t count, const DumpOutput& out)
{
    put_escaped(bytes, count, true, out);
}

/// A name as a device shows it, CP1252, in double quotes: quotes and
/// backslashes escaped, control bytes and the bytes CP1252 leaves undefined as
/// \\xNN; for JSON every character beyond printable ASCII as \\uXXXX.
void put_cp1252(const unsigned char* bytes, std::size_t count, bool json, const DumpOutput& out)
{
    put_char(out, '"');
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char byte = bytes[i];
        // Zero means that CP1252 defines no character for the byte; the branches below rely on
        // that.
        const std::uint32_t code_point = kestrel::cp1252_code_point(byte);
        if (byte == '"' || byte == '\\') {
            put_format(out, "\\%c", byte);
        } else if (printable(byte)) {
            put_char(out, static_cast<char>(byte));
        } else if (json) {
            put_format(out, "\\u%04x", code_point != 0 ? static_cast<unsigned>(code_point) : byte);
        } else if (byte < 0xA0 && (code_point == 0 || byte < 0x80)) {
            // Below 0x80 only control bytes are left here, and they are escaped although they have
            // code points; from 0x80 to 0x9F only the undefined bytes are.
            put_format(out, "\\x%02x", byte);
        } else {
            // Four bytes hold the longest UTF-8 sequence. The arguments are evaluated before
            // put_data runs, so text is filled by the time it is read: byte 0x80 becomes the three
            // bytes E2 82 AC.
            char text[4];
            put_data(out, reinterpret_cast<const unsigned char*>(text), kestrel::encode_utf8(code_point, text));
        }
    }
    put_char(out, '"');
}

}  // namespace

// Writes a zero-terminated string as JSON in pure ASCII. Returns false when the text is not UTF-8
// and its bytes were written by number instead, which the caller has to tell the reader, as the
// two forms look alike.
bool put_json_text(const char* text, const DumpOutput& out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t count = std::strlen(text);
    bool utf8 = true;
    // The whole text is checked before anything is written, because an opening quote and half a
    // string could not be taken back. A sequence length of 0 marks an invalid or cut sequence and
    // ends the loop.
    for (std::size_t at = 0; at < count && utf8;) {
        const std::size_t length = bytes[at] < 0x80 ? 1 : utf8_sequence_length(bytes + at, count - at);
        utf8 = length > 0;
        at += length;
    }
    if (!utf8) {
        put_escaped(bytes, count, true, out);
        return false;
    }
    put_char(out, '"');
    for (std::size_t at = 0; at < count;) {
        const unsigned char byte = bytes[at];
        if (byte < 0x80) {
            if (byte == '"' || byte == '\\')
                put_format(out, "\\%c", byte);
            else if (printable(byte))
                put_char(out, static_cast<char>(byte));
            else
                put_format(out, "\\u%04x", byte);
            ++at;
            continue;
        }
        // Cannot be 0 here, as the first pass accepted the same bytes; a 0 would keep the loop
        // from advancing.
        const std::size_t length = utf8_sequence_length(bytes + at, count - at);
        // The mask drops the length marker of the lead byte: 0x1F for 2 bytes, 0x0F for 3, 0x07
        // for 4. For E2 82 AC, 0xE2 leaves 2, the next byte makes it 0x82 and the last 0x20AC.
        std::uint32_t code_point = byte & (0x7Fu >> length);
        for (std::size_t i = 1; i < length; ++i)
            code_point = code_point << 6 | (bytes[at + i] & 0x3Fu);
        if (code_point < 0x10000) {
            put_format(out, "\\u%04x", static_cast<unsigned>(code_point));
        } else {
            const std::uint32_t v = code_point - 0x10000;
            put_format(out, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                       static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
        at += length;
    }
    put_char(out, '"');
    return true;
}

namespace {

// The name field may be filled to its last byte with no zero, so the search is bounded by the
// field and the full size is the answer when none is found.
std::size_t name_length(const DatabaseHeader& header)
{
    const void* zero = std::memchr(header.name, 0, sizeof header.name);
    return zero == nullptr ? sizeof header.name
                           : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) -
                                                      header.name);
}

/// The first bytes of a record, unprintable ones as '.'; inside a JSON
/// string quotes and backslashes are escaped.
void put_preview(const DatabaseImage& db, const BlockSpan& span, bool json, const DumpOutput& out)
{
    // A record shorter than the preview gives just its own bytes, and an empty one gives none.
    // Callers check for span_ok first, since the span of a faulty record need not lie in the file.
    const std::size_t count = span.length < preview_length ? span.length : preview_length;
    const unsigned char* bytes = image_bytes(db, span.start, count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char byte = bytes[i];
        if (json && (byte == '"' || byte == '\\'))
            put_char(out, '\\');
        put_char(out, printable(byte) ? byte : '.');
    }
}

void put_preview_hex(const DatabaseImage& db, const BlockSpan& span, const DumpOutput& out)
{
    const std::size_t count = span.length < preview_length ? span.length : preview_length;
    const unsigned char* bytes = image_bytes(db, span.start, count);
    for (std::size_t i = 0; i < count; ++i)
        put_format(out, "%02x", bytes[i]);
}

// Writes the set bits from the lowest up, with the separator between names only. A bit without a
// name still appears by its value: 0x1008 gives "backup bit-0x1000".
void put_attribute_names(std::uint16_t attributes, const char* separator, bool quoted, const DumpOutput& out)
{
    bool first = true;
    for (int bit = 0; bit < 16; ++bit) {
        if ((attributes & (1u << bit)) == 0)
            continue;
        put_text(out, first ? "" : separator);
        first = false;
        const char* q = quoted ? "\"" : "";
        if (attribute_names[bit][0] != '\0')
            put_format(out, "%s%s%s", q, attribute_names[bit], q);
        else
            put_format(out, "%sbit-0x%04x%s", q, 1u << bit, q);
    }
}

/// Whether the low four bits of a record's attributes are its category: they
/// are unless the record is deleted or busy, when 0x08 asks for it to be archived.
bool has_category(unsigned attributes)
{
    // Both bits have to be clear; either one alone changes the meaning of the low four bits.
    return (attributes & (record_delete | record_busy)) == 0;
}

/// delete, dirty, busy, secret, then "category N" or archive, as Palm::PDB reads them.
void put_record_attribute_names(unsigned attributes, bool json, const DumpOutput& out)
{
    // The order of this table is the order of the output.
    static const struct {
        unsigned bit;
        const char* name;
    } bits[] = {{record_delete, "delete"}, {record_dirty, "dirty"}, {record_busy, "busy"}, {record_secret, "secret"}};
    const char* separator = "";
    const char* quote = json ? "\"" : "";
    for (const auto& bit : bits) {
        if ((attributes & bit.bit) != 0) {
            put_format(out, "%s%s%s%s", separator, quote, bit.name, quote);
            separator = json ? ", " : " ";
        }
    }
    // The same bit 0x08 reads two ways: on a deleted or busy record it is "archive", otherwise it
    // is part of the number, as in "category 8". JSON leaves the category out of the names because
    // json_record writes it under a key of its own.
    if (!has_category(attributes) && (attributes & record_archive) != 0)
        put_format(out, "%s%sarchive%s", separator, quote, quote);
    else if (!json && has_category(attributes))
        put_format(out, "%scategory %u", separator, attributes & 0x0Fu);
}

// A date can be ambiguous, as some files count seconds from 1970 and not 1904. The value
// 1000000000 reads as 1935-09-09 from 1904 and as 2001-09-09 from 1970, so both are shown, with
// the raw value beside them.
void show_date(const char* label, std::uint32_t value, const DumpOutput& out)
{
    char text[80];
    format_utc(unix_time_of(value), text);
    // Tested first, so a date never set does not also get a reading from 1970.
    if (date_is_never(value)) {
        put_format(out, "%-20snever (0x%08x)\n", label, value);
    } else if (date_may_count_from_1970(value)) {
        char from_1970[80];
        format_utc(static_cast<std::int32_t>(value), from_1970);
        put_format(out, "%-20s%s, or %s counted from 1970 (0x%08x)\n", label, text, from_1970, value);
    } else {
        put_format(out, "%-20s%s (0x%08x)\n", label, text, value);
    }
}

// The offset is printed for a faulty block too, next to the reason, so the bad value can be looked
// up in the header.
void show_block(const char* label, std::uint32_t offset, const BlockSpan& span, const DumpOutput& out)
{
    if (span.fault == span_absent)
        put_format(out, "%-20snone\n", label);
    else if (span.fault == span_ok)
        put_format(out, "%-20soffset %u, %" PRIu64 " bytes\n", label, offset,
                   static_cast<std::uint64_t>(span.length));
    else
        put_format(out, "%-20soffset %u, %s\n", label, offset, fault_text(span.fault));
}

// Writes one line of the list. The field widths here have to match the heading in write_show.
void show_record(const DatabaseImage& db, std::size_t index, const kestrel::PimView* view, const DumpOutput& out)
{
    const RecordEntry entry = read_record_entry(db, index);
    const BlockSpan span = record_span(db, index);
    const std::uint64_t number = index;
    // Stays "-" when the span is faulty, because the length is then not known; 24 bytes hold the
    // 20 digits of the largest 64-bit number and the zero.
    char length[24] = "-";
    if (span.fault == span_ok)
        std::snprintf(length, sizeof length, "%" PRIu64, static_cast<std::uint64_t>(span.length));
    if (db.resource) {
        put_format(out, "%5" PRIu64 " %10u %10s ", number, entry.offset, length);
        put_quoted(entry.resource_type, sizeof entry.resource_type, out);
        put_format(out, " %5u ", entry.resource_id);
    } else {
        put_format(out, "%5" PRIu64 " %10u %10s 0x%02x 0x%06x ", number, entry.offset, length,
                   entry.attributes, entry.unique_id);
    }
    std::size_t shown = 0;
    if (span.fault == span_ok) {
        put_preview(db, span, false, out);
        shown = span.length < preview_length ? span.length : preview_length;
    } else {
        put_format(out, "(%s)", fault_text(span.fault));
        // The fault text has its own length, so it counts as a full preview and is followed by
        // exactly two spaces.
        shown = preview_length;
    }
    if (!db.resource) {
        // Pads to 18 columns so that the names line up: a 5-byte record gets 13 spaces, a full
        // preview of 16 gets 2.
        for (std::size_t column = shown; column < preview_length + 2; ++column)
            put_char(out, ' ');
        put_record_attribute_names(entry.attributes, false, out);
    }
    // Has to come before the line break, as the summary continues the record's line.
    if (view != nullptr)
        kestrel::show_pim_record(*view, db, index, out);
    put_char(out, '\n');
}

/// The field, its reading from 1904 (what a device shows), and where the top
/// bit is clear its reading from 1970; a date never set reads as null.
void json_date(const char* key, std::uint32_t value, const DumpOutput& out)
{
    char text[80];
    format_utc(unix_time_of(value), text);
    put_format(out, "  \"%s\": %u,\n", key, value);
    const bool never = date_is_never(value);
    if (never)
        put_format(out, "  \"%s_utc\": null,\n", key);
    else
        put_format(out, "  \"%s_utc\": \"%s\",\n", key, text);
    // The _1970_utc key is left out altogether when that reading is ruled out; null under it means
    // a date never set.
    if (!date_may_count_from_1970(value))
        return;
    format_utc(static_cast<std::int32_t>(value), text);
    if (never)
        put_format(out, "  \"%s_1970_utc\": null,\n", key);
    else
        put_format(out, "  \"%s_1970_utc\": \"%s\",\n", key, text);
}

// Three shapes for a reader to tell apart: null for no block, an object with a length for a good
// one, and an object with a null length and a fault for one that cannot be read.
void json_block(const char* key, std::uint32_t offset, const BlockSpan& span, const DumpOutput& out)
{
    if (span.fault == span_absent)
        put_format(out, "  \"%s\": null,\n", key);
    else if (span.fault == span_ok)
        put_format(out, "  \"%s\": {\"offset\": %u, \"length\": %" PRIu64 "},\n", key, offset,
                   static_cast<std::uint64_t>(span.length));
    else
        put_format(out, "  \"%s\": {\"offset\": %u, \"length\": null, \"fault\": \"%s\"},\n", key,
                   offset, fault_text(span.fault));
}

// Writes one element of the records array without a comma or line break around it; write_json adds
// those.
void json_record(const DatabaseImage& db, std::size_t index, const kestrel::PimView* view, const DumpOutput& out)
{
    const RecordEntry entry = read_record_entry(db, index);
    const BlockSpan span = record_span(db, index);
    put_format(out, "    {\"index\": %" PRIu64 ", \"offset\": %u, ", static_cast<std::uint64_t>(index),
               entry.offset);
    if (span.fault == span_ok)
        put_format(out, "\"length\": %" PRIu64 ", ", static_cast<std::uint64_t>(span.length));
    else
        put_format(out, "\"length\": null, \"fault\": \"%s\", ", fault_text(span.fault));
    if (db.resource) {
        put_text(out, "\"type\": ");
        put_json_string(entry.resource_type, sizeof entry.resource_type, out);
        put_format(out, ", \"id\": %u, ", entry.resource_id);
    } else {
        put_format(out, "\"attributes\": %u, \"attribute_names\": [", entry.attributes);
        put_record_attribute_names(entry.attributes, true, out);
        // Null keeps a deleted or busy record apart from one in category 0.
        if (has_category(entry.attributes))
            put_format(out, "], \"category\": %u, ", entry.attributes & 0x0Fu);
        else
            put_text(out, "], \"category\": null, ");
        put_format(out, "\"unique_id\": %u, ", entry.unique_id);
    }
    // Both keys are present even for a faulty record, as empty strings; the fault key above tells
    // that apart from an empty record.
    put_text(out, "\"text\": \"");
    if (span.fault == span_ok)
        put_preview(db, span, true, out);
    put_text(out, "\", \"hex\": \"");
    if (span.fault == span_ok)
        put_preview_hex(db, span, out);
    // No comma follows, because json_pim_record begins its own text with one; a comma here would
    // break the object.
    put_text(out, "\"");
    if (view != nullptr)
        kestrel::json_pim_record(*view, db, index, out);
    put_text(out, "}");
}

}  // namespace

void write_show(const DatabaseImage& db, const DumpOutput& out, kestrel::DeviceCharset charset)
{
    kestrel::PimView view;
    // When this is false the view is not used: the application line is skipped and the records get
    // a null pointer.
    const bool pim = kestrel::open_pim_view(db, charset, view);
    const DatabaseHeader& h = db.header;
    put_format(out, "%-20s%" PRIu64 " bytes\n", "size", static_cast<std::uint64_t>(db.size));
    put_format(out, "%-20s", "name");
    put_cp1252(h.name, name_length(h), false, out);
    put_text(out, name_terminated(h) ? "\n" : " (no zero byte in its 32 bytes)\n");
    put_format(out, "%-20s0x%04x", "attributes", h.attributes);
    // The space is written only when names follow, so a value of 0 leaves no trailing blank.
    if (h.attributes != 0)
        put_char(out, ' ');
    put_attribute_names(h.attributes, " ", false, out);
    put_char(out, '\n');
    put_format(out, "%-20s%u\n", "version", h.version);
    show_date("creation date", h.creation_date, out);
    show_date("modification date", h.modification_date, out);
    show_date("backup date", h.backup_date, out);
    put_format(out, "%-20s%u\n", "modification number", h.modification_number);
    show_block("app info", h.app_info_offset, app_info_span(db), out);
    show_block("sort info", h.sort_info_offset, sort_info_span(db), out);
    put_format(out, "%-20s", "type");
    put_quoted(h.type, sizeof h.type, out);
    put_format(out, "\n%-20s", "creator");
    put_quoted(h.creator, sizeof h.creator, out);
    put_char(out, '\n');
    put_format(out, "%-20s%u\n", "unique ID seed", h.unique_id_seed);
    put_format(out, "%-20s%u\n", "next record list", h.next_record_list);
    put_format(out, "%-20s%u%s\n", "records", h.record_count, db.resource ? " resources" : "");
    write_doc_show(db, out);
    if (pim)
        kestrel::show_pim_application(view, out);
    // Ends here only if the header also counts no records. With a count but no entries, the
    // heading and the closing note still appear.
    if (db.entries_present == 0 && h.record_count == 0)
        return;
    put_char(out, '\n');
    // Column widths follow show_record: 4 for an attribute such as 0x42, 8 for a unique ID such as
    // 0x00a1b2.
    if (db.resource)
        put_format(out, "%5s %10s %10s %-6s %5s %s\n", "index", "offset", "length", "type", "id", "data");
    else
        put_format(out, "%5s %10s %10s %4s %8s %s\n", "index", "offset", "length", "attr", "uid", "data");
    for (std::size_t index = 0; index < db.entries_present; ++index)
        show_record(db, index, pim ? &view : nullptr, out);
    // The count is above entries_present here, so it is at least 1 and the subtraction cannot
    // wrap. With 7 entries of a counted 10, the note names records 7 to 9.
    if (db.entries_present < h.record_count)
        put_format(out, "(the entries of records %" PRIu64 " to %u lie past the end of the file)\n",
                   static_cast<std::uint64_t>(db.entries_present), h.record_count - 1u);
}

// Writes the key and value without braces or a trailing comma, so the caller can place it in an
// object of its own. The file_utf8 key appears only when the name had to be written byte by byte.
void write_json_file(const char* file, const DumpOutput& out)
{
    put_text(out, "\"file\": ");
    if (!put_json_text(file, out))
        put_text(out, ", \"file_utf8\": false");
}

void write_json(const DatabaseImage& db, const char* file, const DumpOutput& out, kestrel::DeviceCharset charset)
{
    kestrel::PimView view;
    const bool pim = kestrel::open_pim_view(db, charset, view);
    const DatabaseHeader& h = db.header;
    put_text(out, "{\n");
    // A null file leaves the key out.
    if (file != nullptr) {
        put_text(out, "  ");
        write_json_file(file, out);
        put_text(out, ",\n");
    }
    put_format(out, "  \"size\": %" PRIu64 ",\n  \"name\": ", static_cast<std::uint64_t>(db.size));
    put_json_string(h.name, name_length(h), out);
    put_text(out, ",\n  \"name_cp1252\": ");
    put_cp1252(h.name, name_length(h), true, out);
    put_format(out, ",\n  \"name_terminated\": %s,\n", name_terminated(h) ? "true" : "false");
    put_format(out, "  \"attributes\": %u,\n  \"attribute_names\": [", h.attributes);
    put_attribute_names(h.attributes, ", ", true, out);
    put_format(out, "],\n  \"version\": %u,\n", h.version);
    json_date("creation_date", h.creation_date, out);
    json_date("modification_date", h.modification_date, out);
    json_date("backup_date", h.backup_date, out);
    put_format(out, "  \"modification_number\": %u,\n", h.modification_number);
    json_block("app_info", h.app_info_offset, app_info_span(db), out);
    json_block("sort_info", h.sort_info_offset, sort_info_span(db), out);
    put_text(out, "  \"type\": ");
    put_json_string(h.type, sizeof h.type, out);
    put_text(out, ",\n  \"creator\": ");
    put_json_string(h.creator, sizeof h.creator, out);
    put_format(out, ",\n  \"unique_id_seed\": %u,\n  \"next_record_list\": %u,\n", h.unique_id_seed,
               h.next_record_list);
    put_format(out, "  \"resource_database\": %s,\n  \"record_count\": %u,\n",
               db.resource ? "true" : "false", h.record_count);
    write_doc_json(db, out);
    // Compared with record_count, this tells a reader whether entries are missing from the file;
    // the array holds just the present ones.
    put_format(out, "  \"records_present\": %" PRIu64 ",\n  \"records\": [",
               static_cast<std::uint64_t>(db.entries_present));
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        // The comma goes before each element but the first, as JSON allows none after the last.
        put_text(out, index == 0 ? "\n" : ",\n");
        json_record(db, index, pim ? &view : nullptr, out);
    }
    // An empty array closes on the same line, as "[]".
    put_text(out, db.entries_present == 0 ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace kestrel
