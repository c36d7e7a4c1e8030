/*
 * Reads one Palm OS database through a memory mapping and shows it, prints it as JSON, checks it
 * or writes its record bytes out. run_dump parses the arguments, then has read_mapping call
 * read_database, which maps the input with map_input and hands it to run_mode; release_input
 * follows on either outcome. The file can shrink while mapped, and control may then jump out of
 * the reading code, so whatever needs undoing lives in the global dump_run and not in local
 * objects. Unpacked bytes bypass stdio: they go to the descriptor through unpack_output, which
 * also remembers the first write error. That shared state allows one run at a time.
 */
#include "dump/dump.h"

#include <getopt.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/decimal.h"
#include "os/files.h"
#include "os/mapped_read.h"
#include "os/platform.h"
#include "os/sink.h"

#ifndef KESTREL_VERSION
// Has to be a string literal, since --version joins it to its neighbours at compile time.
#define KESTREL_VERSION "unknown"
#endif

#ifndef _WIN32

// ---- the system calls on POSIX systems; Windows has its own in dump_windows.cpp

int dump_open(const char* path)
{
    // O_CLOEXEC keeps the descriptor from being inherited by a program this process might execute.
    return open(path, O_RDONLY | O_CLOEXEC);
}

// Returns false with errno set when fstat fails, leaving kind and size as they were. Whatever is
// neither a directory nor a regular file counts as a stream; its size is no guide to how many
// bytes will come, so map_input copies it first.
bool dump_describe(int fd, DumpFileKind& kind, std::size_t& size)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return false;
    kind = S_ISDIR(info.st_mode) ? dump_file_directory
           : S_ISREG(info.st_mode) ? dump_file_regular
                                   : dump_file_stream;
    size = static_cast<std::size_t>(info.st_size);
    return true;
}

// A read interrupted by a signal before any byte came is started again, so callers see only real
// errors as -1. 0 means end of input, and fewer bytes than asked for is normal on a pipe.
ssize_t dump_read(int fd, unsigned char* into, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(fd, into, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Retries only an interrupted call. It may write fewer than count bytes, so callers have to loop
// over the rest, as write_all and copy_to_temporary do.
ssize_t dump_write(int fd, const unsigned char* bytes, std::size_t count)
{
    for (;;) {
        const ssize_t done = write(fd, bytes, count);
        if (done >= 0 || errno != EINTR)
            return done;
    }
}

// Turns MAP_FAILED into a null pointer, which is what map_input tests; errno still holds the
// reason. The mapping starts at file offset 0, so a position in it equals a position in the file,
// and put_span relies on that. size must not be 0, which mmap refuses.
const unsigned char* dump_map(int fd, std::size_t size)
{
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    return mapping == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(mapping);
}

void dump_unmap(const unsigned char* mapping, std::size_t size)
{
    munmap(const_cast<unsigned char*>(mapping), size);
}

void dump_close(int fd)
{
    close(fd);
}

// Bytes written to this descriptor do not pass through the stream's buffer, so the stream has to
// be flushed first to keep the output in order.
int dump_stream_fd(std::FILE* stream)
{
    return fileno(stream);
}

const char* dump_error_text(int error)
{
    return std::strerror(error);
}

#endif

namespace {

// Record bytes shown on a record's line.
constexpr std::size_t preview_length = 16;
// Pieces of text records are gathered into writes of this size; longer pieces
// go out straight from the mapping.
constexpr std::size_t gather_size = 1024 * 1024;
// Large enough that the system call costs nothing beside the copy, small
// enough that a reader of a pipe sees data early.
constexpr std::size_t write_chunk = 8 * 1024 * 1024;
// Bytes of the big-endian length at the front of a binary database's record, which --binary checks
// and drops.
constexpr std::size_t binary_length_size = 4;
constexpr int standard_input_fd = 0;

const char usage_text[] =
    "Usage: kestrel-dump [option] file.pdb\n"
    "Show, check or unpack a Palm OS database (PDB) file; a file of - is standard input.\n"
    "\n"
    "  -j, --json         show the header and the record list as JSON\n"
    "  -c, --check        report what a device or a common reader would refuse\n"
    "  -x, --extract=N    write record N (counted from 0) to standard output\n"
    "  -b, --binary       write the file a binary database embeds, without its length\n"
    "  -w, --raw          write the one record of a raw (kestrel -w) database\n"
    "  -a, --text         write the records of a text (kestrel -a) database as lines\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Without an option the header is shown, then one line per record.\n"
    "Exit status: 0 done (with --check: no problems); 1 problems found, or the\n"
    "database does not hold what was asked for; 2 a usage, input or output error.\n";

const char try_help[] = "Try 'kestrel-dump --help' for more information.\n";

/// Names of the header attribute bits, from bit 0 up; empty where Palm OS names none.
const char* const attribute_names[16] = {
    "resource", "read-only", "app-info-dirty", "backup", "install-newer", "reset-after-install",
    "copy-prevention", "stream", "hidden", "launchable-data", "recyclable", "bundle",
    "", "", "", "open"};

// The words for a fault, used in the listing, the JSON and the refusals alike. The switch has no
// default, so a compiler that warns about unhandled enumerators points here when SpanFault grows;
// the last return covers values outside the enumeration.
const char* fault_text(SpanFault fault)
{
    switch (fault) {
    case span_ok:
        return "";
    case span_absent:
        return "absent";
    case span_entry_missing:
        return "its entry lies past the end of the file";
    case span_past_end:
        return "past the end of the file";
    case span_inside_list:
        return "inside the header or record list";
    case span_out_of_order:
        return "offsets out of order";
    }
    return "";
}

// ---- formatting helpers; fixed buffers, since a jump out of a vanished
// mapping must leave nothing behind that needs destroying.

/// "YYYY-MM-DDThh:mm:ssZ" of seconds since 1970, for the years 1904 to 2040 and beyond.
void format_utc(std::int64_t seconds, char (&text)[80])
{
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division rounds toward zero, so a time before 1970 leaves a negative rest. For -1 second,
    // days is 0 and rest -1, which become day -1 and 86399: 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Days to a civil date, counted in 400-year eras from 0000-03-01.
    const std::int64_t z = days + 719468;
    // Division that rounds down for negative z as well: z of -1 gives -146097 / 146097, era -1,
    // and so day 146096 of that era.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    // Takes out the leap days before dividing by 365: one per 1460 days, except at centuries, but
    // again at the end of the era. For 1970-01-01, z is 719468, era 4 and day_of_era 135080, and
    // (135080 - 92 + 3 - 0) / 365 gives year 369.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Counted from March, the months repeat a pattern of 153 days in five, and the leap day falls
    // at the end of the year. Day 306 gives month 10 and day 1, which is January 1.
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    // January and February belong to the March-based year that began before them, hence the 1: 369
    // + 4 * 400 + 1 is 1970.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
}

// Tests the ASCII range directly rather than with isprint, so the output does not depend on the
// locale.
bool printable(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x7F;
}

/// Bytes in double quotes; quotes and backslashes escaped with a backslash,
/// unprintable bytes as \\xNN, or for JSON as \\u00NN, the code point of the same number.
void put_escaped(const unsigned char* bytes, std::size_t count, bool json, std::FILE* out)
{
    std::fputc('"', out);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char byte = bytes[i];
        if (byte == '"' || byte == '\\')
            std::fprintf(out, "\\%c", byte);
        else if (printable(byte))
            std::fputc(byte, out);
        else
            std::fprintf(out, json ? "\\u%04x" : "\\x%02x", byte);
    }
    std::fputc('"', out);
}

void put_quoted(const unsigned char* bytes, std::size_t count, std::FILE* out)
{
    put_escaped(bytes, count, false, out);
}

void put_json_string(const unsigned char* bytes, std::size_t count, std::FILE* out)
{
    put_escaped(bytes, count, true, out);
}

// The length up to the first zero byte, or the whole field when it has none, so an unterminated
// name is shown in full and nothing behind it is read.
std::size_t name_length(const DatabaseHeader& header)
{
    const void* zero = std::memchr(header.name, 0, sizeof header.name);
    return zero == nullptr ? sizeof header.name
                           : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) -
                                                      header.name);
}

