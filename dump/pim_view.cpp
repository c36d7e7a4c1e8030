/*
 * Decodes the records of a recognised personal-information database into one-line summaries, JSON
 * members, Shift-JIS evidence and problem reports. open_pim_view settles the application, the
 * charset and the application info in a PimView, which the show and json functions then need for
 * each record. Records are located by record_bytes and decoded afresh on each call by the read
 * function for their application. Showing and scoring throw away the problems those readers
 * collect; find_pim_problems keeps them and passes on the errors. Decoded text is UTF-8, while
 * scoring works on the undecoded bytes.
 */
#include "dump/pim_view.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "dump/show.h"
#include "pim/categories.h"

namespace kestrel {

namespace {

// Counted in characters, not bytes; the dots that mark a cut come on top.
constexpr std::size_t summary_characters = 40;

// The decode count is dropped here, so callers do not learn of it.
std::string decoded(const PimView& view, const std::string& bytes)
{
    std::string utf8;
    DecodeCount count;
    append_utf8(view.charset, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), utf8, count);
    return utf8;
}

/// A line's worth of text: its first line, controls as spaces, cut on a character.
std::string one_line(const std::string& utf8)
{
    std::string line;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < utf8.size(); ++at) {
        const unsigned char byte = static_cast<unsigned char>(utf8[at]);
        if (byte == '\n')
            break;
        // UTF-8 continuation bytes (10xxxxxx) are not counted, so the cut falls on the lead byte
        // of the 41st character and no character is split. A text of exactly 40 characters stays
        // whole, without dots.
        if ((byte & 0xC0) != 0x80 && ++characters > summary_characters) {
            line += "...";
            break;
        }
        line += byte < 0x20 || byte == 0x7F ? ' ' : static_cast<char>(byte);
    }
    return line;
}

// Gives words for any value: a date that fails date_valid keeps its raw bits in hexadecimal
// instead of being shown as a wrong day.
std::string date_words(std::uint16_t date)
{
    char text[32];
    if (date == no_date)
        return "none";
    if (date_valid(date))
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", date_year(date), date_month(date), date_day(date));
    else
        std::snprintf(text, sizeof text, "invalid 0x%04X", static_cast<unsigned>(date));
    return text;
}

std::string time_words(unsigned hour, unsigned minute)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u", hour, minute);
    return text;
}

// The defaults describe a record that cannot be read. deleted_empty tells a deleted record with no
// data from one whose span is faulty; readable is false for both.
struct RecordBytes {
    bool readable = false;
    bool deleted_empty = false;
    bool categorised = false;
    unsigned slot = 0;
    ByteSpan bytes{nullptr, 0};
};

// Combines a record's entry and its span. The returned bytes point into the image, so db's bytes
// must outlive the result.
RecordBytes record_bytes(const DatabaseImage& db, std::size_t index)
{
    RecordBytes record;
    const RecordEntry entry = read_record_entry(db, index);
    const BlockSpan span = record_span(db, index);
    record.categorised = (entry.attributes & (record_delete | record_busy)) == 0;
    // The slot is the low four bits, so attributes 0x43 give slot 3. It is filled in regardless,
    // but counts as a category only when categorised is true.
    record.slot = entry.attributes & 0x0F;
    // start and length are used only after this test; a faulty span leaves bytes null and readable
    // false.
    if (span.fault != span_ok)
        return record;
    // A deleted record that still has data stays readable, and so does an empty record that is not
    // deleted, with a size of 0.
    record.deleted_empty = (entry.attributes & record_delete) != 0 && span.length == 0;
    record.readable = !record.deleted_empty;
    record.bytes = ByteSpan{db.bytes + span.start, span.length};
    return record;
}

// Indexed by the stored repeat type, so the order is fixed. Users compare with repeat_yearly
// first, since a record may hold a larger number.
const char* const repeat_words[] = {"none", "daily", "weekly", "monthly by day", "monthly by date", "yearly"};
const char* const day_names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const week_names[] = {"first", "second", "third", "fourth", "last"};
const char* const phone_words[] = {"Work", "Home", "Fax", "Other", "E-mail", "Main", "Pager", "Mobile"};
// Runs parallel to Contact's fields: json_fields uses one index for both, so a change of order
// here would mislabel the values.
const char* const field_keys[address_field_count] = {
    "last_name", "first_name", "company", "phone1", "phone2", "phone3", "phone4", "phone5", "address", "city",
    "state", "zip", "country", "title", "custom1", "custom2", "custom3", "custom4", "note"};

