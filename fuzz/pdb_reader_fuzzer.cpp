// Fuzzes the reader: any bytes as a database file, shown, checked and unpacked, with the reader's promises checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/shown_name.h"
#include "dump/check.h"
#include "dump/ebook_view.h"
#include "dump/show.h"
#include "dump/unpack.h"
#include "fuzz/fuzz_check.h"
#include "pdb/pdb_reader.h"
#include "tests/dump_outputs.h"

namespace kestrel {

namespace {

/// The bytes the jobs wrote, and whether every piece of record bytes lay inside the database.
struct Written {
    // Stays null where no range is checked, as for reports and messages.
    const unsigned char* start = nullptr;
    std::size_t size = 0;
    std::size_t count = 0;
    bool outside = false;
    /// Lines of text are counted, not checked against the database.
    bool lines = false;
    std::size_t line_ends = 0;
};

// The callback behind each DumpOutput here, with context pointing at a Written. It keeps no bytes,
// only totals and flags, and returns true in each case, so no job sees its output fail.
bool take(const unsigned char* bytes, std::size_t count, void* context)
{
    auto& written = *static_cast<Written*>(context);
    written.count += count;
    if (written.lines) {
        for (std::size_t i = 0; i < count; ++i)
            written.line_ends += bytes[i] == '\n';
        return true;
    }
    // Only the line end of --text comes from elsewhere.
    const bool inside = bytes >= written.start && bytes + count <= written.start + written.size;
    // Once set, the flag stays set, so one stray piece among many is still seen after the job. The
    // test compares addresses, not contents: equal bytes handed over from a copy elsewhere count
    // as outside.
    written.outside = written.outside || !(inside || (count == 1 && *bytes == '\n'));
    return true;
}

bool keep(const unsigned char* bytes, std::size_t count, void* context)
{
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
    return true;
}

bool valid_utf8(const std::string& text)
{
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t k = 0; k < text.size();) {
        const std::size_t length = at[k] < 0x80 ? 1 : utf8_sequence_length(at + k, text.size() - k);
        if (length == 0)
            return false;
        k += length;
    }
    return true;
}

}  // namespace

}  // namespace kestrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrel;
    // A copy of exactly size bytes, so that AddressSanitizer sees any read past them.
    std::vector<unsigned char> bytes(data, data + size);
    const unsigned char* start = bytes.empty() ? nullptr : bytes.data();
    DatabaseImage db;
    const bool opened = open_database(start, size, db);
    check(opened == (size >= header_size), "a database is anything with a whole header");
    if (!opened)
        return 0;

    check(db.entries_present <= db.header.record_count, "no more entries than the count");
    check(header_size + db.entries_present * db.entry_size <= size, "entries lie inside the file");
    bool all_readable = db.entries_present == db.header.record_count;
    bool all_installable = true;
    for (std::size_t index = 0; index <= db.entries_present; ++index) {
        const BlockSpan span = record_span(db, index);
        if (index == db.entries_present) {
            check(span.fault == span_entry_missing, "no span past the entries");
            break;
        }
        if (span.fault != span_ok) {
            all_readable = false;
            continue;
        }
        check(span.start >= db.list_end, "a record starts after the record list");
        check(span.start <= size && span.length <= size - span.start, "a record ends inside the file");
        all_installable = all_installable && span.length <= max_installable_record;
    }
    for (const BlockSpan& span : {app_info_span(db), sort_info_span(db)}) {
        if (span.fault == span_ok)
            check(span.start >= db.list_end && span.start + span.length <= size,
                  "an info block lies between the list and the end");
    }

    std::vector<Problem> problems;
    check_database(db, problems);
    for (const Problem& problem : problems) {
        if (problem.kind >= problem_record_past_end)
            check(problem.which < db.entries_present, "problems name records that have entries");
    }
    if (problems.empty())
        check(all_readable && all_installable && name_terminated(db.header),
              "a clean database has every record readable and installable");

    Written lines;
    lines.lines = true;
    const DumpOutput text{take, &lines};
    write_show(db, text);
    write_json(db, "fuzz.pdb", text);
    check(lines.count > 0, "a database is shown");
    std::vector<Problem> checked;
    // Problems found checking as each mode, by the mode's number.
    std::size_t found_as[mode_text + 1] = {};
    for (DumpMode check_as : {mode_check, mode_binary, mode_raw, mode_text}) {
        Written report;
        report.lines = true;
        const std::size_t found =
            write_check(db, check_as, "fuzz.pdb", "fuzz.pdb", checked, DumpOutput{take, &report});
        found_as[check_as] = found;
        check(report.line_ends <= max_problem_lines + 1,
              "a file gets at most 20 lines and a count of the rest");
        check((found == 0) == (report.count == 0), "a problem has its line");
        if (check_as == mode_check) {
            check(found > 0 || problems.empty(), "a database with problems is never called sound");
            // Beyond the database's own, only what Doc readers make of a database of type TEXt.
            check(found == 0 || !problems.empty() || std::memcmp(db.header.type, "TEXt", 4) == 0,
                  "a sound database has no problems");
        }
    }
    Written messages;
    for (DumpMode mode : {mode_extract, mode_binary, mode_raw, mode_text}) {
        DumpSettings settings;
        settings.mode = mode;
        settings.record = size % 3;
        Written unpacked;
        unpacked.start = db.bytes;
        unpacked.size = size;
        const int status =
            write_unpacked(db, settings, DumpOutput{take, &unpacked}, DumpOutput{take, &messages});
        // The text of a compressed Doc eBook is decoded, not taken from the database.
        check(!unpacked.outside || (mode == mode_text && shows_as_doc_book(db)),
              "unpacked bytes come from the database");
        // A Doc book cut short gives the text it holds, and a status that says it is cut.
        const bool cut_book = mode == mode_text && shows_as_doc_book(db) && doc_text_cut_short(db);
        check(status == dump_status_ok || unpacked.count == 0 || cut_book, "a refusal writes nothing");
        check(status == dump_status_ok || status == dump_status_problems, "unpacking ends in 0 or 1");
        if (mode != mode_extract && found_as[mode] == 0)
            check(status == dump_status_ok, "a database that checks clean as a mode unpacks in it");
        if (mode != mode_text)
            continue;
        // The text for a person, in each character set: UTF-8 wherever --text writes anything.
        for (kestrel::DeviceCharset charset :
             {kestrel::DeviceCharset::palm_latin, kestrel::DeviceCharset::cp1252, kestrel::DeviceCharset::shift_jis}) {
            settings.utf8 = true;
            settings.charset = charset;
            std::string utf8;
            const int decoded_status =
                write_unpacked(db, settings, DumpOutput{keep, &utf8}, DumpOutput{take, &messages});
            check(decoded_status == status, "--utf8 unpacks what --text does");
            check(valid_utf8(utf8), "--utf8 writes UTF-8");
            check(utf8.size() >= unpacked.count, "no byte is lost in the decoding");
        }
    }

    // A large file of any other kind is mapped, and its jobs read its records
    // through a window, never in place: they give the same bytes either way.
    if (!decoded_whole(db.header)) {
        const std::string file(reinterpret_cast<const char*>(start), size);
        const std::vector<unsigned char> image = dump_outputs::image_without_records(file, db.list_end);
        dump_outputs::Window window;
        window.file = &file;
        window.bytes.resize(64 + size % 61);
        window.reader = ImageReader{dump_outputs::read_window, &window, window.bytes.size()};
        DatabaseImage windowed;
        open_database(image.data(), image.size(), windowed, &window.reader);
        check(dump_outputs::every_output(windowed, file) == dump_outputs::every_output(db, file),
              "the jobs give the same through a window");
        check(!window.asked_too_much, "no read asks for more than the window or past the file");
    }
    return 0;
}
