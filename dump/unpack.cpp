/*
 * Judges whether a database fits the unpacking mode asked for and, when it does, writes the
 * record, the embedded file or the text lines. The misfit checks answer true for a refusal, with
 * the reason in the caller's why buffer, and those for a single record also hand back the span to
 * write. write_unpacked sends that span from db.bytes in one call, while text goes through
 * put_text_of and is read in pieces no longer than image_window. mode_misfit gives a verdict
 * without writing anything.
 */
#include "dump/unpack.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/big_endian.h"
#include "dump/device_text.h"
#include "dump/ebook_view.h"
#include "ebook/doc_book.h"
#include "pim/records.h"

namespace kestrel {

namespace {

/// Why is the start of a sentence in a buffer of the caller's.
using Why = char[misfit_size];

// Always returns true, so that a misfit check can fill why and refuse in one return statement;
// single_record, which answers the other way round, negates it.
bool unreadable(std::size_t index, const BlockSpan& span, Why& why)
{
    std::snprintf(why, misfit_size, "record %" PRIu64 " cannot be read: %s.",
                  static_cast<std::uint64_t>(index), fault_text(span.fault));
    return true;
}

/// The one record of a binary or raw database, or the reason there is none.
bool single_record(const DatabaseImage& db, bool raw, BlockSpan& span, Why& why)
{
    if (db.header.record_count != 1) {
        std::snprintf(why, misfit_size, "the database holds %u records, not the one record of a %s database.",
                      db.header.record_count, raw ? "raw" : "binary");
        return false;
    }
    span = record_span(db, 0);
    return span.fault == span_ok || !unreadable(0, span, why);
}

/// A binary database's one record starts with the length of what follows it.
bool starts_with_its_length(const DatabaseImage& db, const BlockSpan& span)
{
    // The length is tested first: a shorter record has no four bytes to load, and the subtraction
    // would wrap. A record of 1004 bytes passes when its first four, read big-endian, say 1000.
    return span.length >= binary_length_size &&
           kestrel::load_be32(image_bytes(db, span.start, binary_length_size)) == span.length - binary_length_size;
}

// False means that span is what to write: the whole record for raw, or the bytes behind the length
// for binary.
bool binary_misfit(const DatabaseImage& db, bool raw, BlockSpan& span, Why& why)
{
    if (!single_record(db, raw, span, why))
        return true;
    if (raw)
        return false;
    if (span.length < binary_length_size) {
        std::snprintf(why, misfit_size,
                      "the record is %" PRIu64 " bytes, too short for the length in front; "
                      "--raw writes it whole.",
                      static_cast<std::uint64_t>(span.length));
        return true;
    }
    if (!starts_with_its_length(db, span)) {
        std::snprintf(why, misfit_size,
                      "the length in front says %u bytes, but %" PRIu64 " follow it; "
                      "--raw writes the record whole.",
                      kestrel::load_be32(image_bytes(db, span.start, binary_length_size)),
                      static_cast<std::uint64_t>(span.length - binary_length_size));
        return true;
    }
    // Moving the span past the length here, after both checks, turns a start of 100 and a length
    // of 1004 into 104 and 1000, so write_unpacked can send a binary and a raw record the same
    // way.
    span.start += binary_length_size;
    span.length -= binary_length_size;
    return false;
}

/// Every record located, each ending in the zero byte that kestrel -a puts
/// after a line and holding no other: --text writes nothing rather than cut bytes.
bool text_misfit(const DatabaseImage& db, Why& why)
{
    // Records that cannot be located are ruled out first, because the loop reads bytes through
    // each span without testing its fault.
    if (record_unlocatable(db, why))
        return true;
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        if (record_is_text(db, span))
            continue;
        const std::uint64_t number = index;
        // An empty record has no last byte, so its length is tested before the read. A record abc
        // with no zero is refused here. One of ab, zero, cd, zero ends as it should, but its first
        // zero is at 2, so the other message counts 6 - 1 - 2 = 3 bytes after it.
        if (span.length == 0 || *image_bytes(db, span.start + span.length - 1, 1) != 0)
            std::snprintf(why, misfit_size,
                          "record %" PRIu64 " does not end in a zero byte, as the lines of a text "
                          "database do; %s.",
                          number, modes_keeping_every_byte(db, index));
        else
            std::snprintf(why, misfit_size,
                          "record %" PRIu64 " is not text: it holds %" PRIu64 " bytes after its first "
                          "zero byte, which --text would cut; %s.",
                          number, static_cast<std::uint64_t>(span.length - 1 - text_kept(db, span)),
                          modes_keeping_every_byte(db, index));
        return true;
    }
    return false;
}

bool record_misfit(const DatabaseImage& db, std::size_t index, BlockSpan& span, Why& why)
{
    // Records are numbered from 0, so a database of 5 has records 0 to 4 and 5 is refused.
    if (index >= db.header.record_count) {
        std::snprintf(why, misfit_size, "the database holds %u records; there is no record %" PRIu64 ".",
                      db.header.record_count, static_cast<std::uint64_t>(index));
        return true;
    }
    span = record_span(db, index);
    return span.fault != span_ok && unreadable(index, span, why);
}

/// Writes length bytes of the database from start, as many at once as it can read.
bool put_read_bytes(const DatabaseImage& db, std::size_t start, std::size_t length, const DumpOutput& out)
{
    const std::size_t window = image_window(db);
    // The last piece is whatever is left: with a window of 4096, 10000 bytes go out as 4096, 4096
    // and 1808. A length of 0 writes nothing and succeeds.
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(window, length - done);
        if (!put_data(out, image_bytes(db, start + done, piece), piece))
            return false;
        done += piece;
    }
    return true;
}

