#include "dump/check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/shown_name.h"
#include "dump/ebook_view.h"
#include "dump/pim_view.h"
#include "dump/output.h"
#include "dump/unpack.h"
#include "text/device_charset.h"

namespace kestrel {

namespace {

const char* date_label(std::size_t which)
{
    static const char* const labels[] = {"creation", "modification", "backup"};
    return which < 3 ? labels[which] : "";
}

/// The lines a file gets: at most max_lines problems, then one line of how many more.
struct CheckLines {
    const DumpOutput& out;
    const char* shown;
    std::size_t problems = 0;
};

/// Counts a problem; true when its line is to be written, after the name that begins it.
bool begin_line(CheckLines& lines)
{
    if (++lines.problems > max_problem_lines)
        return false;
    put_format(lines.out, "%s: ", lines.shown);
    return true;
}

/// The words of a block offset that lies outside where that block may lie.
void put_block_out_of_range(const char* block, const char* after, const Problem& p, const DumpOutput& out)
{
    put_format(out, "%s offset %u lies outside %" PRIu64 " to %" PRIu64 ", from %s to the first record",
               block, static_cast<unsigned>(p.value), p.low, p.high, after);
}

/// The words of a problem, without the name in front or the line's end.
void put_problem(const Problem& p, std::uint64_t size, const DumpOutput& out)
{
    const unsigned value = static_cast<unsigned>(p.value);
    const std::uint64_t which = p.which;
    switch (p.kind) {
    case problem_name_unterminated:
        put_text(out, "name has no zero byte in its 32 bytes");
        break;
    case problem_date_top_bit_clear: {
        char from_1904[80];
        char from_1970[80];
        format_utc(unix_time_of(value), from_1904);
        format_utc(static_cast<std::int32_t>(value), from_1970);
        put_format(out,
                   "%s date 0x%08x has its top bit clear: a device shows it as %s, counted from 1904, "
                   "and desktop readers as %s, counted from 1970",
                   date_label(p.which), value, from_1904, from_1970);
        break;
    }
    case problem_next_record_list:
        put_format(out, "next record list is %u, not 0: readers ignore a list continued elsewhere",
                   value);
        break;
    case problem_list_cut_short:
        put_format(out,
                   "file of %" PRIu64 " bytes is shorter than its record list of %u entries, "
                   "which ends at %" PRIu64,
                   size, value, p.low);
        break;
    case problem_app_info_out_of_range:
        put_block_out_of_range("application info", "the end of the record list", p, out);
        break;
    case problem_sort_info_out_of_range:
        put_block_out_of_range("sort info", "the application info or the end of the record list", p, out);
        break;
    case problem_record_past_end:
        put_format(out, "record %" PRIu64 " offset %u is past the end of the file (%" PRIu64 " bytes)", which,
                   value, size);
        break;
    case problem_record_inside_list:
        put_format(out,
                   "record %" PRIu64 " offset %u lies inside the header and record list, "
                   "which end at %" PRIu64,
                   which, value, p.low);
        break;
    case problem_record_out_of_order:
        put_format(out,
                   "record %" PRIu64 " offset %u is before the offset of record %" PRIu64 " (%" PRIu64 ")",
                   which, value, which - 1, p.low);
        break;
    case problem_record_too_large:
        put_format(out, "record %" PRIu64 " is %" PRIu64 " bytes, more than the 65536 that HotSync installs",
                   which, p.value);
        break;
    case problem_unique_id_shared:
        put_format(out,
                   "%" PRIu64 " records share a unique ID with another record, the first record %" PRIu64
                   " with record %" PRIu64 " (0x%06x): HotSync matches records by their unique ID",
                   p.high, which, p.low, value);
        break;
    }
}

/// The problem that makes the bytes no database at all, or nullptr: after it
/// nothing else in them can be trusted.
const Problem* fatal_problem(const std::vector<Problem>& problems)
{
    const ProblemKind fatal[] = {problem_list_cut_short, problem_record_out_of_order};
    for (ProblemKind kind : fatal) {
        for (const Problem& problem : problems) {
            if (problem.kind == kind)
                return &problem;
        }
    }
    return nullptr;
}

/// A sentence in a buffer of the caller's, cut short where the buffer ends.
struct Sentence {
    char* text;
    std::size_t room;
    std::size_t used = 0;
};

bool put_sentence(const unsigned char* bytes, std::size_t count, void* context)
{
    Sentence& sentence = *static_cast<Sentence*>(context);
    const std::size_t left = sentence.room - 1 - sentence.used;
    const std::size_t kept = count < left ? count : left;
    std::memcpy(sentence.text + sentence.used, bytes, kept);
    sentence.used += kept;
    sentence.text[sentence.used] = '\0';
    return true;
}

/// kestrel -a cuts UTF-16 text at the zero byte of its first character: the
/// first text record keeps a byte-order mark, or a character or none, and
/// every later one an empty line or a single byte.
bool looks_utf16(const DatabaseImage& db)
{
    std::size_t lines = 0;
    bool short_lines = true;
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        const std::size_t kept = text_kept(db, span);
        if (!record_is_text(span, kept))
            continue;
        if (lines++ == 0 && span.length >= 3) {
            const unsigned char* first = image_bytes(db, span.start, 2);
            const unsigned char a = first[0];
            const unsigned char b = first[1];
            if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF))
                return true;
        }
        if (kept > 1)
            short_lines = false;
    }
    return lines >= 3 && short_lines;
}