/// The first bytes of a record, unprintable ones as '.'; inside a JSON
/// string quotes and backslashes are escaped.
void put_preview(const DatabaseImage& db, const BlockSpan& span, bool json, std::FILE* out)
{
    // Takes at most 16 bytes, and none from an empty record. The span has to be free of faults,
    // since its start is used as an index into the file; show_record and json_record check that
    // first.
    const std::size_t count = span.length < preview_length ? span.length : preview_length;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char byte = db.bytes[span.start + i];
        if (json && (byte == '"' || byte == '\\'))
            std::fputc('\\', out);
        std::fputc(printable(byte) ? byte : '.', out);
    }
}

// The same bytes as put_preview shows, two digits each, so values that appear there as '.' can be
// told apart.
void put_preview_hex(const DatabaseImage& db, const BlockSpan& span, std::FILE* out)
{
    const std::size_t count = span.length < preview_length ? span.length : preview_length;
    for (std::size_t i = 0; i < count; ++i)
        std::fprintf(out, "%02x", db.bytes[span.start + i]);
}

// Walks the bits from 0 up and writes the separator before each name but the first. 0x0009 gives
// "resource backup"; a bit without a name is written by its value, so 0x1000 gives "bit-0x1000".
// With no bit set nothing is written, which leaves an empty array in JSON.
void put_attribute_names(std::uint16_t attributes, const char* separator, bool quoted, std::FILE* out)
{
    bool first = true;
    for (int bit = 0; bit < 16; ++bit) {
        if ((attributes & (1u << bit)) == 0)
            continue;
        std::fputs(first ? "" : separator, out);
        first = false;
        const char* q = quoted ? "\"" : "";
        if (attribute_names[bit][0] != '\0')
            std::fprintf(out, "%s%s%s", q, attribute_names[bit], q);
        else
            std::fprintf(out, "%sbit-0x%04x%s", q, 1u << bit, q);
    }
}

// The raw field is printed beside the converted date, so the value in the file stays visible. Only
// the backup date is passed with zero_is_never; a zero creation or modification date is converted
// like any other.
void show_date(const char* label, std::uint32_t value, bool zero_is_never, std::FILE* out)
{
    char text[80];
    format_utc(unix_time_of(value), text);
    std::fprintf(out, "%-20s%s (0x%08x)\n", label, zero_is_never && value == 0 ? "never" : text, value);
}

// Three outcomes: an absent block is "none", a sound one gets its offset and length, and a faulty
// one gets the offset and the reason but no length.
void show_block(const char* label, std::uint32_t offset, const BlockSpan& span, std::FILE* out)
{
    if (span.fault == span_absent)
        std::fprintf(out, "%-20snone\n", label);
    else if (span.fault == span_ok)
        std::fprintf(out, "%-20soffset %u, %zu bytes\n", label, offset, span.length);
    else
        std::fprintf(out, "%-20soffset %u, %s\n", label, offset, fault_text(span.fault));
}

