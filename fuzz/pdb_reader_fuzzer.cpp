// Fuzzes the reader: any bytes as a database file, shown, checked and unpacked, with the reader's promises checked.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dump/check.h"
#include "dump/show.h"
#include "dump/unpack.h"
#include "fuzz/fuzz_check.h"
#include "pdb/pdb_reader.h"

namespace {

int sink_fd()
{
    static int fd = open("/dev/null", O_WRONLY);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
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

    write_show(db, sink());
    write_json(db, sink());
    write_check(db, "fuzz.pdb", sink());
    for (DumpMode mode : {mode_extract, mode_binary, mode_raw, mode_text}) {
        DumpSettings settings;
        settings.mode = mode;
        settings.record = size % 3;
        const int status = write_unpacked(db, settings, sink_fd(), sink());
        check(status == dump_status_ok || status == dump_status_problems, "unpacking ends in 0 or 1");
        if (mode == mode_text && problems.empty())
            check(status == dump_status_ok, "a clean database unpacks as text");
    }
    return 0;
}