/// The most bytes a UTF-8 sequence takes.
constexpr std::size_t utf8_longest = 4;

/// The first text record whose line holds UTF-8 beyond ASCII; entries_present for none.
std::size_t first_utf8_record(const DatabaseImage& db)
{
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        const std::size_t length = text_kept(db, span);
        if (!record_is_text(span, length))
            continue;
        // Read a window at a time; a sequence starting near a window's end is
        // looked at again from the start of the next, which holds it whole.
        const std::size_t window = image_window(db);
        for (std::size_t done = 0; done < length;) {
            const std::size_t piece = std::min(window, length - done);
            const unsigned char* line = image_bytes(db, span.start + done, piece);
            const std::size_t looked = done + piece == length ? piece : piece - (utf8_longest - 1);
            for (std::size_t at = 0; at < looked; ++at) {
                if (line[at] >= 0x80 && utf8_sequence_length(line + at, piece - at) > 0)
                    return index;
            }
            done += looked;
        }
    }
    return db.entries_present;
}

bool shell_safe(unsigned char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           std::strchr("_./,:=@%+-", byte) != nullptr;
}

/// One word for a POSIX shell that gives back exactly bytes: bare where every
/// byte is safe, in '...' otherwise, and in $'...' where a byte is a control
/// (control_at), or with all_octal any byte beyond ASCII, each such written as
/// \ooo, so that the line stays one line a terminal shows and the word is the
/// bytes themselves.
void put_shell_word(const unsigned char* bytes, std::size_t count, bool all_octal, const DumpOutput& out)
{
    bool bare = count > 0;
    bool dollar = false;
    for (std::size_t at = 0; at < count;) {
        std::size_t length = 1;
        if (control_at(bytes + at, count - at, length) || (all_octal && bytes[at] >= 0x80))
            dollar = true;
        for (std::size_t i = 0; i < length; ++i)
            bare = bare && shell_safe(bytes[at + i]);
        at += length;
    }
    if (bare) {
        put_data(out, bytes, count);
        return;
    }
    if (!dollar) {
        put_char(out, '\'');
        for (std::size_t at = 0; at < count; ++at) {
            if (bytes[at] == '\'')
                put_text(out, "'\\''");
            else
                put_char(out, static_cast<char>(bytes[at]));
        }
        put_char(out, '\'');
        return;
    }
    put_text(out, "$'");
    for (std::size_t at = 0; at < count;) {
        std::size_t length = 1;
        const bool control = control_at(bytes + at, count - at, length);
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned char byte = bytes[at + i];
            if (control || (all_octal && byte >= 0x80))
                put_format(out, "\\%03o", byte);
            else if (byte == '\'' || byte == '\\')
                put_format(out, "\\%c", byte);
            else
                put_char(out, static_cast<char>(byte));
        }
        at += length;
    }
    put_char(out, '\'');
}

void put_shell_path(const char* path, std::size_t count, const DumpOutput& out)
{
    // A name that begins with a dash would be taken for an option.
    if (count > 1 && path[0] == '-')
        put_text(out, "./");
    put_shell_word(reinterpret_cast<const unsigned char*>(path), count, false, out);
}