void show_record(const DatabaseImage& db, std::size_t index, std::FILE* out)
{
    const RecordEntry entry = read_record_entry(db, index);
    const BlockSpan span = record_span(db, index);
    // The dash stays for a record whose span has a fault, which keeps the columns aligned.
    char length[24] = "-";
    if (span.fault == span_ok)
        std::snprintf(length, sizeof length, "%zu", span.length);
    if (db.resource) {
        // The widths match those of the column headings in write_show and have to be changed
        // together with them.
        std::fprintf(out, "%5zu %10u %10s ", index, entry.offset, length);
        // The size is passed because the four-character type has no zero byte to end it.
        put_quoted(entry.resource_type, sizeof entry.resource_type, out);
        std::fprintf(out, " %5u ", entry.resource_id);
    } else {
        std::fprintf(out, "%5zu %10u %10s 0x%02x 0x%06x ", index, entry.offset, length,
                     entry.attributes, entry.unique_id);
    }
    if (span.fault == span_ok)
        put_preview(db, span, false, out);
    else
        std::fprintf(out, "(%s)", fault_text(span.fault));
    std::fputc('\n', out);
}

// Writes two members, the raw number and its UTC form, where a zero backup date becomes null. Both
// end with a comma, so another member has to follow in the object.
void json_date(const char* key, std::uint32_t value, bool zero_is_never, std::FILE* out)
{
    char text[80];
    format_utc(unix_time_of(value), text);
    std::fprintf(out, "  \"%s\": %u,\n", key, value);
    if (zero_is_never && value == 0)
        std::fprintf(out, "  \"%s_utc\": null,\n", key);
    else
        std::fprintf(out, "  \"%s_utc\": \"%s\",\n", key, text);
}

// A faulty block keeps its offset, with a null length and a fault text, so a reader of the JSON
// can tell it from an absent block, which is null altogether. Ends with a comma, so another member
// has to follow.
void json_block(const char* key, std::uint32_t offset, const BlockSpan& span, std::FILE* out)
{
    if (span.fault == span_absent)
        std::fprintf(out, "  \"%s\": null,\n", key);
    else if (span.fault == span_ok)
        std::fprintf(out, "  \"%s\": {\"offset\": %u, \"length\": %zu},\n", key, offset, span.length);
    else
        std::fprintf(out, "  \"%s\": {\"offset\": %u, \"length\": null, \"fault\": \"%s\"},\n", key,
                     offset, fault_text(span.fault));
}

void json_record(const DatabaseImage& db, std::size_t index, std::FILE* out)
{
    const RecordEntry entry = read_record_entry(db, index);
    const BlockSpan span = record_span(db, index);
    std::fprintf(out, "    {\"index\": %zu, \"offset\": %u, ", index, entry.offset);
    if (span.fault == span_ok)
        std::fprintf(out, "\"length\": %zu, ", span.length);
    else
        std::fprintf(out, "\"length\": null, \"fault\": \"%s\", ", fault_text(span.fault));
    if (db.resource) {
        std::fputs("\"type\": ", out);
        put_json_string(entry.resource_type, sizeof entry.resource_type, out);
        std::fprintf(out, ", \"id\": %u, ", entry.resource_id);
    } else {
        std::fprintf(out, "\"attributes\": %u, \"unique_id\": %u, ", entry.attributes, entry.unique_id);
    }
    // text and hex are present for every record and empty where the span has a fault, so the keys
    // do not vary with the state of the data. No comma follows the object; write_json puts
    // separators between records.
    std::fputs("\"text\": \"", out);
    if (span.fault == span_ok)
        put_preview(db, span, true, out);
    std::fputs("\", \"hex\": \"", out);
    if (span.fault == span_ok)
        put_preview_hex(db, span, out);
    std::fputs("\"}", out);
}

// Maps the index a date problem carries in which to a word, with an empty one for any index past
// 2.
const char* date_label(std::size_t which)
{
    static const char* const labels[] = {"creation", "modification", "backup"};
    return which < 3 ? labels[which] : "";
}

// What which, value, low and high mean depends on the kind: which is a date or record index, value
// the field at fault, and low and high the bounds it was held against. A new problem kind needs a
// case here, or its line holds only the path.
void put_problem(const Problem& p, const char* path, std::size_t size, std::FILE* out)
{
    std::fprintf(out, "%s: ", path);
    const unsigned value = static_cast<unsigned>(p.value);
    switch (p.kind) {
    case problem_name_unterminated:
        std::fputs("name has no zero byte in its 32 bytes", out);
        break;
    case problem_date_top_bit_clear: {
        char text[80];
        format_utc(unix_time_of(value), text);
        std::fprintf(out,
                     "%s date 0x%08x (%s) lies before 1972-01-19: past 2040-02-06 the field "
                     "wraps round to such dates, and some readers count them from 1970",
                     date_label(p.which), value, text);
        break;
    }
    case problem_next_record_list:
        std::fprintf(out, "next record list is %u, not 0: readers ignore a list continued elsewhere",
                     value);
        break;
    case problem_list_cut_short:
        std::fprintf(out, "file of %zu bytes is shorter than its record list of %u entries, which ends at %llu",
                     size, value, static_cast<unsigned long long>(p.low));
        break;
    case problem_app_info_out_of_range:
        std::fprintf(out,
                     "application info offset %u lies outside %llu to %llu, from the end of the "
                     "record list to the first record",
                     value, static_cast<unsigned long long>(p.low),
                     static_cast<unsigned long long>(p.high));
        break;
    case problem_sort_info_out_of_range:
        std::fprintf(out,
                     "sort info offset %u lies outside %llu to %llu, from the application info "
                     "or the end of the record list to the first record",
                     value, static_cast<unsigned long long>(p.low),
                     static_cast<unsigned long long>(p.high));
        break;
    case problem_record_past_end:
        std::fprintf(out, "record %zu offset %u is past the end of the file (%zu bytes)", p.which,
                     value, size);
        break;
    case problem_record_inside_list:
        std::fprintf(out, "record %zu offset %u lies inside the header and record list, which end at %llu",
                     p.which, value, static_cast<unsigned long long>(p.low));
        break;
    case problem_record_out_of_order:
        // Prints which - 1 as the record before, so this kind must not be given for record 0,
        // where the subtraction would wrap.
        std::fprintf(out, "record %zu offset %u is before the offset of record %zu (%llu)", p.which,
                     value, p.which - 1, static_cast<unsigned long long>(p.low));
        break;
    case problem_record_too_large:
        // Prints p.value itself and not the copy above, which is narrowed to unsigned.
        std::fprintf(out, "record %zu is %llu bytes, more than the 65536 that HotSync installs",
                     p.which, static_cast<unsigned long long>(p.value));
        break;
    }
    std::fputc('\n', out);
}