// Builds the text shown after the category. Only the free text goes through one_line, so a date,
// time or priority in front of it is not cut.
std::string summary_of(const PimView& view, const RecordBytes& record, std::size_t index)
{
    std::vector<PimProblem> ignored;
    switch (view.application) {
    case PimApplication::memo:
    case PimApplication::memos: {
        Memo memo;
        read_memo(record.bytes, view.application, index, memo, ignored);
        return one_line(decoded(view, memo.text));
    }
    case PimApplication::address: {
        Contact contact;
        read_contact(record.bytes, index, contact, ignored);
        // A name field may hold a second part after a 0x01 byte; the summary keeps the part before
        // it. Without the mark, find gives npos and substr takes the whole field.
        std::string last = decoded(view, contact.fields[field_last].substr(0, contact.fields[field_last].find('\x01')));
        std::string first =
            decoded(view, contact.fields[field_first].substr(0, contact.fields[field_first].find('\x01')));
        std::string name = last;
        // The comma appears only between two names: "Smith" and "Ann" give "Smith, Ann", while a
        // first name alone stands bare. With neither, the company is used.
        if (!first.empty())
            name += (name.empty() ? "" : ", ") + first;
        if (name.empty())
            name = decoded(view, contact.fields[field_company]);
        return one_line(name.empty() ? "(no name)" : name);
    }
    case PimApplication::datebook:
    case PimApplication::calendar: {
        Appointment a;
        read_appointment(record.bytes, view.application, index, a, ignored);
        std::string words = date_words(a.date);
        if (a.timed())
            words += " " + time_words(a.start_hour, a.start_minute) + "-" + time_words(a.end_hour, a.end_minute);
        // A type beyond the table is still shown as repeating, without indexing past its end.
        if (a.repeats)
            words += std::string(" ") + (a.repeat.type <= repeat_yearly ? repeat_words[a.repeat.type] : "repeating");
        return words + " " + one_line(decoded(view, a.description));
    }
    case PimApplication::todo:
    case PimApplication::tasks: {
        Task task;
        read_task(record.bytes, view.application, index, task, ignored);
        std::string words = task.due == no_date ? "no due date" : "due " + date_words(task.due);
        words += ", priority " + std::to_string(task.priority);
        if (task.completed)
            words += ", done";
        return words + " " + one_line(decoded(view, task.description));
    }
    case PimApplication::contacts:
    case PimApplication::none: break;
    }
    return "";
}

void json_string(const std::string& utf8, const DumpOutput& out)
{
    put_json_text(utf8.c_str(), out);
}

// Writes one of three forms: null for no date, a string for a valid one, and an object with the
// raw number for an invalid one, so a reader can tell them apart. The leading comma means another
// member must already stand in the object.
void json_date(const char* key, std::uint16_t date, const DumpOutput& out)
{
    put_format(out, ", \"%s\": ", key);
    if (date == no_date)
        put_text(out, "null");
    else if (date_valid(date))
        put_format(out, "\"%s\"", date_words(date).c_str());
    else
        put_format(out, "{\"invalid\": %u}", static_cast<unsigned>(date));
}

// The stored numbers are written beside their names, so an unknown type or an odd repeat_on value
// is still visible in the output.
void json_repeat(const Repeat& r, const DumpOutput& out)
{
    put_format(out, ", \"repeat\": {\"type\": %u, \"type_name\": \"%s\"", r.type,
               r.type <= repeat_yearly ? repeat_words[r.type] : "unknown");
    json_date("end", r.end, out);
    put_format(out, ", \"frequency\": %u, \"repeat_on\": %u, \"start_of_week\": %u", r.frequency, r.repeat_on,
               r.start_of_week);
    // For weekly repeats repeat_on is a set of bits with Sunday at bit 0: 42 is binary 101010 and
    // gives Monday, Wednesday and Friday.
    if (r.type == repeat_weekly) {
        put_text(out, ", \"days\": [");
        bool any = false;
        for (int d = 0; d < 7; ++d)
            if ((r.repeat_on >> d & 1) != 0) {
                put_format(out, "%s\"%s\"", any ? ", " : "", day_names[d]);
                any = true;
            }
        put_text(out, "]");
    } else if (r.type == repeat_monthly_by_day && r.repeat_on <= 34) {
        // Here repeat_on is week * 7 + day: 16 gives 16 / 7 = 2 and 16 % 7 = 2, the third Tuesday.
        // The limit of 34, the last Saturday, keeps both indexes inside their tables.
        put_format(out, ", \"week\": \"%s\", \"day\": \"%s\"", week_names[r.repeat_on / 7], day_names[r.repeat_on % 7]);
    }
    put_text(out, "}");
}

