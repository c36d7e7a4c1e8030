#include "dump/show.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dump/ebook_view.h"
#include "dump/output.h"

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
        if (byte == '"' || byte == '\\')
            put_format(out, "\\%c", byte);
        else if (printable(byte))
            put_char(out, byte);
        else
            put_format(out, json ? "\\u%04x" : "\\x%02x", byte);
    }
    put_char(out, '"');
}

void put_quoted(const unsigned char* bytes, std::size_t count, const DumpOutput& out)
{
    put_escaped(bytes, count, false, out);
}

void put_json_string(const unsigned char* bytes, std::size_t count, const DumpOutput& out)
{
    put_escaped(bytes, count, true, out);
}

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
    const std::size_t count = span.length < preview_length ? span.length : preview_length;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char byte = db.bytes[span.start + i];
        if (json && (byte == '"' || byte == '\\'))
            put_char(out, '\\');
        put_char(out, printable(byte) ? byte : '.');
    }
}

void put_preview_hex(const DatabaseImage& db, const BlockSpan& span, const DumpOutput& out)
{
    const std::size_t count = span.length < preview_length ? span.length : preview_length;
    for (std::size_t i = 0; i < count; ++i)
        put_format(out, "%02x", db.bytes[span.start + i]);
}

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

void show_date(const char* label, std::uint32_t value, bool zero_is_never, const DumpOutput& out)
{
    char text[80];
    format_utc(unix_time_of(value), text);
    put_format(out, "%-20s%s (0x%08x)\n", label, zero_is_never && value == 0 ? "never" : text, value);
}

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

void show_record(const DatabaseImage& db, std::size_t index, const DumpOutput& out)
{
    const RecordEntry entry = read_record_entry(db, index);
    const BlockSpan span = record_span(db, index);
    const std::uint64_t number = index;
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
    if (span.fault == span_ok)
        put_preview(db, span, false, out);
    else
        put_format(out, "(%s)", fault_text(span.fault));
    put_char(out, '\n');
}

void json_date(const char* key, std::uint32_t value, bool zero_is_never, const DumpOutput& out)
{
    char text[80];
    format_utc(unix_time_of(value), text);
    put_format(out, "  \"%s\": %u,\n", key, value);
    if (zero_is_never && value == 0)
        put_format(out, "  \"%s_utc\": null,\n", key);
    else
        put_format(out, "  \"%s_utc\": \"%s\",\n", key, text);
}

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

void json_record(const DatabaseImage& db, std::size_t index, const DumpOutput& out)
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
        put_format(out, "\"attributes\": %u, \"unique_id\": %u, ", entry.attributes, entry.unique_id);
    }
    put_text(out, "\"text\": \"");
    if (span.fault == span_ok)
        put_preview(db, span, true, out);
    put_text(out, "\", \"hex\": \"");
    if (span.fault == span_ok)
        put_preview_hex(db, span, out);
    put_text(out, "\"}");
}

}  // namespace

void write_show(const DatabaseImage& db, const DumpOutput& out)
{
    const DatabaseHeader& h = db.header;
    put_format(out, "%-20s%" PRIu64 " bytes\n", "size", static_cast<std::uint64_t>(db.size));
    put_format(out, "%-20s", "name");
    put_quoted(h.name, name_length(h), out);
    put_char(out, '\n');
    put_format(out, "%-20s0x%04x", "attributes", h.attributes);
    if (h.attributes != 0)
        put_char(out, ' ');
    put_attribute_names(h.attributes, " ", false, out);
    put_char(out, '\n');
    put_format(out, "%-20s%u\n", "version", h.version);
    show_date("creation date", h.creation_date, false, out);
    show_date("modification date", h.modification_date, false, out);
    show_date("backup date", h.backup_date, true, out);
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
    if (db.entries_present == 0 && h.record_count == 0)
        return;
    put_char(out, '\n');
    if (db.resource)
        put_format(out, "%5s %10s %10s %-6s %5s %s\n", "index", "offset", "length", "type", "id", "data");
    else
        put_format(out, "%5s %10s %10s %4s %8s %s\n", "index", "offset", "length", "attr", "uid", "data");
    for (std::size_t index = 0; index < db.entries_present; ++index)
        show_record(db, index, out);
    if (db.entries_present < h.record_count)
        put_format(out, "(the entries of records %" PRIu64 " to %u lie past the end of the file)\n",
                   static_cast<std::uint64_t>(db.entries_present), h.record_count - 1u);
}

void write_json(const DatabaseImage& db, const DumpOutput& out)
{
    const DatabaseHeader& h = db.header;
    put_format(out, "{\n  \"size\": %" PRIu64 ",\n  \"name\": ", static_cast<std::uint64_t>(db.size));
    put_json_string(h.name, name_length(h), out);
    put_format(out, ",\n  \"name_terminated\": %s,\n", name_terminated(h) ? "true" : "false");
    put_format(out, "  \"attributes\": %u,\n  \"attribute_names\": [", h.attributes);
    put_attribute_names(h.attributes, ", ", true, out);
    put_format(out, "],\n  \"version\": %u,\n", h.version);
    json_date("creation_date", h.creation_date, false, out);
    json_date("modification_date", h.modification_date, false, out);
    json_date("backup_date", h.backup_date, true, out);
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
    put_format(out, "  \"records_present\": %" PRIu64 ",\n  \"records\": [",
               static_cast<std::uint64_t>(db.entries_present));
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        put_text(out, index == 0 ? "\n" : ",\n");
        json_record(db, index, out);
    }
    put_text(out, db.entries_present == 0 ? "]\n}\n" : "\n  ]\n}\n");
}