// ---- writing record bytes to a file descriptor

/// Where unpacked bytes go; one process-wide instance.
struct UnpackOutput {
    int fd = -1;
    std::size_t used = 0;
    /// The errno of the first failed write; 0 while all went well.
    int error = 0;
    /// The file behind the mapping, for copies the kernel makes itself; -1 for none.
    int input_fd = -1;
    const unsigned char* mapping = nullptr;
};

// write_unpacked resets this at the start, except that it first picks up the input_fd that
// run_mode left in it.
UnpackOutput unpack_output;
// Has two uses that do not overlap in time: copy_to_temporary reads a pipe through it before
// anything is mapped, and put_gathered later collects text records in it.
unsigned char gather_buffer[gather_size];

/// Maps the pages of a piece of the mapping in one call: a fault per page
/// while write copies them costs a fifth of the time of the copy itself. A
/// kernel without it, or a piece outside any mapping, just faults as usual.
void populate(const unsigned char* bytes, std::size_t count)
{
#if KESTREL_LINUX && defined(MADV_POPULATE_READ)
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise wants a start on a page boundary, so the address is rounded down: with pages of 4096
    // bytes, 0x5123 becomes 0x5000. The end may lie inside a page.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(bytes) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(bytes) + count;
    // The result is ignored because this is only a speed-up; after a failure the write that
    // follows touches the pages itself.
    madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
#else
    (void)bytes;
    (void)count;
#endif
}