// Relies on text_misfit having passed, so that the one byte text_kept leaves out is the closing
// zero, whose place the line feed takes. A record of a single zero byte becomes an empty line.
void put_lines(const DatabaseImage& db, const DumpOutput& out)
{
    static const unsigned char line_end = '\n';
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        if (!put_read_bytes(db, span.start, text_kept(db, span), out) || !put_data(out, &line_end, 1))
            break;
    }
}

/// What --text writes of a database that holds text: whether it cannot, and then why, with nothing written.
bool put_text_of(const DatabaseImage& db, const DumpOutput& out, const DumpOutput& messages,
                 char (&why)[misfit_size])
{
    if (database_kind(db) == database_doc_book)
        return write_doc_text(db, out, messages, why);
    // The whole database is checked before the first line goes out, so a bad record late in the
    // list leaves no partial output behind.
    if (text_misfit(db, why))
        return true;
    put_lines(db, out);
    return false;
}

// Reports success for what it discards, because a writer such as put_lines stops at a failed write
// and the score would then cover only the start of the text.
bool drop_bytes(const unsigned char*, std::size_t, void*)
{
    return true;
}

}  // namespace

void score_database_text(const DatabaseImage& db, kestrel::ShiftJisScore& score)
{
    Why why;
    const DumpOutput nowhere{drop_bytes, nullptr};
    Utf8Output utf8;
    // The text is decoded for the counts gathered on the way; both the decoded characters and the
    // messages are dropped.
    start_utf8_output(utf8, kestrel::DeviceCharset::shift_jis, nowhere);
    // A text that cannot be written out gives nothing to score.
    if (put_text_of(db, as_output(utf8), nowhere, why))
        return;
    finish_utf8_output(utf8);
    // Added rather than assigned, so that one score can gather several databases: 10 valid from
    // before and 5 from this one make 15. The caller sets the starting values.
    score.high += utf8.score.high;
    score.valid += utf8.score.valid;
    score.kana += utf8.score.kana;
}

bool record_unlocatable(const DatabaseImage& db, char (&why)[misfit_size])
{
    // With 10 records in the header and 7 entries present, 0 to 6 have entries and record 7 is the
    // one reported. It has no span to look up, so one is made here to carry the fault.
    if (db.entries_present < db.header.record_count)
        return unreadable(db.entries_present, BlockSpan{0, 0, span_entry_missing}, why);
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        if (span.fault != span_ok)
            return unreadable(index, span, why);
    }
    return false;
}

bool decoded_whole(const DatabaseHeader& header)
{
    // Goes by the header alone, so it also holds for a TEXt database whose record 0 is no Doc
    // header. The comparison is by width because doc_type has no terminating zero.
    const bool doc = (header.attributes & attribute_resource) == 0 &&
                     std::memcmp(header.type, doc_type, id_field_width) == 0;
    return doc || kestrel::pim_application(header) != kestrel::PimApplication::none;
}

DatabaseKind database_kind(const DatabaseImage& db)
{
    // put_text_of, mode_misfit and write_unpacked ask here, so that check, output and status
    // follow the same rules for one database.
    return shows_as_doc_book(db) ? database_doc_book : database_plain;
}

std::size_t text_kept(const DatabaseImage& db, const BlockSpan& span)
{
    // A span with a fault gives no bytes to search, so nothing of it is kept.
    if (span.fault != span_ok)
        return 0;
    const std::size_t window = image_window(db);
    // With a window of 4096 and the first zero at 5000, the first piece has none, the second finds
    // it at 904, and 4096 + 904 is returned.
    for (std::size_t done = 0; done < span.length;) {
        const std::size_t piece = std::min(window, span.length - done);
        const unsigned char* bytes = image_bytes(db, span.start + done, piece);
        const void* zero = std::memchr(bytes, 0, piece);
        if (zero != nullptr)
            return done + static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes);
        done += piece;
    }
    return span.length;
}