/// The database's name as kestrel -n takes it back, in CP1252: a UTF-8 name
/// beyond ASCII is converted along with the text, any other kept byte for
/// byte, at most the 31 bytes a name holds before its zero.
std::size_t recipe_name(const DatabaseHeader& header, unsigned char (&name)[name_field_width])
{
    const void* zero = std::memchr(header.name, 0, sizeof header.name);
    std::size_t count = zero == nullptr ? sizeof header.name - 1
                                        : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) -
                                                                   header.name);
    bool utf8 = false;
    bool valid = true;
    for (std::size_t at = 0; at < count && valid;) {
        const std::size_t length =
            header.name[at] < 0x80 ? 1 : utf8_sequence_length(header.name + at, count - at);
        valid = length > 0;
        utf8 = utf8 || length > 1;
        at += length > 0 ? length : 1;
    }
    if (!valid || !utf8) {
        std::memcpy(name, header.name, count);
        return count;
    }
    std::size_t used = 0;
    for (std::size_t at = 0; at < count;) {
        const std::size_t length = header.name[at] < 0x80 ? 1 : utf8_sequence_length(header.name + at, count - at);
        std::uint32_t code_point = length == 1 ? header.name[at] : header.name[at] & (0x7Fu >> length);
        for (std::size_t i = 1; i < length; ++i)
            code_point = code_point << 6 | (header.name[at + i] & 0x3Fu);
        const int byte = kestrel::cp1252_byte(code_point);
        name[used++] = byte < 0 ? '?' : static_cast<unsigned char>(byte);
        at += length;
    }
    return used;
}

/// The bytes of a type or creator up to its first zero, as kestrel -t and -c take them.
std::size_t id_length(const unsigned char (&id)[id_field_width])
{
    const void* zero = std::memchr(id, 0, id_field_width);
    return zero == nullptr ? id_field_width
                           : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - id);
}

/// kestrel's part of a recipe: the database packed again as text, with its
/// name, type, creator and -b and -r bits, under its own file name.
void put_kestrel_part(const DatabaseImage& db, const char* file, const DumpOutput& out)
{
    const DatabaseHeader& h = db.header;
    put_text(out, "kestrel -a");
    if ((h.attributes & 0x0008) != 0)
        put_text(out, " -b");
    if ((h.attributes & 0x0002) != 0)
        put_text(out, " -r");
    unsigned char name[name_field_width];
    const std::size_t name_count = recipe_name(h, name);
    put_text(out, " -n ");
    put_shell_word(name, name_count, true, out);
    put_text(out, " -t ");
    put_shell_word(h.type, id_length(h.type), true, out);
    put_text(out, " -c ");
    put_shell_word(h.creator, id_length(h.creator), true, out);
    put_text(out, " /dev/stdin ");
    put_shell_path(file, std::strlen(file), out);
}

/// The file kestrel -a most likely read: the database's path, .txt for
/// .pdb; the shell joins the quoted stem and the suffix into one word.
void put_text_file_of(const char* file, const DumpOutput& out)
{
    const std::size_t length = std::strlen(file);
    const bool pdb = length > 4 && (std::strcmp(file + length - 4, ".pdb") == 0 ||
                                    std::strcmp(file + length - 4, ".PDB") == 0);
    put_shell_path(file, pdb ? length - 4 : length, out);
    put_text(out, ".txt");
}

/// The records that are not text: --text would cut them, and a guess at the
/// characters of what is no text would be a guess at binary fields.
bool check_not_text(const DatabaseImage& db, CheckLines& lines)
{
    std::size_t first = db.entries_present;
    std::size_t count = 0;
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        if (record_is_text(db, record_span(db, index)))
            continue;
        if (count++ == 0)
            first = index;
    }
    if (count == 0)
        return false;
    if (!begin_line(lines))
        return true;
    const BlockSpan span = record_span(db, first);
    put_format(lines.out, "record %" PRIu64 " is not text: --text keeps %" PRIu64 " of its %" PRIu64 " bytes",
               static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(text_kept(db, span)),
               static_cast<std::uint64_t>(span.length));
    if (count > 1)
        put_format(lines.out, ", and %" PRIu64 " more record%s not text", static_cast<std::uint64_t>(count - 1),
                   count == 2 ? " is" : "s are");
    put_format(lines.out, "; %s\n", modes_keeping_every_byte(db, first));
    return true;
}