// Writes the bytes in pieces and carries on after short writes. The error is sticky: once one is
// recorded, later calls write nothing and return false, so callers may go on without checking each
// call.
bool write_all(const unsigned char* bytes, std::size_t count)
{
    while (count > 0 && unpack_output.error == 0) {
        const std::size_t piece = count < write_chunk ? count : write_chunk;
        // The gather buffer is ordinary memory that was just filled, so only pieces from elsewhere
        // are worth populating.
        if (bytes < gather_buffer || bytes >= gather_buffer + gather_size)
            populate(bytes, piece);
        const ssize_t done = dump_write(unpack_output.fd, bytes, piece);
        if (done <= 0) {
            // A write that returns 0 sets no errno, and trying again could loop for ever, so it is
            // recorded as EIO.
            unpack_output.error = done < 0 ? errno : EIO;
            break;
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
    return unpack_output.error == 0;
}

bool flush_gathered()
{
    const std::size_t used = unpack_output.used;
    // Reset before the write, so that the buffer counts as empty even when the write fails and
    // put_gathered still has room to copy into.
    unpack_output.used = 0;
    return write_all(gather_buffer, used);
}

void put_gathered(const unsigned char* bytes, std::size_t count)
{
    // From 262144 bytes on, a piece is written directly and not copied. The gathered bytes have to
    // go out first, or this piece would overtake earlier ones.
    if (count >= gather_size / 4) {
        if (flush_gathered())
            write_all(bytes, count);
        return;
    }
    // After the flush the buffer is empty, and count is below a quarter of its size, so the copy
    // below fits. Bytes stay here until a later flush, which unpack_text makes at its end.
    if (gather_size - unpack_output.used < count)
        flush_gathered();
    std::memcpy(gather_buffer + unpack_output.used, bytes, count);
    unpack_output.used += count;
}

// Puts the number together byte by byte, so neither the machine's byte order nor the alignment of
// the address matters: 00 00 01 02 gives 258.
std::uint32_t be32_at(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

/// Record bytes of the mapping, copied file to file in the kernel where it
/// can (as fast as cat), else written from the mapping.
void put_span(const unsigned char* bytes, std::size_t count)
{
    std::size_t copied = 0;
#if KESTREL_LINUX
    if (unpack_output.input_fd >= 0 && unpack_output.mapping != nullptr) {
        // The mapping begins at the start of the file, so the distance into it is the file offset.
        // Passing that offset leaves the input's own position alone, while the null one makes the
        // output advance like a normal write.
        loff_t offset = bytes - unpack_output.mapping;
        while (copied < count) {
            const ssize_t done = copy_file_range(unpack_output.input_fd, &offset, unpack_output.fd,
                                                 nullptr, count - copied, 0);
            if (done < 0 && errno == EINTR)
                continue;
            // A first call that fails, as it does when the output is a pipe, has written nothing,
            // so the whole span can still go through write_all. Once bytes have been copied, an
            // error is final.
            if (done < 0 && copied == 0)
                break;
            if (done <= 0) {
                // The file ended early: it was cut short under the copy.
                unpack_output.error = done < 0 ? errno : EFAULT;
                return;
            }
            copied += static_cast<std::size_t>(done);
        }
    }
#endif
    // Writes the whole span when the kernel copied nothing, and nothing when it copied everything.
    write_all(bytes + copied, count - copied);
}

// Gives dump_status_problems rather than dump_status_failed: the input was read, but it does not
// hold what was asked for.
int refuse_unreadable(std::size_t index, const BlockSpan& span, std::FILE* err)
{
    std::fprintf(err, "kestrel-dump: record %zu cannot be read: %s.\n", index, fault_text(span.fault));
    return dump_status_problems;
}

/// The one record of a binary database, or the reason there is none.
int single_record(const DatabaseImage& db, BlockSpan& span, std::FILE* err)
{
    // The count is checked first, and span is set only when it is 1, so callers must not use span
    // after another status.
    if (db.header.record_count != 1) {
        std::fprintf(err,
                     "kestrel-dump: the database holds %u records, not the one record of a binary "
                     "database.\n",
                     db.header.record_count);
        return dump_status_problems;
    }
    span = record_span(db, 0);
    if (span.fault != span_ok)
        return refuse_unreadable(0, span, err);
    return dump_status_ok;
}

// With raw the record goes out untouched; otherwise the length in front must match what follows
// and is then left out. A record of 10 bytes has to state 6, and its bytes 4 to 9 are written. A
// failed write does not show in the status but in unpack_output.error, which run_mode looks at
// first.
int unpack_binary(const DatabaseImage& db, bool raw, std::FILE* err)
{
    BlockSpan span;
    const int status = single_record(db, span, err);
    if (status != dump_status_ok)
        return status;
    if (!raw) {
        // Must come before be32_at, which reads four bytes whatever the record holds.
        if (span.length < binary_length_size) {
            std::fprintf(err,
                         "kestrel-dump: the record is %zu bytes, too short for the length in "
                         "front; --raw writes it whole.\n",
                         span.length);
            return dump_status_problems;
        }
        const std::uint32_t stated = be32_at(db.bytes + span.start);
        const std::size_t follows = span.length - binary_length_size;
        if (stated != follows) {
            std::fprintf(err,
                         "kestrel-dump: the length in front says %u bytes, but %zu follow it; "
                         "--raw writes the record whole.\n",
                         stated, follows);
            return dump_status_problems;
        }
        span.start += binary_length_size;
        span.length = follows;
    }
    put_span(db.bytes + span.start, span.length);
    return dump_status_ok;
}

int unpack_text(const DatabaseImage& db, std::FILE* err)
{
    // Every record is located before the first byte goes out.
    if (db.entries_present < db.header.record_count)
        return refuse_unreadable(db.entries_present, BlockSpan{0, 0, span_entry_missing}, err);
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        if (span.fault != span_ok)
            return refuse_unreadable(index, span, err);
    }
    static const unsigned char line_end = '\n';
    for (std::size_t index = 0; index < db.entries_present && unpack_output.error == 0; ++index) {
        const BlockSpan span = record_span(db, index);
        const unsigned char* start = db.bytes + span.start;
        const void* zero = std::memchr(start, 0, span.length);
        // Text ends at the first zero byte, or at the end of the record when there is none. "abc"
        // followed by a zero and more bytes gives the line "abc", and a record that starts with a
        // zero gives an empty line.
        const std::size_t kept = zero == nullptr ? span.length
                                                 : static_cast<std::size_t>(
                                                       static_cast<const unsigned char*>(zero) - start);
        put_gathered(start, kept);
        put_gathered(&line_end, 1);
    }
    // What is still gathered goes out here; without this call a short database would write nothing
    // at all.
    flush_gathered();
    return dump_status_ok;
}

int unpack_record(const DatabaseImage& db, std::size_t index, std::FILE* err)
{
    // Records count from 0, so a database of 3 records has 0 to 2 and refuses 3. A record the
    // header counts can still lie outside the file, which the span's fault tells below.
    if (index >= db.header.record_count) {
        std::fprintf(err, "kestrel-dump: the database holds %u records; there is no record %zu.\n",
                     db.header.record_count, index);
        return dump_status_problems;
    }
    const BlockSpan span = record_span(db, index);
    if (span.fault != span_ok)
        return refuse_unreadable(index, span, err);
    put_span(db.bytes + span.start, span.length);
    return dump_status_ok;
}

// ---- the command line

bool parse_record_number(const char* text, std::size_t& record)
{
    std::uint64_t value = 0;
    if (!parse_decimal(text, value))
        return false;
    record = static_cast<std::size_t>(value);
    return true;
}

int usage_error(std::FILE* err)
{
    std::fputs(try_help, err);
    return dump_status_failed;
}

/// getopt leaves the letter in optopt, 0 for a long option it does not know;
/// a letter it knows means a long option given an argument it takes none of.
void report_unknown_option(const char* element, const option* long_options, std::FILE* err)
{
    // A long option getopt does not know leaves no letter, so the whole element is shown as it was
    // typed.
    if (optopt == 0) {
        std::fprintf(err, "kestrel-dump: unknown option %s.\n", element);
        return;
    }
    for (const option* o = long_options; o->name != nullptr; ++o) {
        // Only an element with two dashes can carry an argument this way: --json=x leaves 'j' in
        // optopt and matches the first entry.
        if (o->val == optopt && std::strncmp(element, "--", 2) == 0) {
            std::fprintf(err, "kestrel-dump: --%s takes no argument.\n", o->name);
            return;
        }
    }
    std::fprintf(err, "kestrel-dump: unknown option -%c.\n", optopt);
}

/// True with settings filled in; otherwise false with the status in status.
bool parse_dump_command_line(int argc, char* argv[], DumpSettings& settings, int& status,
                             std::FILE* out, std::FILE* err)
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},   {"check", no_argument, nullptr, 'c'},
        {"extract", required_argument, nullptr, 'x'}, {"binary", no_argument, nullptr, 'b'},
        {"raw", no_argument, nullptr, 'w'},    {"text", no_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},   {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    // getopt's own messages would go to stderr, not to err.
    opterr = 0;
    // 0 rather than 1 starts a fresh scan, whatever an earlier one left.
    optind = 0;
    bool mode_given = false;
    for (;;) {
        // The leading colon makes getopt_long answer ':' for a missing argument, so that this case
        // gets its own message.
        const int letter = getopt_long(argc, argv, ":jcx:bwahV", long_options, nullptr);
        if (letter == -1)
            break;
        DumpMode mode = mode_show;
        switch (letter) {
        case 'h':
            std::fputs(usage_text, out);
            status = dump_status_ok;
            return false;
        case 'V':
            std::fputs("kestrel-dump " KESTREL_VERSION "\n", out);
            status = dump_status_ok;
            return false;
        case 'j': mode = mode_json; break;
        case 'c': mode = mode_check; break;
        case 'b': mode = mode_binary; break;
        case 'w': mode = mode_raw; break;
        case 'a': mode = mode_text; break;
        case 'x':
            mode = mode_extract;
            // settings.record is written while options are still being read, so of several
            // --extract options the last number counts.
            if (!parse_record_number(optarg, settings.record)) {
                std::fprintf(err, "kestrel-dump: --extract takes a record number, not \"%s\".\n", optarg);
                status = usage_error(err);
                return false;
            }
            break;
        case ':':
            // --extract is the one option with an argument. The BSD-derived
            // getopt_long of mingw-w64, macOS and the BSDs answers ':' also for
            // an argument given to an option that takes none, where GNU's answers '?'.
            if (optopt == 'x') {
                std::fputs("kestrel-dump: --extract needs a record number.\n", err);
                status = usage_error(err);
                return false;
            }
            report_unknown_option(argv[optind - 1], long_options, err);
            status = usage_error(err);
            return false;
        default:
            report_unknown_option(argv[optind - 1], long_options, err);
            status = usage_error(err);
            return false;
        }
        // Giving the same mode twice passes, a different second one does not. mode_given is needed
        // because settings.mode starts as mode_show even when no option was given.
        if (mode_given && mode != settings.mode) {
            std::fputs("kestrel-dump: give one of --json, --check, --extract, --binary, --raw "
                       "and --text.\n",
                       err);
            status = usage_error(err);
            return false;
        }
        mode_given = true;
        settings.mode = mode;
    }
    if (optind >= argc) {
        std::fputs("kestrel-dump: no database file given.\n", err);
        status = usage_error(err);
        return false;
    }
    // optind is the one path, so anything after it is too much, and the first such argument is
    // named.
    if (optind + 1 < argc) {
        std::fprintf(err, "kestrel-dump: one database at a time; %s is one too many.\n",
                     argv[optind + 1]);
        status = usage_error(err);
        return false;
    }
    settings.path = argv[optind];
    return true;
}

// ---- the input: a mapping of the file, or of a copy of a pipe

/// The mapped database and what may need undoing; outside any function's
/// frame, so that it survives a jump back from a vanished page.
struct DumpRun {
    int fd = -1;
    bool close_fd = false;
    const unsigned char* mapping = nullptr;
    std::size_t size = 0;
    std::vector<Problem> problems;
};

// Filled by map_input, read by the modes and emptied by release_input, so each run starts from a
// clean state.
DumpRun dump_run;

/// A pipe or device has no size to map: its bytes go to a temporary file
/// first, through one fixed buffer.
int copy_to_temporary(const DumpSettings& settings, int input, std::FILE* err)
{
    // Where no error is left to tell, the copy could not be written.
    errno = EIO;
    // On success the caller owns the descriptor returned; on each failure after this point it is
    // closed here and -1 is returned.
    const int copy = open_private_file();
    if (copy < 0) {
        std::fprintf(err, "kestrel-dump: cannot make a temporary copy of %s: %s.\n",
                     settings.path.c_str(), dump_error_text(errno));
        return -1;
    }
    for (;;) {
        // Borrowing the gather buffer is possible because no record bytes are gathered until the
        // input has been mapped.
        const ssize_t got = dump_read(input, gather_buffer, sizeof gather_buffer);
        if (got < 0) {
            std::fprintf(err, "kestrel-dump: cannot read %s: %s.\n", settings.path.c_str(),
                         dump_error_text(errno));
            dump_close(copy);
            return -1;
        }
        if (got == 0)
            return copy;
        // A write may take only part of what was read, so it goes on from done until the whole
        // block is in the copy.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = dump_write(copy, gather_buffer + done, static_cast<std::size_t>(got - done));
            if (put <= 0) {
                std::fprintf(err, "kestrel-dump: cannot make a temporary copy of %s: %s.\n",
                             settings.path.c_str(), dump_error_text(put < 0 ? errno : EIO));
                dump_close(copy);
                return -1;
            }
            done += put;
        }
    }
}