// Adds the application's own members to an object that json_pim_record has opened. Each member
// brings its comma in front, which is valid because category_name has already been written.
void json_fields(const PimView& view, const RecordBytes& record, std::size_t index, const DumpOutput& out)
{
    std::vector<PimProblem> ignored;
    auto text = [&](const char* key, const std::string& bytes) {
        put_format(out, ", \"%s\": ", key);
        json_string(decoded(view, bytes), out);
    };
    switch (view.application) {
    case PimApplication::memo:
    case PimApplication::memos: {
        Memo memo;
        read_memo(record.bytes, view.application, index, memo, ignored);
        text("text", memo.text);
        break;
    }
    case PimApplication::address: {
        Contact contact;
        read_contact(record.bytes, index, contact, ignored);
        for (int k = 0; k < address_field_count; ++k) {
            // A field the record lacks is left out altogether, not written as an empty string.
            if (!contact.has(k))
                continue;
            const std::string& bytes = contact.fields[k];
            const std::size_t mark = bytes.find('\x01');
            text(field_keys[k], bytes.substr(0, mark));
            // The part after the mark becomes a member of its own for the two name fields; for
            // later fields it is not written.
            if (mark != std::string::npos && k <= field_first)
                text(k == field_last ? "last_name_reading" : "first_name_reading", bytes.substr(mark + 1));
        }
        put_text(out, ", \"phone_labels\": [");
        for (int k = 0; k < 5; ++k) {
            const unsigned label = contact.phone_labels[k];
            // Labels come from the record, so one beyond phone_mobile becomes "unknown" instead of
            // an index past the table.
            put_format(out, "%s\"%s\"", k == 0 ? "" : ", ", label <= phone_mobile ? phone_words[label] : "unknown");
        }
        // display_phone counts from 0; adding one makes it agree with the keys phone1 to phone5.
        put_format(out, "], \"display_phone\": %u", contact.display_phone + 1);
        break;
    }
    case PimApplication::datebook:
    case PimApplication::calendar: {
        Appointment a;
        read_appointment(record.bytes, view.application, index, a, ignored);
        json_date("date", a.date, out);
        if (a.timed())
            put_format(out, ", \"start\": \"%s\", \"end\": \"%s\"", time_words(a.start_hour, a.start_minute).c_str(),
                       time_words(a.end_hour, a.end_minute).c_str());
        else
            put_text(out, ", \"start\": null, \"end\": null");
        if (a.alarm)
            put_format(out, ", \"alarm\": {\"advance\": %d, \"unit\": \"%s\"}", a.advance,
                       a.unit == alarm_minutes ? "minutes" : a.unit == alarm_hours ? "hours"
                                                           : a.unit == alarm_days  ? "days"
                                                                                   : "unknown");
        else
            put_text(out, ", \"alarm\": null");
        if (a.repeats)
            json_repeat(a.repeat, out);
        else
            put_text(out, ", \"repeat\": null");
        put_text(out, ", \"exceptions\": [");
        // Exceptions are plain strings from date_words, so an invalid one reads "invalid 0x...."
        // here, not as the object that json_date writes.
        for (std::size_t k = 0; k < a.exceptions.size(); ++k)
            put_format(out, "%s\"%s\"", k == 0 ? "" : ", ", date_words(a.exceptions[k]).c_str());
        put_text(out, "]");
        text("description", a.description);
        text("note", a.note);
        if (view.application == PimApplication::calendar)
            text("location", a.location);
        break;
    }
    case PimApplication::todo:
    case PimApplication::tasks: {
        Task task;
        read_task(record.bytes, view.application, index, task, ignored);
        json_date("due", task.due, out);
        put_format(out, ", \"priority\": %u, \"completed\": %s", task.priority, task.completed ? "true" : "false");
        if (view.application == PimApplication::tasks) {
            json_date("completion_date", task.completion_date, out);
            // A task that does not repeat has no repeat members at all, unlike an appointment,
            // which gets a null.
            if (task.repeats) {
                json_date("repeat_start", task.repeat_start, out);
                json_repeat(task.repeat, out);
            }
        }
        text("description", task.description);
        text("note", task.note);
        break;
    }
    case PimApplication::contacts:
    case PimApplication::none: break;
    }
}

}  // namespace

