/*
 * Turns the records of a PIM database into text files: a vCard file for an address database, an
 * iCalendar file for dates and tasks, and a folder of plain text files for memos. export_database
 * picks the path; both paths go through the records in order, ask record_state what the attribute
 * byte means, read the record into a struct and append its text to the buffer in FileOut. That
 * buffer reaches the caller's ExportTarget through its begin, write and end callbacks, in that
 * order for each file. A failed begin or write clears FileOut's ok flag, which stops further
 * writes and ends the record loops. Text stays in the database's charset until decoded turns it
 * into UTF-8, and is escaped and folded only after that.
 */
#include "dump/export.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dump/output.h"
#include "pim/categories.h"

#ifndef KESTREL_VERSION
// Must be a string literal, since begin_calendar joins it to its neighbours in the PRODID line at
// compile time.
#define KESTREL_VERSION "unknown"
#endif

namespace kestrel {

namespace {

// A file's bytes go to the target in pieces of about this size, so that an
// export holds one record's lines at a time, not the whole file.
constexpr std::size_t piece_size = 64 * 1024;
// Both limits hold for the name before an extension or a " (2)" is added. Characters of three
// bytes reach both at once, 80 * 3 = 240; characters of four bytes stop at 60.
constexpr std::size_t max_name_characters = 80;
constexpr std::size_t max_name_bytes = 240;
// The right-hand side of every UID. The top-level domain invalid is reserved and never resolves,
// so it clashes with no real host.
constexpr const char* uid_domain = "kestrel.invalid";

/// One file of the export, from its name to its end.
struct FileOut {
    // Borrowed from the caller of export_database, which must keep it alive for the whole export.
    const ExportTarget* target;
    // Text appended but not yet handed to the target.
    std::string bytes;
    // Once false it stays false until the next begin_file sets it anew.
    bool ok = true;
};

// Clears the buffer even when nothing may be written any more, so text appended after a failure
// does not pile up. An empty buffer makes no write call.
void flush(FileOut& file)
{
    if (file.ok && !file.bytes.empty())
        file.ok = file.target->write(reinterpret_cast<const unsigned char*>(file.bytes.data()), file.bytes.size(),
                                     file.target->context);
    file.bytes.clear();
}

// Called between records, so a piece can exceed piece_size by what the last record added.
void maybe_flush(FileOut& file)
{
    if (file.bytes.size() >= piece_size)
        flush(file);
}

// Drops whatever an earlier file left and takes the target's answer as the new state. On false the
// callers return without calling end_file.
bool begin_file(FileOut& file, const std::string& name)
{
    file.bytes.clear();
    file.ok = file.target->begin(name, file.target->context);
    return file.ok;
}

bool end_file(FileOut& file)
{
    flush(file);
    // The target's end comes first in the condition, so that a file that was begun is also ended
    // after a failed write.
    return file.target->end(file.target->context) && file.ok;
}

// The tally of the decoding is dropped here; the export does not report it.
std::string decoded(const ExportSettings& settings, const std::string& bytes)
{
    std::string utf8;
    DecodeCount count;
    append_utf8(settings.charset, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), utf8, count);
    return utf8;
}

/// What the attribute byte says of a record for the export.
struct RecordState {
    bool skip = false;
    bool archived = false;
    bool secret = false;
    /// The category's slot and name, the name empty for Unfiled.
    unsigned slot = unfiled_category;
    // Still in the database's charset; users pass it through decoded. Empty also when the slot has
    // no name, so test this and not slot.
    std::string category;
};

// Reads the attribute byte in a fixed order: secrecy, unreadable data, deletion, then category.
// Each early return leaves the later fields at their defaults. Problems are added to the caller's
// list, and a record with skip set must not be read further.
RecordState record_state(const DatabaseImage& db, std::size_t index, PimApplication application, const PimInfo& info,
                         const BlockSpan& span, std::vector<PimProblem>& problems)
{
    RecordState state;
    const RecordEntry entry = read_record_entry(db, index);
    state.secret = (entry.attributes & record_secret) != 0;
    if (span.fault != span_ok) {
        state.skip = true;
        problems.push_back({index, std::string("the record cannot be read: ") + fault_text(span.fault) +
                                       "; it is left out"});
        return state;
    }
    const bool deleted = (entry.attributes & record_delete) != 0;
    // A deleted record with no data is only a leftover entry, so it is dropped without a problem
    // being noted.
    if (deleted && span.length == 0) {
        state.skip = true;
        return state;
    }
    // A deleted record that still holds its data is kept on the desktop: archived.
    if ((entry.attributes & (record_delete | record_busy)) != 0) {
        // With the delete or the busy bit set, the low four bits are not read as a category, so
        // the record counts as Unfiled. Busy alone does not make it archived.
        state.archived = deleted;
        return state;
    }
    // The low four bits hold the slot, 0 to 15: an attribute byte of 0x53 gives slot 3.
    const unsigned slot = entry.attributes & 0x0F;
    // The Date Book keeps no categories.
    if (slot != unfiled_category && application != PimApplication::datebook) {
        state.slot = slot;
        state.category = category_name(info.categories, slot);
        if (state.category.empty())
            problems.push_back({index, "the record's category " + std::to_string(slot) +
                                           " names an empty slot; it is taken as Unfiled"});
    }
    return state;
}

/// The info block's own damage is --check's to report; the export takes what it gives.
void read_info(const DatabaseImage& db, PimApplication application, PimInfo& info)
{
    const BlockSpan span = app_info_span(db);
    // One flag chooses both the bytes and the present argument, so the reader is never told of a
    // block it was not given.
    const bool present = span.fault == span_ok;
    std::vector<PimProblem> ignored;
    read_pim_info(application, present ? ByteSpan{db.bytes + span.start, span.length} : ByteSpan{nullptr, 0},
                  present, info, ignored);
}

// ---- content lines

std::string two(int value)
{
    // Pads to at least two digits, 7 becoming "07", as the fixed-width date and time forms need.
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// The basic form without separators: 5 March 2024 becomes 20240305.
std::string date_value(std::uint16_t date)
{
    return std::to_string(date_year(date)) + two(date_month(date)) + two(date_day(date));
}

// Carries neither a Z nor a time zone, so calendar programs read it as local time wherever they
// run, like the clock on a device.
std::string time_value(std::uint16_t date, int hour, int minute)
{
    return date_value(date) + "T" + two(hour) + two(minute) + "00";
}

// Converts by integer arithmetic alone, without the C library's time functions, so neither the
// local zone nor their range plays a part.
std::string utc_value(std::int64_t seconds)
{
    // Civil date of days since 1970.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division rounds toward zero, so times before 1970 need a step back: -1 second gives day 0
    // and rest -1, corrected to day -1 and 86399, that is 19691231T235959Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts days from 1 March of year 0 instead. With years starting in March, the leap day falls
    // at the end of a year and does not shift the months before it.
    const std::int64_t z = days + 719468;
    // An era is 400 years, or 146097 days, after which the calendar repeats. The adjustment for
    // negative z makes the division round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. For 1 January 1970, z is 719468, era 4 and
    // doe 135080, so yoe is (135080 - 92 + 3 - 0) / 365 = 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March, 0 to 11; from March on, five months run to 153 days. Day 306 of
    // the year gives mp 10 and d 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, hence the added one: 369 + 4 *
    // 400 + 1 = 1970.
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    // Holds six 64-bit numbers at their widest, 20 characters each, with the T, the Z and the
    // closing zero: 123 bytes.
    char text[128];
    std::snprintf(text, sizeof text, "%04" PRId64 "%02" PRId64 "%02" PRId64 "T%02" PRId64 "%02" PRId64
                                     "%02" PRId64 "Z",
                  y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
    return text;
}

/// A parameter value: quoted when it holds what would end it; a quote, which no quoting allows, as an apostrophe.
std::string parameter_value(std::string value)
{
    std::replace(value.begin(), value.end(), '"', '\'');
    // A line end or other control would break the content line, and parameter values have no
    // backslash escapes to carry one. The cast keeps the bytes of UTF-8 sequences, 0x80 and up,
    // from looking negative.
    for (char& c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    if (value.find_first_of(",;:") != std::string::npos)
        return '"' + value + '"';
    return value;
}

// Expects text already escaped where needed; folding and the line end are added here.
void line(FileOut& file, const std::string& text)
{
    put_content_line(text, file.bytes);
}

// Leaves the whole property out when its value is empty. The name is written as given, so it may
// carry parameters.
void text_line(FileOut& file, const std::string& name, const std::string& utf8)
{
    if (!utf8.empty())
        line(file, name + ":" + escape_text(utf8));
}

/// What a record says of its category, its privacy and its archiving, in
/// every kind of file alike; categories only where the application keeps them.
void put_record_state(FileOut& file, const ExportSettings& settings, const RecordState& state, bool categories)
{
    if (categories && !state.category.empty())
        line(file, "CATEGORIES:" + escape_text(decoded(settings, state.category)));
    if (state.secret)
        line(file, "CLASS:PRIVATE");
    if (state.archived)
        line(file, "X-PALM-ARCHIVED:TRUE");
}

// ---- memos

void export_memos(const DatabaseImage& db, PimApplication application, const std::string& base,
                  const ExportSettings& settings, FileOut& file, std::vector<PimProblem>& problems)
{
    PimInfo info;
    read_info(db, application, info);
    // Names taken in each folder: the memo folder's own holds the category
    // folders, Archived and the Unfiled memos alike.
    std::vector<std::string> top{name_key("Archived")};
    // The folder name chosen for each slot, empty until its first memo. Keeping it sends later
    // memos of the category to the same folder instead of one with a new number.
    std::string folders[category_count];
    // One list for each category, and the last, at index category_count, for Archived. Equal
    // titles in different folders thus need no number.
    std::vector<std::string> taken[category_count + 1];
    for (std::size_t index = 0; index < db.entries_present && file.ok; ++index) {
        const BlockSpan span = record_span(db, index);
        const RecordState state = record_state(db, index, application, info, span, problems);
        if (state.skip)
            continue;
        Memo memo;
        std::vector<PimProblem> ignored;
        // Damage found inside a record is not passed on; what could be read is exported.
        read_memo(ByteSpan{db.bytes + span.start, span.length}, application, index, memo, ignored);
        const std::string text = decoded(settings, memo.text);
        std::string folder = base + "/";
        std::vector<std::string>* names = &top;
        if (state.archived) {
            folder += "Archived/";
            names = &taken[category_count];
        } else if (!state.category.empty()) {
            const unsigned slot = state.slot;
            if (folders[slot].empty()) {
                const std::string name =
                    sanitized_name(decoded(settings, state.category), "category-" + std::to_string(slot));
                // Shares the list with Unfiled memos and starts with Archived taken, so a category
                // called "archived" gets the folder "archived (2)".
                folders[slot] = unique_name(name, "", top);
            }
            folder += folders[slot] + "/";
            names = &taken[slot];
        }
        // The first line of the memo, or all of it when there is no line end, names the file. The
        // text itself keeps that line.
        const std::string title = text.substr(0, text.find('\n'));
        const std::string name =
            unique_name(sanitized_name(title, "memo-" + std::to_string(index)), ".txt", *names);
        // A refused begin has already cleared file.ok, so export_database reports it after this
        // return.
        if (!begin_file(file, folder + name))
            return;
        // A text file ends in a line end, which a memo, like the file
        // kestrel-make made it of, leaves out.
        file.bytes += text;
        file.bytes += '\n';
        end_file(file);
    }
}

// ---- contacts

std::string phone_type(unsigned label)
{
    // Other, main and unknown labels all fall to "voice"; export_contact adds the device's label
    // to tell them apart. E-mail is handled before this is called.
    switch (label) {
    case phone_work: return "work,voice";
    case phone_home: return "home,voice";
    case phone_fax: return "fax";
    case phone_pager: return "pager";
    case phone_mobile: return "cell";
    default: return "voice";
    }
}

/// A name field split at its 0x01: the written form and its reading.
void split_reading(const std::string& bytes, std::string& written, std::string& reading)
{
    // Must run on the raw bytes, before decoding, so that each half is decoded alone. Without a
    // mark the whole field is the written form.
    const std::size_t mark = bytes.find('\x01');
    written = bytes.substr(0, mark);
    reading = mark == std::string::npos ? std::string() : bytes.substr(mark + 1);
}

// Escapes a semicolon in the value, which would otherwise start the next component of N or ADR.
std::string component(const std::string& utf8)
{
    return escape_text(utf8);
}

void export_contact(const Contact& contact, const PimInfo& info, const RecordState& state,
                    const ExportSettings& settings, FileOut& file)
{
    auto field = [&](int k) { return decoded(settings, contact.fields[k]); };
    std::string last, last_reading, first, first_reading;
    split_reading(contact.fields[field_last], last, last_reading);
    split_reading(contact.fields[field_first], first, first_reading);
    last = decoded(settings, last);
    first = decoded(settings, first);
    last_reading = decoded(settings, last_reading);
    first_reading = decoded(settings, first_reading);
    const std::string company = field(field_company);
    line(file, "BEGIN:VCARD");
    line(file, "VERSION:3.0");
    // N has five components in fixed order: family, given, additional, prefixes and suffixes. The
    // closing semicolons keep the last three present but empty.
    line(file, "N:" + component(last) + ";" + component(first) + ";;;");
    // The display name falls back step by step: "First Last", whichever of the two exists, the
    // company, then a fixed text, so FN is never empty.
    std::string full = first;
    if (!last.empty())
        full += (full.empty() ? "" : " ") + last;
    if (full.empty())
        full = company.empty() ? "(no name)" : company;
    line(file, "FN:" + escape_text(full));
    // Readings let a program sort names by sound. SORT-STRING puts the family name first, the
    // reverse of FN.
    if (!last_reading.empty() || !first_reading.empty()) {
        std::string sort = last_reading;
        if (!first_reading.empty())
            sort += (sort.empty() ? "" : " ") + first_reading;
        text_line(file, "SORT-STRING", sort);
        text_line(file, "X-PHONETIC-LAST-NAME", last_reading);
        text_line(file, "X-PHONETIC-FIRST-NAME", first_reading);
    }
    if (!company.empty())
        line(file, "ORG:" + component(company));
    text_line(file, "TITLE", field(field_title));
    // One filled part is enough for the line. The first two components, post office box and
    // extended address, stay empty so that the street lands in the third.
    if (contact.has(field_address) || contact.has(field_city) || contact.has(field_state) ||
        contact.has(field_zip) || contact.has(field_country))
        line(file, "ADR:;;" + component(field(field_address)) + ";" + component(field(field_city)) + ";" +
                       component(field(field_state)) + ";" + component(field(field_zip)) + ";" +
                       component(field(field_country)));
    for (int k = 0; k < 5; ++k) {
        if (!contact.has(field_phone1 + k))
            continue;
        const unsigned label = contact.phone_labels[k];
        // display_phone counts the five phone fields from 0, as k does; the number the device
        // shows in its list becomes the preferred one.
        const bool preferred = contact.display_phone == static_cast<unsigned>(k);
        const std::string value = escape_text(field(field_phone1 + k));
        // A phone field may hold an e-mail address, which needs its own property instead of TEL.
        if (label == phone_email) {
            line(file, std::string("EMAIL;TYPE=internet") + (preferred ? ",pref" : "") + ":" + value);
            continue;
        }
        std::string name = "TEL;TYPE=" + phone_type(label) + (preferred ? ",pref" : "");
        // vCard 3.0 has no word for these; the device's label keeps them apart.
        if (label == phone_other || label == phone_main || label > phone_mobile) {
            const std::string shown = decoded(settings, phone_label_text(info, label));
            // An empty label falls back to an English word. The value goes through
            // parameter_value, since a colon in it would otherwise end the parameters early.
            name += ";X-PALM-LABEL=" +
                    parameter_value(shown.empty() ? (label == phone_main ? "Main" : "Other") : shown);
        }
        line(file, name + ":" + value);
    }
    for (int k = 0; k < 4; ++k) {
        if (!contact.has(field_custom1 + k))
            continue;
        // Numbered by field, not by how many were written: with only the third field filled, the
        // line is X-PALM-CUSTOM3.
        std::string name = "X-PALM-CUSTOM" + std::to_string(k + 1);
        const std::string label = decoded(settings, info.labels[field_custom1 + k]);
        if (!label.empty())
            name += ";X-PALM-LABEL=" + parameter_value(label);
        line(file, name + ":" + escape_text(field(field_custom1 + k)));
    }
    text_line(file, "NOTE", field(field_note));
    put_record_state(file, settings, state, true);
    line(file, "END:VCARD");
}

// ---- calendars

std::string uid_of(const DatabaseImage& db, std::size_t index)
{
    // Built from the database's creation date and the record's own id, so exporting again gives
    // the same UID and a calendar program can match the entry to the one it holds. The creation
    // date separates records with equal ids in different databases.
    return "UID:" + std::to_string(db.header.creation_date) + "-" +
           std::to_string(read_record_entry(db, index).unique_id) + "@" + uid_domain;
}

std::string stamp_of(const DatabaseImage& db, const ExportSettings& settings)
{
    // Without a given stamp the database's modification date serves, not the clock, so an
    // unchanged database exports to the same bytes.
    return "DTSTAMP:" + utc_value(settings.stamp_given ? settings.stamp : unix_time_of(db.header.modification_date));
}

void begin_calendar(FileOut& file)
{
    line(file, "BEGIN:VCALENDAR");
    line(file, "VERSION:2.0");
    line(file, "PRODID:-//kestrel//kestrel-dump " KESTREL_VERSION "//EN");
    line(file, "CALSCALE:GREGORIAN");
}

// Sunday is 0, matching the bit order of repeat_on in weekly repeats and its remainder by 7 in
// monthly ones.
const char* const day_words[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

/// The rule of a repeat starting on start, timed or not; empty for none.
std::string rule_of(const Repeat& r, std::uint16_t start, bool timed)
{
    std::string rule = "RRULE:FREQ=";
    switch (r.type) {
    case repeat_daily: rule += "DAILY"; break;
    case repeat_weekly: rule += "WEEKLY"; break;
    case repeat_monthly_by_day:
    case repeat_monthly_by_date: rule += "MONTHLY"; break;
    case repeat_yearly: rule += "YEARLY"; break;
    // No repeat, or a type not known here, gives an empty rule.
    default: return "";
    }
    // An interval of one is the default in iCalendar and is left out; so is a frequency of 0.
    if (r.frequency > 1)
        rule += ";INTERVAL=" + std::to_string(r.frequency);
    // UNTIL must have the same value type as DTSTART. A timed rule ends at 23:59:59 so that an
    // occurrence at, say, 14:00 on the last day still counts.
    if (r.end != no_date && date_valid(r.end))
        rule += ";UNTIL=" + (timed ? date_value(r.end) + "T235959" : date_value(r.end));
    if (r.type == repeat_weekly) {
        std::string days;
        // One bit a day from Sunday up: 0x2A has bits 1, 3 and 5 set and gives MO,WE,FR. WKST
        // matters once the interval exceeds one, since it decides which days share a week.
        for (int d = 0; d < 7; ++d)
            if ((r.repeat_on >> d & 1) != 0)
                days += std::string(days.empty() ? "" : ",") + day_words[d];
        rule += ";BYDAY=" + days + ";WKST=" + (r.start_of_week == 1 ? "MO" : "SU");
    } else if (r.type == repeat_monthly_by_day) {
        // The value packs week and weekday: 16 is week 2, day 2, hence 3TU, the third Tuesday.
        // Week 4 means the last one, so 30 gives -1TU.
        const int week = r.repeat_on / 7;
        rule += ";BYDAY=" + std::string(week == 4 ? "-1" : std::to_string(week + 1)) + day_words[r.repeat_on % 7];
    } else if (r.type == repeat_monthly_by_date) {
        const int day = date_day(start);
        if (day <= 28) {
            rule += ";BYMONTHDAY=" + std::to_string(day);
        } else {
            // The device falls back to the month's last day where the day is missing.
            rule += ";BYMONTHDAY=28";
            // For day 31 the list is 28,29,30,31, and BYSETPOS=-1 takes the last of them the month
            // has: 30 in April, 28 in February of a common year. A plain BYMONTHDAY=31 would skip
            // those months.
            for (int d = 29; d <= day; ++d)
                rule += "," + std::to_string(d);
            rule += ";BYSETPOS=-1";
        }
    } else if (r.type == repeat_yearly && date_month(start) == 2 && date_day(start) == 29) {
        // The same device for 29 February: the 28th stands in during common years, which a plain
        // yearly rule would pass over.
        rule += ";BYMONTH=2;BYMONTHDAY=28,29;BYSETPOS=-1";
    }
    return rule;
}

// All reasons to leave an appointment out are checked before BEGIN:VEVENT, so a rejected one
// leaves no half-written event behind.
void export_event(const DatabaseImage& db, std::size_t index, PimApplication application, const Appointment& a,
                  const RecordState& state, const ExportSettings& settings, FileOut& file,
                  std::vector<PimProblem>& problems)
{
    if (!date_valid(a.date)) {
        problems.push_back({index, "the appointment's date is invalid; it is left out"});
        return;
    }
    std::uint16_t start = a.date;
    if (a.repeats) {
        if (a.repeat.end != no_date && date_valid(a.repeat.end) && a.repeat.end < a.date) {
            problems.push_back({index, "the appointment repeats until before it starts; it is left out"});
            return;
        }
        // iCalendar counts DTSTART as an occurrence even when the rule does not match it. A weekly
        // Tuesday event dated on a Monday must therefore start on the Tuesday, or it would show on
        // the Monday too.
        std::int32_t first = 0;
        if (!first_occurrence(a, first)) {
            problems.push_back({index, "the appointment repeats on no day; it is left out"});
            return;
        }
        start = date_of_day(first);
    }
    // A start hour or minute out of range turns the entry into an all-day event instead of
    // dropping it.
    const bool timed = a.timed() && a.start_hour <= 23 && a.start_minute <= 59;
    line(file, "BEGIN:VEVENT");
    line(file, uid_of(db, index));
    line(file, stamp_of(db, settings));
    if (timed) {
        line(file, "DTSTART:" + time_value(start, a.start_hour, a.start_minute));
        // Hour and minute are packed into one number so that a single comparison orders them: 9:30
        // is 9 * 256 + 30 = 2334. An end before the start is left out, not mended.
        const int end = a.end_hour << 8 | a.end_minute;
        if (a.end_hour <= 23 && a.end_minute <= 59 && end >= (a.start_hour << 8 | a.start_minute))
            line(file, "DTEND:" + time_value(start, a.end_hour, a.end_minute));
    } else {
        line(file, "DTSTART;VALUE=DATE:" + date_value(start));
        // DTEND is exclusive, so a one-day event ends on the next day. Where no next date can be
        // given it is omitted, and iCalendar then takes a single day.
        const std::uint16_t next = date_of_day(day_number(start) + 1);
        if (next != no_date)
            line(file, "DTEND;VALUE=DATE:" + date_value(next));
    }
    if (a.repeats) {
        // Takes the day of the month from the appointment's own date, not from the moved start.
        line(file, rule_of(a.repeat, a.date, timed));
        // An exception removes an occurrence only if it equals it in value type and time, so it
        // repeats the form and the time of DTSTART.
        for (std::uint16_t exception : a.exceptions)
            if (date_valid(exception))
                line(file, timed ? "EXDATE:" + time_value(exception, a.start_hour, a.start_minute)
                                 : "EXDATE;VALUE=DATE:" + date_value(exception));
    }
    const std::string summary = decoded(settings, a.description);
    text_line(file, "SUMMARY", summary);
    text_line(file, "DESCRIPTION", decoded(settings, a.note));
    text_line(file, "LOCATION", decoded(settings, a.location));
    put_record_state(file, settings, state, application == PimApplication::calendar);
    // The check on unit also keeps the index into units within its three entries.
    if (a.alarm && a.advance >= 0 && a.unit <= alarm_days) {
        static const char* const units[] = {"M", "H", "D"};
        line(file, "BEGIN:VALARM");
        line(file, "ACTION:DISPLAY");
        // A DISPLAY alarm must have a description, so an untitled appointment gets a fixed word.
        line(file, "DESCRIPTION:" + escape_text(summary.empty() ? "Reminder" : summary));
        // In a duration the T stands before hours and minutes only: ten minutes ahead is -PT10M,
        // three days ahead is -P3D.
        line(file, std::string("TRIGGER:-P") + (a.unit == alarm_days ? "" : "T") + std::to_string(a.advance) +
                       units[a.unit]);
        line(file, "END:VALARM");
    }
    line(file, "END:VEVENT");
}

// Writes one VTODO. Invalid dates drop only their own lines, not the task, and nothing is added to
// the problems here.
void export_task(const DatabaseImage& db, std::size_t index, const Task& task, const RecordState& state,
                 const ExportSettings& settings, FileOut& file)
{
    line(file, "BEGIN:VTODO");
    line(file, uid_of(db, index));
    line(file, stamp_of(db, settings));
    // A rule needs a DTSTART to count from, so both depend on a valid start. The dates carry no
    // time, hence the false passed to rule_of.
    if (task.repeats && date_valid(task.repeat_start)) {
        line(file, "DTSTART;VALUE=DATE:" + date_value(task.repeat_start));
        const std::string rule = rule_of(task.repeat, task.repeat_start, false);
        if (!rule.empty())
            line(file, rule);
    }
    if (task.due != no_date && date_valid(task.due))
        line(file, "DUE;VALUE=DATE:" + date_value(task.due));
    text_line(file, "SUMMARY", decoded(settings, task.description));
    text_line(file, "DESCRIPTION", decoded(settings, task.note));
    // Spreads the device's five steps over iCalendar's nine: 1, 2, 3, 4, 5 become 1, 3, 5, 7, 9.
    // Other values write no priority, which iCalendar reads as undefined.
    if (task.priority >= 1 && task.priority <= 5)
        line(file, "PRIORITY:" + std::to_string(2 * task.priority - 1));
    if (task.completed) {
        line(file, "STATUS:COMPLETED");
        line(file, "PERCENT-COMPLETE:100");
    } else {
        line(file, "STATUS:NEEDS-ACTION");
    }
    put_record_state(file, settings, state, true);
    line(file, "END:VTODO");
}

// Puts all records into a single file, unlike export_memos. The file is begun before the first
// record, so a database without records still gives one.
void export_records(const DatabaseImage& db, PimApplication application, const std::string& name,
                    const ExportSettings& settings, FileOut& file, std::vector<PimProblem>& problems)
{
    PimInfo info;
    read_info(db, application, info);
    if (!begin_file(file, name))
        return;
    // Tasks count as calendar here too; only an address file goes without the VCALENDAR frame.
    const bool calendar = application != PimApplication::address;
    if (calendar)
        begin_calendar(file);
    std::vector<PimProblem> ignored;
    for (std::size_t index = 0; index < db.entries_present && file.ok; ++index) {
        const BlockSpan span = record_span(db, index);
        const RecordState state = record_state(db, index, application, info, span, problems);
        if (state.skip)
            continue;
        // One record at a time: its bytes, its fields, its lines.
        const ByteSpan record{db.bytes + span.start, span.length};
        // Cleared for each record, so the list does not grow with the database.
        ignored.clear();
        switch (application) {
        case PimApplication::address: {
            Contact contact;
            read_contact(record, index, contact, ignored);
            export_contact(contact, info, state, settings, file);
            break;
        }
        case PimApplication::datebook:
        case PimApplication::calendar: {
            Appointment appointment;
            read_appointment(record, application, index, appointment, ignored);
            export_event(db, index, application, appointment, state, settings, file, problems);
            break;
        }
        // Takes the task databases: memos have their own function, and export_database has turned
        // away what cannot be exported.
        default: {
            Task task;
            read_task(record, application, index, task, ignored);
            export_task(db, index, task, state, settings, file);
            break;
        }
        }
        maybe_flush(file);
    }
    if (calendar)
        line(file, "END:VCALENDAR");
    end_file(file);
}

// Windows treats these names as devices in any case and with any extension, so only the part
// before the first dot counts, without its trailing spaces: "nul.tar.gz" and "con .txt" both
// match.
bool windows_reserved(const std::string& name)
{
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    std::string upper;
    for (char c : stem)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
        return true;
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

/// The length of the UTF-8 sequence a byte leads, 0 for one that leads none.
std::size_t sequence_length(unsigned char byte)
{
    // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 and up would pass U+10FFFF, so they
    // lead nothing, nor do the continuation bytes 0x80 to 0xBF.
    if (byte < 0x80)
        return 1;
    if (byte >= 0xC2 && byte <= 0xDF)
        return 2;
    if (byte >= 0xE0 && byte <= 0xEF)
        return 3;
    if (byte >= 0xF0 && byte <= 0xF4)
        return 4;
    return 0;
}

/// Whether a whole sequence of length n starts at text[at].
bool whole_sequence(const std::string& text, std::size_t at, std::size_t n)
{
    // False for a length of 0 as well, so callers can pass on the result of sequence_length
    // unchecked and then step over the one bad byte.
    if (n == 0 || at + n > text.size())
        return false;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80)
            return false;
    return true;
}

// Also takes dots from the front, so ".." becomes empty, and sanitized_name then uses its
// fallback.
void trim_spaces_and_dots(std::string& name)
{
    const std::size_t first = name.find_first_not_of(" .");
    if (first == std::string::npos) {
        name.clear();
        return;
    }
    name.erase(0, first);
    name.erase(name.find_last_not_of(" .") + 1);
}

}  // namespace

// Callers can tell a database of no known application from one that is known but has no export.
Exportable exportable(PimApplication application)
{
    switch (application) {
    case PimApplication::none: return Exportable::unknown;
    case PimApplication::contacts: return Exportable::not_offered;
    default: return Exportable::yes;
    }
}

// For memos this is the folder, so no extension is added. The default covers kinds that cannot be
// exported too, so ask exportable first.
std::string export_output_name(PimApplication application, const std::string& base)
{
    switch (application) {
    case PimApplication::memo:
    case PimApplication::memos: return base;
    case PimApplication::address: return base + ".vcf";
    default: return base + ".ics";
    }
}

// A database that cannot be exported returns true with the target untouched; problems with single
// records do not make the result false.
bool export_database(const DatabaseImage& db, const std::string& base, const ExportSettings& settings,
                     const ExportTarget& target, std::vector<PimProblem>& problems)
{
    const PimApplication application = pim_application(db.header);
    if (exportable(application) != Exportable::yes)
        return true;
    FileOut file{&target, {}};
    if (application == PimApplication::memo || application == PimApplication::memos)
        export_memos(db, application, base, settings, file, problems);
    else
        export_records(db, application, export_output_name(application, base), settings, file, problems);
    return file.ok;
}

// Walks the text by whole UTF-8 sequences and replaces what a file name cannot hold, so the result
// is a single path component. The fallback is returned as given, without this treatment.
std::string sanitized_name(const std::string& utf8, const std::string& fallback)
{
    std::string name;
    std::size_t characters = 0;
    // A blank is only remembered here and written before the next piece. Runs of spaces and tabs
    // thus shrink to one, and those at either end vanish.
    bool space = false;
    for (std::size_t at = 0; at < utf8.size();) {
        const unsigned char byte = static_cast<unsigned char>(utf8[at]);
        std::size_t n = sequence_length(byte);
        std::string piece;
        if (!whole_sequence(utf8, at, n)) {
            // Each byte of a broken sequence becomes its own underscore.
            piece = "_";
            n = 1;
        } else if (byte == ' ' || byte == '\t') {
            space = true;
            at += 1;
            continue;
        } else if (n == 1 && (byte < 0x20 || byte == 0x7F || std::strchr("/\\:*?\"<>|", byte) != nullptr)) {
            // Slashes would split the path, and Windows allows none of the others in a name.
            piece = "_";
        } else if (n == 2 && byte == 0xC2 && static_cast<unsigned char>(utf8[at + 1]) < 0xA0) {
            // The C1 controls.
            piece = "_";
        } else {
            piece = utf8.substr(at, n);
        }
        at += n;
        if (space && !name.empty()) {
            if (characters + 1 > max_name_characters || name.size() + 1 > max_name_bytes)
                break;
            name += ' ';
            ++characters;
        }
        space = false;
        // Tested before a piece is added, so a cut never falls inside a UTF-8 sequence.
        if (characters + 1 > max_name_characters || name.size() + piece.size() > max_name_bytes)
            break;
        name += piece;
        ++characters;
    }
    // Comes after the cut, which may itself leave a dot or a space at the end; Windows drops those
    // from names.
    trim_spaces_and_dots(name);
    if (name.empty())
        return fallback;
    if (windows_reserved(name))
        name = "_" + name;
    return name;
}

// The result serves for comparing only; the names written keep their own spelling.
std::string name_key(const std::string& name)
{
    // The capitals a case-insensitive file system takes as their small
    // letters: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
    std::string key;
    for (std::size_t at = 0; at < name.size();) {
        const unsigned char byte = static_cast<unsigned char>(name[at]);
        std::size_t n = sequence_length(byte);
        if (!whole_sequence(name, at, n))
            n = 1;
        std::uint32_t c = byte;
        // Joins the two bytes into a code point: C3 89 gives 3 * 64 + 9 = 0xC9, which folds to
        // 0xE9.
        if (n == 2)
            c = (byte & 0x1Fu) << 6 | (static_cast<unsigned char>(name[at + 1]) & 0x3Fu);
        // Longer sequences lie outside the folded ranges and are copied unchanged.
        if (n > 2 || (n == 2 && c < 0x80)) {
            key.append(name, at, n);
            at += n;
            continue;
        }
        // Most ranges keep their small letters a fixed distance away; 0xD7 is the multiplication
        // sign and has none. In Latin Extended-A capital and small letter alternate, the capital
        // even in some stretches and odd in others: 0x100 goes to 0x101, 0x139 to 0x13A. 0x130 is
        // left out because its small letter is not the next code.
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB) ||
            (c >= 0x410 && c <= 0x42F))
            c += 0x20;
        else if (c >= 0x400 && c <= 0x40F)
            c += 0x50;
        else if (((c >= 0x100 && c <= 0x137 && c != 0x130) || (c >= 0x14A && c <= 0x177)) && c % 2 == 0)
            c += 1;
        else if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1)
            c += 1;
        char bytes[4];
        key.append(bytes, encode_utf8(static_cast<char32_t>(c), bytes));
        at += n;
    }
    return key;
}

// Records the chosen name in taken, so each call must pass the list of the folder the name goes
// into. With "Memo.txt" taken, the stem "memo" gives "memo (2).txt".
std::string unique_name(const std::string& stem, const std::string& extension, std::vector<std::string>& taken)
{
    std::string name = stem + extension;
    // The number goes before the extension, and the whole name is compared, so "a" with ".txt"
    // does not clash with a folder "a".
    for (int n = 2; std::find(taken.begin(), taken.end(), name_key(name)) != taken.end(); ++n)
        name = stem + " (" + std::to_string(n) + ")" + extension;
    taken.push_back(name_key(name));
    return name;
}

std::string export_base_name(const std::string& path)
{
    std::string name = path;
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    // The length test keeps a file named just ".pdb" from losing its whole name; it ends up as
    // "pdb". Comparing keys accepts ".PDB" as well.
    if (name.size() > 4 && name_key(name.substr(name.size() - 4)) == ".pdb")
        name.resize(name.size() - 4);
    return sanitized_name(name, "database");
}

// Folds at 75 bytes, the iCalendar and vCard limit, which does not count the line end. Bytes are
// counted but whole sequences moved, so no character is split.
void put_content_line(const std::string& text, std::string& out)
{
    std::size_t used = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = sequence_length(static_cast<unsigned char>(text[at]));
        if (!whole_sequence(text, at, n))
            n = 1;
        if (used + n > 75) {
            out += "\r\n ";
            // The space that marks a continuation counts toward its line: 80 ASCII letters give
            // 75, then the space and 5 more.
            used = 1;
        }
        out.append(text, at, n);
        used += n;
        at += n;
    }
    out += "\r\n";
}

// Escapes for a TEXT value, so it must be applied once and to the value alone, not to the
// separators around it. CR LF becomes one \n because the CR is dropped and the LF escaped; a lone
// CR becomes \n itself.
std::string escape_text(const std::string& utf8)
{
    std::string out;
    for (std::size_t k = 0; k < utf8.size(); ++k) {
        const char c = utf8[k];
        if (c == '\\' || c == ',' || c == ';')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += k + 1 < utf8.size() && utf8[k + 1] == '\n' ? "" : "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            // No control but the tab may stand in a content line.
            out += ' ';
        else if (c == 0x7F)
            out += ' ';
        else
            out += c;
    }
    return out;
}

}  // namespace kestrel