int map_input(const DumpSettings& settings, std::FILE* err)
{
    const bool standard_input = settings.path == "-";
    int fd = standard_input ? standard_input_fd : dump_open(settings.path.c_str());
    if (fd < 0) {
        std::fprintf(err, "kestrel-dump: cannot open %s: %s.\n", settings.path.c_str(),
                     dump_error_text(errno));
        return dump_status_failed;
    }
    // Recorded before anything else can fail, so that release_input closes the file on each of the
    // error returns below. Standard input is not the run's to close.
    dump_run.fd = fd;
    dump_run.close_fd = !standard_input;
    DumpFileKind kind = dump_file_stream;
    std::size_t size = 0;
    if (!dump_describe(fd, kind, size)) {
        std::fprintf(err, "kestrel-dump: cannot read %s: %s.\n", settings.path.c_str(),
                     dump_error_text(errno));
        return dump_status_failed;
    }
    // A directory can be opened for reading but has no bytes to map, so it gets the system's own
    // message for EISDIR.
    if (kind == dump_file_directory) {
        std::fprintf(err, "kestrel-dump: cannot read %s: %s.\n", settings.path.c_str(),
                     dump_error_text(EISDIR));
        return dump_status_failed;
    }
    // A pipe, terminal or device is replaced by its temporary copy, and the original is closed if
    // this run opened it. Standard input redirected from a regular file skips this and is mapped
    // directly.
    if (kind != dump_file_regular) {
        fd = copy_to_temporary(settings, fd, err);
        if (fd < 0)
            return dump_status_failed;
        if (dump_run.close_fd)
            dump_close(dump_run.fd);
        dump_run.fd = fd;
        dump_run.close_fd = true;
        // Asked again because the size found earlier was that of the stream, not of the copy.
        if (!dump_describe(fd, kind, size))
            return dump_status_failed;
    }
    dump_run.size = size;
    // Checked before mapping, so an empty file gets this message and not an mmap error, and a
    // header is known to fit in what is mapped.
    if (dump_run.size < header_size) {
        std::fprintf(err,
                     "kestrel-dump: %s is not a database: %zu bytes, fewer than the 78 of a header.\n",
                     settings.path.c_str(), dump_run.size);
        return dump_status_failed;
    }
    const unsigned char* mapping = dump_map(fd, dump_run.size);
    if (mapping == nullptr) {
        std::fprintf(err, "kestrel-dump: cannot map %s: %s.\n", settings.path.c_str(),
                     dump_error_text(errno));
        return dump_status_failed;
    }
    // Set only once the mapping exists; release_input takes a null pointer to mean there is
    // nothing to unmap.
    dump_run.mapping = mapping;
    return dump_status_ok;
}

