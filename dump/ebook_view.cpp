/*
 * Presents a database as a Doc eBook: its header figures for show and JSON, its faults as
 * sentences, and its text. The entry points test for a book themselves, so a caller may pass any
 * database. The figures and the faults both come from check_doc_book, while doc_text_misfit and
 * write_doc_text share first_misfit, so that a check and a real unpacking agree on which record
 * stops the text. Nothing is kept between calls.
 */
#include "dump/ebook_view.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ebook/doc_book.h"

namespace kestrel {

namespace {

// Every value but doc_compressed reads as "none", so the header should have passed is_doc_book
// first, as it has in write_doc_show.
const char* compression_name(std::uint16_t compression)
{
    return compression == doc_compressed ? "Doc compression" : "none";
}

// The phrases are set into the middle of longer sentences by report_problem and say_misfit, hence
// no capital and no full stop.
const char* damage_words(DocDamage damage)
{
    switch (damage) {
    case doc_record_sound:
        return "";
    case doc_copy_before_start:
        return "a copy reaches back before the start of the record's text";
    case doc_copy_distance_zero:
        return "a copy from 0 bytes back";
    case doc_copy_cut:
        return "a copy code is the record's last byte";
    case doc_literals_cut:
        return "a run of literal bytes passes the record's end";
    case doc_output_too_long:
        return "its text runs past 4096 bytes";
    case doc_record_unreadable:
        return "the record cannot be read";
    }
    // Reached only by a value outside the enumeration. With no default label, a compiler can warn
    // when a new DocDamage lacks its words.
    return "";
}

struct Checked {
    DocFacts facts;
    std::vector<DocProblem> problems;
};

Checked checked(const DatabaseImage& db)
{
    Checked book;
    check_doc_book(db, book.facts, book.problems);
    return book;
}

// Declared apart from its definition because GCC does not accept the attribute on a definition. It
// has the compiler check the arguments from the fourth on against the format, which is the third.
void report(void (*found)(const char*, void*), void* context, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

void report(void (*found)(const char*, void*), void* context, const char* format, ...)
{
    // Longer words are cut to 511 characters. The buffer ends with this call, so found must copy
    // whatever it wants to keep.
    char words[512];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(words, sizeof words, format, arguments);
    va_end(arguments);
    found(words, context);
}

// What low and value mean depends on the kind: for missing records they are the count in the
// header and the count present, for a long record the record size and the bytes held, and for a
// damaged one low is the byte offset.
void report_problem(const DocProblem& p, void (*found)(const char*, void*), void* context)
{
    const std::uint64_t which = p.which;
    switch (p.kind) {
    case doc_header_not_16_bytes:
        report(found, context,
               "record 0, the Doc header, is %" PRIu64 " bytes, not 16: a Doc reader may refuse the book",
               p.value);
        break;
    // Silent here; find_doc_problems has its own sentence for a compression field that makes the
    // header unusable.
    case doc_compression_unknown:
        break;
    case doc_records_missing:
        report(found, context,
               "the Doc header counts %" PRIu64 " text records, but %" PRIu64
               " follow it: a Doc reader shows the book cut short or refuses it",
               p.low, p.value);
        break;
    case doc_record_too_long:
        report(found, context,
               "record %" PRIu64 " holds %" PRIu64 " bytes of text, more than the record size of %" PRIu64
               ": a Doc reader may refuse the book or show it cut",
               which, p.value, p.low);
        break;
    case doc_record_damaged:
        report(found, context,
               "record %" PRIu64 " does not decode: %s (at byte %" PRIu64 " of it): the book is damaged",
               which, damage_words(p.damage), p.low);
        break;
    }
}

}  // namespace

bool shows_as_doc_book(const DatabaseImage& db)
{
    DocHeader header;
    return is_doc_book(db, header);
}

bool doc_text_cut_short(const DatabaseImage& db)
{
    DocHeader header;
    // One entry is the header, so a count of 10 with 8 entries present gives 7 < 10, cut short.
    // The subtraction relies on is_doc_book having found a record 0, as it would wrap with no
    // entries.
    return is_doc_book(db, header) && db.entries_present - 1 < header.record_count;
}

void write_doc_show(const DatabaseImage& db, const DumpOutput& out)
{
    DocHeader header;
    if (!is_doc_book(db, header))
        return;
    const DocFacts facts = checked(db).facts;
    put_text(out, "\nDoc eBook, record 0 its header:\n");
    put_format(out, "  %-18s%u (%s)\n", "compression", header.compression,
               compression_name(header.compression));
    put_format(out, "  %-18s%u bytes\n", "text length", header.text_length);
    put_format(out, "  %-18s%u\n", "text records", header.record_count);
    put_format(out, "  %-18s%u\n", "record size", header.record_size);
    put_format(out, "  %-18s%u\n", "reading position", header.reading_position);
    put_format(out, "  %-18s%" PRIu64 " bytes in %" PRIu64 " record%s", "text held", facts.text_held,
               static_cast<std::uint64_t>(facts.text_records), facts.text_records == 1 ? "" : "s");
    // Continues the line begun above, which the newline after it ends in either case.
    if (facts.short_records > 0)
        put_format(out, ", %" PRIu64 " in the middle shorter than 4096 bytes",
                   static_cast<std::uint64_t>(facts.short_records));
    put_char(out, '\n');
    if (facts.extra_records > 0)
        put_format(out, "  %-18s%" PRIu64 " record%s (bookmarks or the like)\n", "after the text",
                   static_cast<std::uint64_t>(facts.extra_records), facts.extra_records == 1 ? "" : "s");
}

// Writes one member of an object the caller has opened, with a comma after it, so another member
// must follow. For a database that is no book it writes nothing.
void write_doc_json(const DatabaseImage& db, const DumpOutput& out)
{
    DocHeader header;
    if (!is_doc_book(db, header))
        return;
    const DocFacts facts = checked(db).facts;
    put_format(out,
               "  \"doc\": {\"compression\": %u, \"text_length\": %u, \"record_count\": %u, "
               "\"record_size\": %u, \"reading_position\": %u, ",
               header.compression, header.text_length, header.record_count, header.record_size,
               header.reading_position);
    put_format(out,
               "\"text_held\": %" PRIu64 ", \"text_records_present\": %" PRIu64
               ", \"short_records\": %" PRIu64 ", \"records_after_text\": %" PRIu64 "},\n",
               facts.text_held, static_cast<std::uint64_t>(facts.text_records),
               static_cast<std::uint64_t>(facts.short_records),
               static_cast<std::uint64_t>(facts.extra_records));
}

void find_doc_problems(const DatabaseImage& db, void (*found)(const char* words, void* context),
                       void* context)
{
    // Compares a fixed width, since the type field is four characters with no terminator to rely
    // on. Databases of other types are not judged as books at all.
    if (db.resource || std::memcmp(db.header.type, doc_type, id_field_width) != 0)
        return;
    DocHeader header;
    if (is_doc_book(db, header)) {
        const Checked book = checked(db);
        for (const DocProblem& problem : book.problems)
            report_problem(problem, found, context);
        return;
    }
    if (db.entries_present == 0) {
        report(found, context,
               "type TEXt is what Doc readers open, but there is no record 0 for a Doc header: "
               "a Doc reader will refuse it");
        return;
    }
    // With a faulty span there are no bytes to read a header from, so nothing is said about the
    // header.
    const BlockSpan span = record_span(db, 0);
    if (span.fault != span_ok)
        return;
    // Must come before read_doc_header below, which needs the full 16 bytes: a record of 12 is
    // reported here by its length.
    if (span.length < doc_header_size) {
        report(found, context,
               "type TEXt is what Doc readers open, but record 0 is %" PRIu64
               " bytes, too short for a Doc header of 16: a Doc reader will refuse it",
               static_cast<std::uint64_t>(span.length));
        return;
    }
    // Read again because is_doc_book refused the database, and the message quotes the compression
    // field it found.
    read_doc_header(db.bytes + span.start, span.length, header);
    report(
        found, context,
        "type TEXt is what Doc readers open, but record 0 is no Doc header: its compression field reads %u, "
        "not 1 or 2, and a Doc reader will refuse it; kestrel.html makes an eBook of a text",
        header.compression);
}

namespace {

/// The first text record, 1 to last, that --text cannot write, and its damage; 0 when every one can.
std::size_t first_misfit(const DatabaseImage& db, const DocHeader& header, std::size_t last,
                         DocDecoded& decoded, std::vector<unsigned char>* kept)
{
    unsigned char text[doc_record_text];
    for (std::size_t record = 1; record <= last; ++record) {
        decoded = read_doc_record(db, header, record, text);
        // An uncompressed record of more than 4096 bytes is written whole, as it is stored.
        if (decoded.damage == doc_record_sound ||
            (header.compression == doc_uncompressed && decoded.damage == doc_output_too_long)) {
            // kept must be null for an uncompressed book: a record let through above as too long
            // is larger than text, so its bytes could not be copied from there.
            if (kept != nullptr)
                kept->insert(kept->end(), text, text + decoded.length);
            continue;
        }
        // decoded still describes this record, which is what say_misfit needs for its reason.
        return record;
    }
    // Free to mean none, because record 0 is the header and never a text record.
    return 0;
}

void say_misfit(std::size_t record, const DocDecoded& decoded, char (&why)[misfit_size])
{
    std::snprintf(why, misfit_size, "record %" PRIu64 " of the Doc eBook does not decode: %s.",
                  static_cast<std::uint64_t>(record), damage_words(decoded.damage));
}

// With 8 entries present, a header count of 10 gives 7, the last one there; a count of 5 gives 5,
// leaving records 6 and 7 out as not being text.
std::size_t last_text_record(const DatabaseImage& db, const DocHeader& header)
{
    return std::min<std::size_t>(header.record_count, db.entries_present - 1);
}

}  // namespace

// A trial run of write_doc_text that keeps no text. False also covers a database that is no Doc
// book, and why is written only on true.
bool doc_text_misfit(const DatabaseImage& db, char (&why)[misfit_size])
{
    DocHeader header;
    if (!is_doc_book(db, header))
        return false;
    DocDecoded decoded;
    const std::size_t record = first_misfit(db, header, last_text_record(db, header), decoded, nullptr);
    if (record != 0)
        say_misfit(record, decoded, why);
    return record != 0;
}

// True means only that a record does not decode, with the reason in why and nothing written. A
// failed write returns false just as success does, so the caller has to learn of it from out.
bool write_doc_text(const DatabaseImage& db, const DumpOutput& out, const DumpOutput& messages,
                    char (&why)[misfit_size])
{
    DocHeader header;
    if (!is_doc_book(db, header))
        return false;
    const std::size_t last = last_text_record(db, header);
    // Nothing goes out unless every record decodes, so a compressed book's
    // text is held as it is decoded, and each record is decoded once.
    std::vector<unsigned char> held;
    // An uncompressed book needs no copy, as its stored bytes are the text already. A null pointer
    // therefore also selects the direct way out below.
    std::vector<unsigned char>* kept = header.compression == doc_compressed ? &held : nullptr;
    DocDecoded decoded;
    const std::size_t misfit = first_misfit(db, header, last, decoded, kept);
    if (misfit != 0) {
        say_misfit(misfit, decoded, why);
        return true;
    }
    if (kept != nullptr) {
        if (!put_data(out, kept->data(), kept->size()))
            return false;
    } else {
        // The spans are used without a fault test because first_misfit has just read these same
        // records and found none unreadable. The length is the stored one, so a record over 4096
        // bytes goes out whole.
        for (std::size_t record = 1; record <= last; ++record) {
            const BlockSpan span = record_span(db, record);
            if (!put_data(out, db.bytes + span.start, span.length))
                return false;
        }
    }
    // Comes after the text and goes to messages, so the output holds nothing but the book.
    if (last < header.record_count)
        put_format(messages,
                   "kestrel-dump: warning: the Doc header counts %u text records, but %" PRIu64
                   " follow it: the text is cut short.\n",
                   header.record_count, static_cast<std::uint64_t>(last));
    return false;
}

}  // namespace kestrel