// Returns false for resource databases and for those of no known application. The view is reset
// first, so nothing of an earlier database stays in it, but on false its info is left unread.
bool open_pim_view(const DatabaseImage& db, DeviceCharset charset, PimView& view)
{
    view = PimView{};
    view.charset = charset;
    view.application = pim_application(db.header);
    if (view.application == PimApplication::none || db.resource)
        return false;
    const BlockSpan span = app_info_span(db);
    std::vector<PimProblem> ignored;
    // A missing or faulty info block does not stop the view from opening: the reader gets an empty
    // span and a false flag, and the records can still be shown.
    read_pim_info(view.application,
                  span.fault == span_ok ? ByteSpan{db.bytes + span.start, span.length} : ByteSpan{nullptr, 0},
                  span.fault == span_ok, view.info, ignored);
    return true;
}

void show_pim_application(const PimView& view, const DumpOutput& out)
{
    put_format(out, "%-20s%s\n", "application", application_name(view.application));
}

// Continues a line: it starts with two spaces and writes no line end. For Contacts databases and
// unreadable records it writes nothing.
void show_pim_record(const PimView& view, const DatabaseImage& db, std::size_t index, const DumpOutput& out)
{
    if (view.application == PimApplication::contacts)
        return;
    const RecordBytes record = record_bytes(db, index);
    if (!record.readable)
        return;
    std::string category = "Unfiled";
    if (record.categorised && record.slot != unfiled_category) {
        const std::string& name = category_name(view.info.categories, record.slot);
        // A slot without a name is shown by number, such as "(category 5, unnamed)", so the
        // assignment is not lost from view.
        category = name.empty() ? "(category " + std::to_string(record.slot) + ", unnamed)" : decoded(view, name);
    } else if (!record.categorised) {
        // Reached when the delete or busy bit is set but the record could still be read; its slot
        // is not taken as a category then.
        category = "(archived)";
    }
    // The Date Book keeps no categories.
    if (view.application == PimApplication::datebook)
        put_format(out, "  %s", summary_of(view, record, index).c_str());
    else
        put_format(out, "  %s: %s", one_line(category).c_str(), summary_of(view, record, index).c_str());
}

// Writes one member with a comma in front, so the caller must have an object open with a member
// already in it. For Contacts databases and unreadable records it writes nothing, which leaves
// that object well formed.
void json_pim_record(const PimView& view, const DatabaseImage& db, std::size_t index, const DumpOutput& out)
{
    if (view.application == PimApplication::contacts)
        return;
    const RecordBytes record = record_bytes(db, index);
    if (!record.readable)
        return;
    put_format(out, ", \"%s\": {\"category_name\": ", record_kind(view.application));
    if (!record.categorised)
        put_text(out, "null");
    else
        json_string(decoded(view, category_name(view.info.categories, record.slot)), out);
    json_fields(view, record, index, out);
    put_text(out, "}");
}

// Adds to the caller's score without resetting it, so evidence from other strings can be gathered
// in the same one. japanese_country is cleared first and stays false on an early return.
void score_pim_strings(const DatabaseImage& db, ShiftJisScore& score, bool& japanese_country)
{
    // The charset given here has no effect on the score, because scored takes the stored bytes and
    // nothing is decoded through the view.
    PimView view;
    japanese_country = false;
    if (!open_pim_view(db, DeviceCharset::palm_latin, view) || view.application == PimApplication::contacts)
        return;
    // Japan in the Address Book's country list.
    constexpr std::uint8_t country_japan = 13;
    // The country counts only if the info block is present; otherwise the field holds nothing read
    // from the file.
    japanese_country = view.application == PimApplication::address && view.info.present &&
                       view.info.country == country_japan;
    auto scored = [&](const std::string& text) {
        score_shift_jis(reinterpret_cast<const unsigned char*>(text.data()), text.size(), score);
    };
    for (const std::string& name : view.info.categories.names)
        scored(name);
    std::vector<PimProblem> ignored;
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const RecordBytes record = record_bytes(db, index);
        if (!record.readable)
            continue;
        // Emptied for each record so that unwanted problems do not pile up over a large database.
        ignored.clear();
        switch (view.application) {
        case PimApplication::memo:
        case PimApplication::memos: {
            Memo memo;
            read_memo(record.bytes, view.application, index, memo, ignored);
            scored(memo.text);
            break;
        }
        case PimApplication::address: {
            Contact contact;
            read_contact(record.bytes, index, contact, ignored);
            for (const std::string& field : contact.fields)
                scored(field);
            break;
        }
        case PimApplication::datebook:
        case PimApplication::calendar: {
            Appointment a;
            read_appointment(record.bytes, view.application, index, a, ignored);
            scored(a.description);
            scored(a.note);
            scored(a.location);
            break;
        }
        default: {
            Task task;
            read_task(record.bytes, view.application, index, task, ignored);
            scored(task.description);
            scored(task.note);
            break;
        }
        }
    }
}