// Works after a run that stopped at any stage, since each part is undone only if it was set up.
// The fields are put back to their starting values, so a second call does nothing.
void release_input()
{
    if (dump_run.mapping != nullptr)
        dump_unmap(dump_run.mapping, dump_run.size);
    if (dump_run.close_fd)
        dump_close(dump_run.fd);
    dump_run.mapping = nullptr;
    dump_run.close_fd = false;
    dump_run.fd = -1;
    dump_run.problems.clear();
}

int report_write_error(int error, std::FILE* err)
{
    std::fprintf(err, "kestrel-dump: cannot write to standard output: %s.\n", dump_error_text(error));
    return dump_status_failed;
}

int report_cut_short(const DumpSettings& settings, std::FILE* err)
{
    std::fprintf(err, "kestrel-dump: %s was cut short while it was read.\n", settings.path.c_str());
    return dump_status_failed;
}

int run_mode(const DumpSettings& settings, std::FILE* out, std::FILE* err)
{
    // The mapping is at least header_size bytes long here, as map_input returns dump_status_ok
    // only then.
    DatabaseImage db;
    open_database(dump_run.mapping, dump_run.size, db);
    switch (settings.mode) {
    case mode_show:
        write_show(db, out);
        break;
    case mode_json:
        write_json(db, out);
        break;
    case mode_check:
        if (write_check(db, settings.path.c_str(), out) > 0) {
            // The problem lines may still sit in the stream's buffer, so a full disk shows only
            // after this flush. A write error then outranks the status for problems found.
            std::fflush(out);
            return std::ferror(out) ? report_write_error(errno, err) : dump_status_problems;
        }
        break;
    default: {
        // Straight from the mapping: a large record never passes through stdio.
        std::fflush(out);
        // Has to be set before write_unpacked, which reads it and then resets the rest of
        // unpack_output. For a pipe this is the temporary copy, which the mapping shows.
        unpack_output.input_fd = dump_run.fd;
        const int status = write_unpacked(db, settings, dump_stream_fd(out), err);
        // The system call reports a vanished source page as EFAULT instead of raising a signal, so
        // a file cut short during a write is noticed here. Both error checks come before the
        // status, which does not know of failed writes.
        if (unpack_output.error == EFAULT)
            return report_cut_short(settings, err);
        if (unpack_output.error != 0)
            return report_write_error(unpack_output.error, err);
        return status;
    }
    }
    // The earlier prints are not checked one by one; the stream remembers a failure, and ferror
    // finds it here. errno may hold nothing by then, hence EIO in its place.
    if (std::fflush(out) != 0 || std::ferror(out))
        return report_write_error(errno != 0 ? errno : EIO, err);
    return dump_status_ok;
}

/// One command's read of its mapped input, and what it came to.
struct DumpRead {
    const DumpSettings* settings;
    std::FILE* out;
    std::FILE* err;
    int status;
};

// Runs inside read_mapping, which passes context through untouched. Control may leave it in the
// middle, so the result goes into the DumpRead that run_dump holds, and nothing here owns a
// resource.
void read_database(void* context)
{
    auto* read = static_cast<DumpRead*>(context);
    read->status = map_input(*read->settings, read->err);
    if (read->status == dump_status_ok)
        read->status = run_mode(*read->settings, read->out, read->err);
}

}  // namespace

