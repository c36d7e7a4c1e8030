#include "dump/check.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dump/ebook_view.h"
#include "dump/output.h"
#include "dump/unpack.h"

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
        char text[80];
        format_utc(unix_time_of(value), text);
        put_format(out,
                   "%s date 0x%08x (%s) lies before 1972-01-19: past 2040-02-06 the field "
                   "wraps round to such dates, and some readers count them from 1970",
                   date_label(p.which), value, text);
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
    }
}

/// The problem that makes the bytes no database at all, or nullptr: after it
/// nothing else in them can be trusted.
const Problem* fatal_problem(const std::vector<Problem>& problems)
{
    const ProblemKind fatal[] = {problem_list_cut_short, problem_record_out_of_order,
                                 problem_name_unterminated};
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

/// The bytes of a record up to its first zero: the line kestrel -a took it from.
std::size_t line_length(const DatabaseImage& db, const BlockSpan& span)
{
    const void* zero = std::memchr(db.bytes + span.start, 0, span.length);
    return zero == nullptr ? span.length
                           : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) -
                                                      (db.bytes + span.start));
}

/// kestrel -a cuts UTF-16 text at the zero byte of its first character: the
/// first record keeps a byte-order mark, or a character or none, and every
/// later one an empty line or a single byte.
bool looks_utf16(const DatabaseImage& db)
{
    const BlockSpan first = record_span(db, 0);
    if (first.fault == span_ok && first.length >= 2) {
        const unsigned char a = db.bytes[first.start];
        const unsigned char b = db.bytes[first.start + 1];
        if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF))
            return true;
    }
    if (db.entries_present < 3)
        return false;
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        if (span.fault != span_ok || line_length(db, span) > 1)
            return false;
    }
    return true;
}

/// The length of the UTF-8 sequence beyond ASCII that starts at, or 0.
std::size_t utf8_sequence(const unsigned char* at, std::size_t left)
{
    const unsigned char lead = at[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0 || left < length || at[1] < low || at[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (at[i] < 0x80 || at[i] > 0xBF)
            return 0;
    }
    return length;
}

/// The first record whose line holds UTF-8 beyond ASCII; entries_present for none.
std::size_t first_utf8_record(const DatabaseImage& db)
{
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        if (span.fault != span_ok)
            continue;
        const unsigned char* line = db.bytes + span.start;
        const std::size_t length = line_length(db, span);
        for (std::size_t at = 0; at < length; ++at) {
            if (line[at] >= 0x80 && utf8_sequence(line + at, length - at) > 0)
                return index;
        }
    }
    return db.entries_present;
}

void check_text(const DatabaseImage& db, CheckLines& lines)
{
    if (looks_utf16(db)) {
        if (begin_line(lines))
            put_text(lines.out,
                     "the text is UTF-16, which kestrel -a cuts at the first zero byte of a line and a "
                     "device cannot show; convert it first: iconv -f UTF-16 -t CP1252//TRANSLIT "
                     "notes.txt | kestrel -a /dev/stdin notes.pdb.\n");
        return;
    }
    const std::size_t utf8 = first_utf8_record(db);
    if (utf8 < db.entries_present && begin_line(lines))
        put_format(lines.out,
                   "record %" PRIu64 " is UTF-8, which a device shows as CP1252; convert the text first: "
                   "iconv -f UTF-8 -t CP1252//TRANSLIT notes.txt | kestrel -a /dev/stdin notes.pdb.\n",
                   static_cast<std::uint64_t>(utf8));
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

std::size_t write_check(const DatabaseImage& db, DumpMode check_as, const char* shown,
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
    if (check_as != mode_check && mode_misfit(db, check_as, 0, why) && begin_line(lines))
        put_format(out, "not what %s unpacks: %s\n", mode_option(check_as), why);
    // A Doc eBook's compressed records hold zeros and bytes of every value: no rule of lines applies.
    else if (check_as == mode_text && !shows_as_doc_book(db))
        check_text(db, lines);
    if (lines.problems > max_problem_lines) {
        const std::uint64_t more = lines.problems - max_problem_lines;
        put_format(out, "%s: %" PRIu64 " more problem%s.\n", shown, more, more == 1 ? "" : "s");
    }
    return lines.problems;
}