// Collects problems from the info block and the records, then reports the errors through the
// callback. It reads the info itself instead of using open_pim_view, which would discard the
// problems found there.
void find_pim_problems(const DatabaseImage& db, void (*problem)(const char* words, void* context), void* context)
{
    const PimApplication application = pim_application(db.header);
    if (application == PimApplication::none || application == PimApplication::contacts || db.resource)
        return;
    std::vector<PimProblem> problems;
    const BlockSpan span = app_info_span(db);
    PimInfo info;
    read_pim_info(application,
                  span.fault == span_ok ? ByteSpan{db.bytes + span.start, span.length} : ByteSpan{nullptr, 0},
                  span.fault == span_ok, info, problems);
    // Carried from record to record, since order can only be judged against the appointments
    // before.
    AppointmentOrder order;
    const bool has_categories = application != PimApplication::datebook;
    for (std::size_t index = 0; index < db.entries_present; ++index) {
        const RecordEntry entry = read_record_entry(db, index);
        const RecordBytes record = record_bytes(db, index);
        // Tested before readability, so a busy bit is reported even on a record whose data cannot
        // be reached.
        if ((entry.attributes & record_busy) != 0)
            problems.push_back({index, "the busy bit is set, which no file should hold"});
        if (!record.readable)
            continue;
        // An empty record gets this one message and is not parsed, which spares it follow-up
        // complaints about each missing field.
        if (record.bytes.size == 0 && (entry.attributes & record_delete) == 0) {
            problems.push_back({index, "the record is empty: the application expects at least its fields"});
            continue;
        }
        // Skipped for the Date Book, which has no categories, and for deleted or busy records,
        // whose low bits are not taken as a slot. The unfiled slot may be nameless.
        if (has_categories && record.categorised && record.slot != unfiled_category &&
            category_name(info.categories, record.slot).empty())
            problems.push_back({index, "the category " + std::to_string(record.slot) +
                                           " names an empty slot: the record shows under a nameless category"});
        switch (application) {
        case PimApplication::memo:
        case PimApplication::memos: {
            Memo memo;
            read_memo(record.bytes, application, index, memo, problems);
            break;
        }
        case PimApplication::address: {
            Contact contact;
            read_contact(record.bytes, index, contact, problems);
            break;
        }
        case PimApplication::datebook:
        case PimApplication::calendar: {
            Appointment a;
            read_appointment(record.bytes, application, index, a, problems);
            // Deleted appointments are still parsed for problems but take no part in the order
            // check.
            if ((entry.attributes & record_delete) == 0)
                check_order(order, a, index, problems);
            break;
        }
        default: {
            Task task;
            read_task(record.bytes, application, index, task, problems);
            break;
        }
        }
    }
    // Reporting waits until the end, so messages come in the order found: the info block first,
    // then the records by index.
    for (const PimProblem& p : problems) {
        if (p.severity != PimSeverity::error)
            continue;
        // app_info_problem stands in the record field as a marker, not an index, and must be
        // tested before the number is printed.
        const std::string words = p.record == app_info_problem
                                      ? "application info: " + p.what
                                      : "record " + std::to_string(p.record) + ": " + p.what;
        // The pointer is good only during the call, as words is destroyed at the end of this turn;
        // a callback that keeps the text must copy it.
        problem(words.c_str(), context);
    }
}

// Returns an empty string, not null, when there is nothing to remark. Both results are literals,
// so the caller frees nothing.
const char* pim_check_remark(const DatabaseImage& db)
{
    if (pim_application(db.header) == PimApplication::contacts)
        return "a Contacts database (Palm OS 5): shown as records; its export is not offered, since its layout "
               "is not settled";
    return "";
}

}  // namespace kestrel