void write_show(const DatabaseImage& db, std::FILE* out)
{
    const DatabaseHeader& h = db.header;
    std::fprintf(out, "%-20s%zu bytes\n", "size", db.size);
    std::fprintf(out, "%-20s", "name");
    put_quoted(h.name, name_length(h), out);
    std::fputc('\n', out);
    std::fprintf(out, "%-20s0x%04x", "attributes", h.attributes);
    if (h.attributes != 0)
        std::fputc(' ', out);
    put_attribute_names(h.attributes, " ", false, out);
    std::fputc('\n', out);
    std::fprintf(out, "%-20s%u\n", "version", h.version);
    show_date("creation date", h.creation_date, false, out);
    show_date("modification date", h.modification_date, false, out);
    show_date("backup date", h.backup_date, true, out);
    std::fprintf(out, "%-20s%u\n", "modification number", h.modification_number);
    show_block("app info", h.app_info_offset, app_info_span(db), out);
    show_block("sort info", h.sort_info_offset, sort_info_span(db), out);
    std::fprintf(out, "%-20s", "type");
    put_quoted(h.type, sizeof h.type, out);
    std::fprintf(out, "\n%-20s", "creator");
    put_quoted(h.creator, sizeof h.creator, out);
    std::fputc('\n', out);
    std::fprintf(out, "%-20s%u\n", "unique ID seed", h.unique_id_seed);
    std::fprintf(out, "%-20s%u\n", "next record list", h.next_record_list);
    std::fprintf(out, "%-20s%u%s\n", "records", h.record_count, db.resource ? " resources" : "");
    // Without records there is no table, not even its heading.
    if (db.entries_present == 0 && h.record_count == 0)
        return;
    std::fputc('\n', out);
    if (db.resource)
        std::fprintf(out, "%5s %10s %10s %-6s %5s %s\n", "index", "offset", "length", "type", "id", "data");
    else
        std::fprintf(out, "%5s %10s %10s %4s %8s %s\n", "index", "offset", "length", "attr", "uid", "data");
    // Stops at the entries the file really holds, which can be fewer than the header counts.
    for (std::size_t index = 0; index < db.entries_present; ++index)
        show_record(db, index, out);
    // With 5 records counted and 3 entries present this names records 3 to 4. The count is above 0
    // whenever this is reached, so taking 1 off cannot wrap.
    if (db.entries_present < h.record_count)
        std::fprintf(out, "(the entries of records %zu to %u lie past the end of the file)\n",
                     db.entries_present, h.record_count - 1u);
}

// Writes the members in a fixed order. The json_date and json_block calls bring their own trailing
// commas, while the pieces around them carry the comma in the text that follows, so moving a
// member means moving its comma too.
void write_json(const DatabaseImage& db, std::FILE* out)
{
    const DatabaseHeader& h = db.header;
    std::fprintf(out, "{\n  \"size\": %zu,\n  \"name\": ", db.size);
    put_json_string(h.name, name_length(h), out);
    std::fprintf(out, ",\n  \"name_terminated\": %s,\n", name_terminated(h) ? "true" : "false");
    std::fprintf(out, "  \"attributes\": %u,\n  \"attribute_names\": [", h.attributes);
    put_attribute_names(h.attributes, ", ", true, out);
    std::fprintf(out, "],\n  \"version\": %u,\n", h.version);
    json_date("creation_date", h.creation_date, false, out);
    json_date("modification_date", h.modification_date, false, out);
    json_date("backup_date", h.backup_date, true, out);
    std::fprintf(out, "  \"modification_number\": %u,\n", h.modification_number);
    json_block("app_info", h.app_info_offset, app_info_span(db), out);
    json_block("sort_info", h.sort_info_offset, sort_info_span(db), out);
    std::fputs("  \"type\": ", out);
    put_json_string(h.type, sizeof h.type, out);
    std::fputs(",\n  \"creator\": ", out);
    put_json_string(h.creator, sizeof h.creator, out);
    std::fprintf(out, ",\n  \"unique_id_seed\": %u,\n  \"next_record_list\": %u,\n", h.unique_id_seed,
                 h.next_record_list);
    // record_count is what the header states and records_present what the file holds, so a reader
    // can see a list cut short by comparing them.
    std::fprintf(out, "  \"resource_database\": %s,\n  \"record_count\": %u,\n",
                 db.resource ? "true" : "false", h.record_count);
    std::fprintf(out, "  \"records_present\": %zu,\n  \"records\": [", db.entries_present);
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        std::fputs(index == 0 ? "\n" : ",\n", out);
        json_record(db, index, out);
    }
    // An empty list closes on the line it was opened on, giving [] with nothing between.
    std::fputs(db.entries_present == 0 ? "]\n}\n" : "\n  ]\n}\n", out);
}

// The list is kept in dump_run and not in a local vector, whose destructor would be skipped if
// reading a vanished page jumped out of check_database. release_input empties it after the run.
std::size_t write_check(const DatabaseImage& db, const char* path, std::FILE* out)
{
    check_database(db, dump_run.problems);
    for (const Problem& problem : dump_run.problems)
        put_problem(problem, path, db.size, out);
    return dump_run.problems.size();
}

int write_unpacked(const DatabaseImage& db, const DumpSettings& settings, int fd, std::FILE* err)
{
    // Saved first, since the reset on the next line would wipe it. The reset also drops the error
    // and gathered count of an earlier call.
    const int input_fd = unpack_output.input_fd;
    unpack_output = UnpackOutput{};
    unpack_output.fd = fd;
    // Only the mapping of the run has a file behind it.
    if (input_fd >= 0 && db.bytes == dump_run.mapping) {
        unpack_output.input_fd = input_fd;
        unpack_output.mapping = db.bytes;
    }
    switch (settings.mode) {
    case mode_extract:
        return unpack_record(db, settings.record, err);
    case mode_binary:
        return unpack_binary(db, false, err);
    case mode_raw:
        return unpack_binary(db, true, err);
    case mode_text:
        return unpack_text(db, err);
    // The modes that show or check write no record bytes and are not meant to come here.
    default:
        return dump_status_failed;
    }
}

int run_dump(int argc, char* argv[], std::FILE* out, std::FILE* err)
{
    DumpSettings settings;
    int status = dump_status_failed;
    if (!parse_dump_command_line(argc, argv, settings, status, out, err))
        return status;

    // Another process may cut the file short while it is mapped.
    DumpRead read{&settings, out, err, dump_status_failed};
    // A false result means a page of the mapping vanished under the reader; read.status is then
    // stale and is not used.
    status = read_mapping(read_database, &read) ? read.status : report_cut_short(settings, err);
    // Called on both outcomes, as a run that was broken off has not unmapped or closed anything
    // itself.
    release_input();
    return status;
}