void check_text(const DatabaseImage& db, const char* file, CheckLines& lines)
{
    // A kind of database with rules of its own is judged by them here, before the text rules.
    switch (database_kind(db)) {
    case database_plain:
        break;
    case database_doc_book: {
        // Compressed records hold zeros and bytes of every value: no rule of lines applies.
        char why[misfit_size];
        if (doc_text_misfit(db, why) && begin_line(lines))
            put_format(lines.out, "not what --text unpacks: %s\n", why);
        return;
    }
    }
    if (check_not_text(db, lines))
        return;
    if (looks_utf16(db)) {
        if (begin_line(lines)) {
            put_text(lines.out,
                     "the text is UTF-16, which kestrel -a cuts at the first zero byte of a line and a "
                     "device cannot show; make it again from the text, converted: "
                     "LC_ALL=C.UTF-8 iconv -f UTF-16 -t CP1252//TRANSLIT ");
            put_text_file_of(file, lines.out);
            put_text(lines.out, " | ");
            put_kestrel_part(db, file, lines.out);
            put_char(lines.out, '\n');
        }
        return;
    }
    const std::size_t utf8 = first_utf8_record(db);
    if (utf8 < db.entries_present && begin_line(lines)) {
        put_format(lines.out,
                   "record %" PRIu64 " is UTF-8, which a device shows as CP1252; convert the database: "
                   "kestrel-dump --text ",
                   static_cast<std::uint64_t>(utf8));
        put_shell_path(file, std::strlen(file), lines.out);
        put_text(lines.out, " | LC_ALL=C.UTF-8 iconv -f UTF-8 -t CP1252//TRANSLIT | ");
        put_kestrel_part(db, file, lines.out);
        put_char(lines.out, '\n');
    }
}

void put_doc_problem(const char* words, void* context)
{
    CheckLines& lines = *static_cast<CheckLines*>(context);
    if (begin_line(lines))
        put_format(lines.out, "%s\n", words);
}

}  // namespace

bool not_a_database(const DatabaseImage& db, std::size_t size, std::vector<Problem>& problems,
                    char (&why)[misfit_size])
{
    Sentence sentence{why, misfit_size};
    const DumpOutput out{put_sentence, &sentence};
    why[0] = '\0';
    if (db.bytes == nullptr) {
        put_format(out, "%" PRIu64 " bytes, fewer than the %" PRIu64 " of a header",
                   static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(header_size));
        return true;
    }
    check_database(db, problems);
    const Problem* fatal = fatal_problem(problems);
    if (fatal != nullptr)
        put_problem(*fatal, db.size, out);
    return fatal != nullptr;
}

void write_not_a_database(const char* shown, const char* why, const DumpOutput& out)
{
    put_format(out, "%s: not a database: %s\n", shown, why);
}

void write_not_a_database_refusal(const char* shown, const char* why, const DumpOutput& err)
{
    put_format(err, "kestrel-dump: %s: not a database: %s.\n", shown, why);
}

std::size_t write_check(const DatabaseImage& db, DumpMode check_as, const char* shown, const char* file,
                        std::vector<Problem>& problems, const DumpOutput& out)
{
    char why[misfit_size];
    if (not_a_database(db, db.size, problems, why)) {
        write_not_a_database(shown, why, out);
        return 1;
    }
    CheckLines lines{out, shown};
    for (const Problem& problem : problems) {
        if (begin_line(lines)) {
            put_problem(problem, db.size, out);
            put_char(out, '\n');
        }
    }
    find_doc_problems(db, put_doc_problem, &lines);
    kestrel::find_pim_problems(db, put_doc_problem, &lines);
    if (check_as == mode_text && db.entries_present == db.header.record_count && !record_unlocatable(db, why))
        check_text(db, file, lines);
    else if (check_as != mode_check && mode_misfit(db, check_as, 0, why) && begin_line(lines))
        put_format(out, "not what %s unpacks: %s\n", mode_option(check_as), why);
    const char* remark = kestrel::pim_check_remark(db);
    if (*remark != '\0')
        put_format(out, "%s: %s\n", shown, remark);
    if (lines.problems > max_problem_lines) {
        const std::uint64_t more = lines.problems - max_problem_lines;
        put_format(out, "%s: %" PRIu64 " more problem%s.\n", shown, more, more == 1 ? "" : "s");
    }
    return lines.problems;
}

}  // namespace kestrel