bool record_is_text(const DatabaseImage& db, const BlockSpan& span)
{
    return record_is_text(span, text_kept(db, span));
}

bool record_is_text(const BlockSpan& span, std::size_t kept)
{
    // For abc and a zero, kept is 3 and the length 4, which is text; without any zero kept equals
    // the length and fails. The fault needs its own test, since text_kept gives 0 for it, which
    // would match a length of 1.
    return span.fault == span_ok && span.length > 0 && kept == span.length - 1;
}

const char* modes_keeping_every_byte(const DatabaseImage& db, std::size_t index)
{
    // --binary and --raw refuse a database that does not hold exactly one record, so only
    // --extract can be suggested here.
    if (db.header.record_count != 1)
        return "--extract=N writes its records whole, one at a time";
    // Reads the start of the record without testing its fault, so the records must have been
    // located first, as text_misfit does.
    return starts_with_its_length(db, record_span(db, index)) ? "it is a binary database, which --binary unpacks"
                                                               : "--raw writes its one record";
}

const char* mode_option(DumpMode mode)
{
    // Without a default, a compiler that checks switches over enumerations can point out a new
    // mode that has no name here. The empty string is for a value that matches no case.
    switch (mode) {
    case mode_show: return "showing";
    case mode_json: return "--json";
    case mode_check: return "--check";
    case mode_extract: return "--extract";
    case mode_binary: return "--binary";
    case mode_raw: return "--raw";
    case mode_text: return "--text";
    case mode_export: return "--export";
    }
    return "";
}

bool mode_misfit(const DatabaseImage& db, DumpMode mode, std::size_t record, char (&why)[misfit_size])
{
    // Filled by the checks and then dropped, as only the verdict is wanted here.
    BlockSpan span;
    switch (mode) {
    case mode_extract:
        return record_misfit(db, record, span, why);
    case mode_binary:
        return binary_misfit(db, false, span, why);
    case mode_raw:
        return binary_misfit(db, true, span, why);
    case mode_text:
        return database_kind(db) == database_doc_book ? doc_text_misfit(db, why) : text_misfit(db, why);
    default:
        return false;
    }
}

int write_unpacked(const DatabaseImage& db, const DumpSettings& settings, const DumpOutput& out,
                   const DumpOutput& messages)
{
    Why why;
    BlockSpan span;
    bool misfit = false;
    // The record modes leave the switch with misfit set, and with span set when the record fits,
    // for the shared code below. Text has no single span and returns from its own case.
    switch (settings.mode) {
    case mode_extract:
        misfit = record_misfit(db, settings.record, span, why);
        break;
    case mode_binary:
    case mode_raw:
        misfit = binary_misfit(db, settings.mode == mode_raw, span, why);
        break;
    case mode_text: {
        // Decoded for a person, or else the device's bytes as they are. A Doc
        // book is checked as it is decoded, each record once.
        Utf8Output utf8;
        start_utf8_output(utf8, settings.charset, out);
        const DumpOutput text = settings.utf8 ? as_output(utf8) : out;
        if (put_text_of(db, text, messages, why)) {
            put_format(messages, "kestrel-dump: %s\n", why);
            return dump_status_problems;
        }
        // The counts are read after the stream is finished. Replaced characters bring a warning
        // but do not change the status.
        if (settings.utf8 && finish_utf8_output(utf8)) {
            put_replaced_warning(settings.charset, utf8.stream.count.replaced, messages);
            CharsetHint hint;
            put_charset_hint(hint, settings.charset, utf8.score, false, nullptr, messages);
        }
        // A Doc book can have its text written and still end with dump_status_problems, when
        // doc_text_cut_short holds.
        return database_kind(db) == database_doc_book && doc_text_cut_short(db) ? dump_status_problems
                                                                                : dump_status_ok;
    }
    // A mode that writes no record bytes gets the failed status, with no message.
    default:
        return dump_status_failed;
    }
    if (misfit) {
        put_format(messages, "kestrel-dump: %s\n", why);
        return dump_status_problems;
    }
    // A raw database may well begin with such a number, so the record goes
    // out as asked; the warning is for whoever meant --binary.
    if (settings.mode == mode_raw && starts_with_its_length(db, span))
        put_text(messages,
                 "kestrel-dump: warning: the record starts with its own length; --binary would drop "
                 "those 4 bytes.\n");
    // Out in place: a front end with a reader has the system copy them from the file.
    put_data(out, db.bytes + span.start, span.length);
    return dump_status_ok;
}

}  // namespace kestrel
