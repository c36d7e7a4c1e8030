// Fuzzes the built-in applications' readers: any bytes as a record and an info block of each application,
// and as a database of each, shown, checked and exported.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dump/export.h"
#include "dump/output.h"
#include "dump/pim_view.h"
#include "dump/show.h"
#include "fuzz/fuzz_check.h"
#include "pdb/pdb_reader.h"
#include "pim/categories.h"
#include "pim/records.h"

namespace kestrel {

namespace {

// The header's four type bytes start at 60 and the creator's four at 64; read_as_database
// overwrites both.
constexpr std::size_t type_offset = 60;

const PimApplication applications[] = {PimApplication::memo,     PimApplication::address, PimApplication::datebook,
                                       PimApplication::todo,     PimApplication::memos,   PimApplication::tasks,
                                       PimApplication::calendar, PimApplication::contacts};
// Used apart from applications, never by a shared index. Each string has the four bytes that the
// memcpy takes.
const char* const creators[] = {"memo", "addr", "date", "todo", "PMem", "PTod", "PDat", "PAdd"};

// An empty list passes. The index is the record number the reader was given, or app_info_problem
// for an info block.
void check_problems(const std::vector<PimProblem>& problems, std::uint64_t index)
{
    for (const PimProblem& problem : problems)
        check(problem.record == index && !problem.what.empty(), "problems name their record and say something");
}

// Gives the same bytes to the applications' record readers and info block readers, then to the
// category reader. The 3 passed as the record's index must come back in each problem, so a reader
// that loses it is caught by check_problems.
void read_as_record(const unsigned char* bytes, std::size_t size)
{
    const ByteSpan record{bytes, size};
    for (PimApplication application : applications) {
        std::vector<PimProblem> problems;
        switch (application) {
        case PimApplication::memo:
        case PimApplication::memos: {
            Memo memo;
            read_memo(record, application, 3, memo, problems);
            check(memo.text.size() <= size && memo.text.find('\0') == std::string::npos, "a memo stops at its zero");
            break;
        }
        case PimApplication::address: {
            Contact contact;
            read_contact(record, 3, contact, problems);
            // The sum is compared, not each field alone, so a reader that handed the same bytes to
            // several fields fails once they outgrow the record.
            std::size_t held = 0;
            for (const std::string& field : contact.fields)
                held += field.size();
            check(held <= size, "a contact's fields come from its bytes");
            break;
        }
        case PimApplication::datebook:
        case PimApplication::calendar: {
            Appointment a;
            read_appointment(record, application, 3, a, problems);
            // Each exception counts as two bytes: 3 exceptions, a description of 10 bytes and a
            // note of 5 need a record of at least 21.
            check(a.exceptions.size() * 2 + a.description.size() + a.note.size() <= size,
                  "an appointment's fields come from its bytes");
            std::int32_t day = 0;
            if (first_occurrence(a, day))
                check(repeats_on(a, day) && day >= day_number(a.date), "the first occurrence is one");
            break;
        }
        case PimApplication::todo:
        case PimApplication::tasks: {
            Task task;
            read_task(record, application, 3, task, problems);
            check(task.description.size() + task.note.size() <= size, "a task's fields come from its bytes");
            break;
        }
        // Contacts is the one application with no case, so its record is not read here; its info
        // block still is, below.
        default: break;
        }
        check_problems(problems, 3);
        PimInfo info;
        // The record's problems carry index 3 and would fail the next check, which expects
        // app_info_problem, if they stayed in the list.
        problems.clear();
        read_pim_info(application, record, true, info, problems);
        check_problems(problems, app_info_problem);
        for (const std::string& name : info.categories.names)
            check(name.size() <= 16, "a category name fits its field");
    }
    Categories categories;
    std::vector<PimProblem> problems;
    if (read_categories(record, categories, problems)) {
        // A whole block comes back the same from the writer, but for what lies after each name's zero.
        std::vector<unsigned char> written;
        write_categories(categories, written);
        check(written.size() == category_block_size, "the writer gives 276 bytes");
        Categories again;
        problems.clear();
        check(read_categories({written.data(), written.size()}, again, problems), "what is written reads back");
        // A name read may fill all 16 bytes of its field, while one written back is expected to
        // hold 15 at most; a name of 16 characters is therefore compared by its first 15.
        for (int slot = 0; slot < category_count; ++slot)
            check(again.names[slot] == categories.names[slot].substr(0, 15) && again.ids[slot] == categories.ids[slot],
                  "the names and IDs read back");
    }
}

bool discard(const unsigned char*, std::size_t, void*)
{
    return true;
}

bool begin_file(const std::string& name, void*)
{
    check(!name.empty() && name.find("//") == std::string::npos && name.front() != '/', "names are relative");
    return true;
}

bool end_file(void*)
{
    return true;
}

void read_as_database(const unsigned char* data, std::size_t size)
{
    // The loop below overwrites the type and creator inside the header, so input shorter than a
    // header has no place for them.
    if (size < header_size)
        return;
    // The input is const, so a copy is patched. Each pass changes the same eight bytes again, and
    // the rest stays as the fuzzer gave it.
    std::vector<unsigned char> bytes(data, data + size);
    const DumpOutput out{discard, nullptr};
    for (const char* creator : creators) {
        std::memcpy(bytes.data() + type_offset, "DATA", 4);
        std::memcpy(bytes.data() + type_offset + 4, creator, 4);
        DatabaseImage db;
        check(open_database(bytes.data(), size, db), "a whole header opens");
        write_show(db, out, DeviceCharset::palm_latin);
        write_json(db, nullptr, out, DeviceCharset::shift_jis);
        find_pim_problems(db, [](const char* words, void*) { check(*words != '\0', "a problem says something"); },
                          nullptr);
        std::vector<PimProblem> export_problems;
        const ExportTarget target{begin_file, discard, end_file, nullptr};
        export_database(db, "fuzz", ExportSettings{}, target, export_problems);
    }
}

}  // namespace

}  // namespace kestrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrel;
    // A copy of exactly size bytes, so that AddressSanitizer sees any read past them.
    std::vector<unsigned char> bytes(data, data + size);
    // An empty vector's data() may or may not be null, so null is given outright with size 0.
    const unsigned char* start = bytes.empty() ? nullptr : bytes.data();
    read_as_record(start, size);
    read_as_database(start, size);
    return 0;
}
