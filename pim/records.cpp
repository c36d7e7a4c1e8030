/*
 * Decodes the application info blocks and records of the built-in memo, contact, appointment and
 * task databases into plain structs, and appends what it finds odd to a caller's problem list
 * instead of failing. The application chosen from the database header selects the layout the other
 * readers use. Record readers reset their output and then walk the bytes through one bounded
 * Reader, so a truncated record keeps defaults for what was not reached. Dates stay packed in 16
 * bits and become day counts for calendar arithmetic, on which the repeat functions build. Order
 * checking carries state from one appointment to the next, so it needs them in record order.
 */
#include "pim/records.h"

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"

namespace kestrel {

namespace {

/// One record's bytes, read from the front; nothing is ever read past size.
struct Reader {
    // Borrowed, not owned: the record's bytes must outlive the Reader. Strings are copied out of
    // it, so the results don't depend on it afterwards.
    const unsigned char* bytes;
    std::size_t size;
    // Never moves past size, since each take checks left() before advancing. left() is an unsigned
    // subtraction and would wrap to a huge count if that were broken.
    std::size_t at = 0;
    std::size_t left() const { return size - at; }
};

// On failure neither the position nor the value changes, so a caller's default survives a short
// record. The wider takes below behave the same way.
bool take_u8(Reader& reader, std::uint8_t& value)
{
    if (reader.left() < 1)
        return false;
    value = reader.bytes[reader.at++];
    return true;
}

bool take_u16(Reader& reader, std::uint16_t& value)
{
    // Both bytes must be there before either is used: with one byte left nothing is consumed, and
    // that byte still counts as left over.
    if (reader.left() < 2)
        return false;
    value = load_be16(reader.bytes + reader.at);
    reader.at += 2;
    return true;
}

bool take_u32(Reader& reader, std::uint32_t& value)
{
    if (reader.left() < 4)
        return false;
    value = load_be32(reader.bytes + reader.at);
    reader.at += 4;
    return true;
}

// How a string read ended. An empty string, just a zero byte, is whole; none means that not even
// one byte was left, so the string's zero is missing too.
enum class Taken { none, whole, unterminated };

/// A string up to its zero; without one, the bytes to the record's end.
Taken take_string(Reader& reader, std::string& text)
{
    if (reader.left() == 0)
        return Taken::none;
    const unsigned char* start = reader.bytes + reader.at;
    const unsigned char* end = start + reader.left();
    // The search stops at the record's end, so a missing zero shows up as zero == end and not as a
    // read beyond the buffer.
    const unsigned char* zero = std::find(start, end, 0);
    text.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(zero - start));
    if (zero == end) {
        // All remaining bytes went into the text, so nothing is left. The next string read from
        // this record then gives Taken::none.
        reader.at = reader.size;
        return Taken::unterminated;
    }
    // The extra 1 steps over the zero, which is not part of the text: "abc" advances the reader by
    // 4.
    reader.at += text.size() + 1;
    return Taken::whole;
}

// Appends only; nothing here clears the list, so one list can gather the problems of a whole
// database. Severity is error unless the caller passes note.
void report(std::vector<PimProblem>& problems, std::uint64_t index, std::string what,
            PimSeverity severity = PimSeverity::error)
{
    problems.push_back({index, std::move(what), severity});
}

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

/// A string read where the record must hold one, its damage reported by the field's name.
void read_field(Reader& reader, std::string& text, const char* field, std::uint64_t index,
                std::vector<PimProblem>& problems)
{
    // Both kinds of damage are reported but neither stops the caller. After an unterminated field,
    // a following read_field on the same reader reports that the record ends before its field.
    switch (take_string(reader, text)) {
    case Taken::none:
        report(problems, index, std::string("the record ends before its ") + field);
        break;
    case Taken::unterminated:
        report(problems, index, std::string("the ") + field + " has no zero: a device reads past the record");
        break;
    case Taken::whole:
        break;
    }
}

// Must come after the last field has been read, because whatever the reader still holds is counted
// as surplus. It reports a note, not an error.
void report_tail(const Reader& reader, std::uint64_t index, std::vector<PimProblem>& problems)
{
    if (reader.left() > 0)
        report(problems, index, number(reader.left()) + " bytes after the last field, kept as they are",
               PimSeverity::note);
}

// Only reports; it does not stop the reading. The takes that follow fail by themselves where the
// bytes run out, so a short record still yields the fields that fit.
void report_short(std::size_t size, std::size_t least, const char* what, std::uint64_t index,
                  std::vector<PimProblem>& problems)
{
    if (size < least)
        report(problems, index,
               "the record is " + number(size) + " bytes, fewer than the " + number(least) + " of " + what);
}

std::string date_text(std::uint16_t date)
{
    // snprintf cuts at the buffer's size, so the text stays terminated whatever the date holds.
    // The raw value is printed as well, because an invalid date may not be recognisable from its
    // year, month and day.
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d (0x%04X)", date_year(date), date_month(date),
                  date_day(date), static_cast<unsigned>(date));
    return text;
}

// Treats no_date as a legitimate absence, which suits optional dates. An appointment's own date is
// mandatory and so is tested with date_valid directly.
void check_date(std::uint16_t date, const char* what, std::uint64_t index, std::vector<PimProblem>& problems)
{
    if (date != no_date && !date_valid(date))
        report(problems, index, std::string("invalid ") + what + " " + date_text(date));
}

// Compares exactly four bytes, so neither header field needs a terminating zero, while the type
// and creator passed in must hold at least four characters. Case matters.
bool type_is(const DatabaseHeader& header, const char* type, const char* creator)
{
    return std::memcmp(header.type, type, 4) == 0 && std::memcmp(header.creator, creator, 4) == 0;
}

constexpr std::size_t classic_info_size = 282;

}  // namespace

// Type and creator must both match: a database with a known creator but another type than DATA
// gives PimApplication::none.
PimApplication pim_application(const DatabaseHeader& header)
{
    static const struct {
        const char* creator;
        PimApplication application;
    } known[] = {{"memo", PimApplication::memo},     {"addr", PimApplication::address},
                 {"date", PimApplication::datebook}, {"todo", PimApplication::todo},
                 {"PMem", PimApplication::memos},    {"PTod", PimApplication::tasks},
                 {"PDat", PimApplication::calendar}, {"PAdd", PimApplication::contacts}};
    for (const auto& k : known)
        if (type_is(header, "DATA", k.creator))
            return k.application;
    return PimApplication::none;
}

// Gives an empty string, not null, for none, so the result can be joined into a message without a
// test.
const char* application_name(PimApplication application)
{
    switch (application) {
    case PimApplication::memo: return "Memo Pad";
    case PimApplication::address: return "Address Book";
    case PimApplication::datebook: return "Date Book";
    case PimApplication::todo: return "To Do";
    case PimApplication::memos: return "Memos";
    case PimApplication::tasks: return "Tasks";
    case PimApplication::calendar: return "Calendar";
    case PimApplication::contacts: return "Contacts";
    case PimApplication::none: break;
    }
    return "";
}

// The older and newer application of each pair share a word, since their records describe the same
// kind of thing.
const char* record_kind(PimApplication application)
{
    switch (application) {
    case PimApplication::memo:
    case PimApplication::memos: return "memo";
    case PimApplication::address:
    case PimApplication::contacts: return "contact";
    case PimApplication::datebook:
    case PimApplication::calendar: return "event";
    case PimApplication::todo:
    case PimApplication::tasks: return "task";
    case PimApplication::none: break;
    }
    return "";
}

// ---- dates

int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month outside 1 to 12 can come straight from a damaged packed date. Returning 0 keeps the
    // table index in range and makes date_valid reject every day of such a month.
    if (month < 1 || month > 12)
        return 0;
    // Century years are leap only when 400 divides them: 2000 has a 29 February, 1900 would not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool date_valid(std::uint16_t date)
{
    const int day = date_day(date);
    return day >= 1 && day <= days_in_month(date_year(date), date_month(date));
}

// Packs the years since 1904 above four bits of month and five of day: 2000-02-29 gives 96 << 9 |
// 2 << 5 | 29, which is 0xC05D. Nothing is checked, so the caller must pass a year from 1904 to
// 2031 and a month and day that fit their bits. With the year on top, packed dates compare in
// calendar order as plain integers.
std::uint16_t make_date(int year, int month, int day)
{
    return static_cast<std::uint16_t>((year - 1904) << 9 | month << 5 | day);
}

// Expects a valid date; callers here test date_valid first or pass a date built from fixed valid
// parts. The inverse is date_of_day.
std::int32_t day_number(std::uint16_t date)
{
    // Days from a civil date, counted from 1904-01-01 (a Friday).
    int y = date_year(date);
    const int m = date_month(date);
    const int d = date_day(date);
    // Years are counted from March, so January and February belong to the year before. That puts
    // the leap day at the end of a year, where it can't shift the months' offsets.
    y -= m <= 2;
    const int era = y / 400;
    const int yoe = y - era * 400;
    // Day of the March-based year. The factor 153 is the length of five months running from March,
    // and the division spreads it: 1 March gives 0 and 1 April (153 + 2) / 5 = 31.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days. For 1904-01-01 the era is 4 and doe is 110973, so this
    // gives 584388 + 110973 - 719468 = -24107, and the next line turns that into day 0.
    const std::int32_t since_1970 = era * 146097 + doe - 719468;
    return since_1970 + 24107;
}

std::uint16_t date_of_day(std::int32_t day)
{
    const std::int32_t z = day - 24107 + 719468;
    const std::int32_t era = z / 146097;
    const std::int32_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365, so that the last day of a leap year doesn't
    // spill into the next year. Day 0 has doe 110973, which gives 110900 / 365 = 303, and with era
    // 4 the March-based year 1903.
    const std::int32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int32_t y = yoe + era * 400;
    const std::int32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here, so 0 to 9 are March to December and 10 and 11 are January and
    // February. The lines below undo that and move January and February into the next civil year.
    const std::int32_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
    // The packed year has seven bits, 1904 to 2031. Packing a year outside that would wrap into a
    // wrong date, so callers get no_date and must test for it.
    if (y < 1904 || y > 2031)
        return no_date;
    return make_date(static_cast<int>(y), m, d);
}

// Returns 0 for Sunday to 6 for Saturday: day 0 gives (0 + 7 + 5) % 7 = 5, a Friday. Adding 7
// before the last remainder keeps the result in range for days before 1904 as well.
int weekday(std::int32_t day)
{
    // 1904-01-01 was a Friday.
    return static_cast<int>((day % 7 + 7 + 5) % 7);
}

// ---- application info

std::uint64_t app_info_size(PimApplication application)
{
    switch (application) {
    case PimApplication::memo:
    case PimApplication::todo: return classic_info_size;
    case PimApplication::datebook: return 280;
    case PimApplication::address: return 638;
    case PimApplication::memos:
    case PimApplication::tasks: return 300;
    case PimApplication::calendar: return 298;
    case PimApplication::contacts:
    case PimApplication::none: break;
    }
    return 0;
}

// Fills info with defaults first and then overwrites what the block really holds, so a missing or
// short block still gives a usable result.
void read_pim_info(PimApplication application, ByteSpan block, bool block_present, PimInfo& info,
                   std::vector<PimProblem>& problems)
{
    info = PimInfo{};
    // A fresh block names slot 0 Unfiled; without one, that is what the device starts with.
    info.categories.names[0] = "Unfiled";
    const std::uint64_t expected = app_info_size(application);
    if (!block_present) {
        // A missing block is only a note, and is not mentioned at all for the Date Book or for
        // applications with no expected size.
        if (expected > 0 && application != PimApplication::datebook)
            report(problems, app_info_problem, "the database has no application info: the application may "
                                               "make it afresh",
                   PimSeverity::note);
        return;
    }
    // Category problems go to a list of their own first, because whether they count depends on the
    // application and the block's size. Writing straight to problems would report a zero-filled
    // Date Book block as damaged.
    std::vector<PimProblem> category_problems;
    Categories categories;
    info.present = read_categories(block, categories, category_problems);
    if (application == PimApplication::datebook && block.size >= category_block_size) {
        // The Date Book zero-fills its block: it keeps no categories, and all-zero IDs are no damage.
        info.present = false;
    } else {
        if (info.present)
            info.categories = categories;
        // In a block too short to hold the categories, the faults found in them would only restate
        // that shortness, so they are dropped.
        if (block.size >= category_block_size)
            problems.insert(problems.end(), category_problems.begin(), category_problems.end());
    }
    if (block.size < expected) {
        report(problems, app_info_problem,
               "the application info is " + number(block.size) + " bytes, fewer than the " + number(expected) +
                   " of " + application_name(application) + ": the rest is taken as its defaults");
    }
    const unsigned char* b = block.bytes;
    // Each setting falls back by itself when its offset lies beyond the block, so a truncated
    // block loses only the settings past its end.
    auto byte_at = [&](std::size_t at, std::uint8_t fallback) { return at < block.size ? b[at] : fallback; };
    switch (application) {
    case PimApplication::memo:
    case PimApplication::todo: info.sort_order = byte_at(280, 0); break;
    case PimApplication::datebook: info.start_of_week = byte_at(278, 0); break;
    case PimApplication::memos:
    case PimApplication::tasks: info.sort_order = byte_at(298, 0); break;
    case PimApplication::calendar: info.start_of_week = byte_at(296, 0); break;
    case PimApplication::address: {
        // The four bytes sit at 278 to 281, so all 282 must be present before they are loaded.
        if (block.size >= 282)
            info.dirty_labels = load_be32(b + 278);
        for (int k = 0; k < 22; ++k) {
            const std::size_t at = 282 + static_cast<std::size_t>(k) * 16;
            // Stops at the first label that doesn't fit whole, leaving it and the later ones at
            // their defaults. The 22 slots of 16 bytes run from 282 to 634, where the country byte
            // follows.
            if (at + 16 > block.size)
                break;
            // The search is limited to the slot: a label that fills all 16 bytes without a zero is
            // taken whole and doesn't run on into the next one.
            const unsigned char* end = std::find(b + at, b + at + 16, 0);
            info.labels[k].assign(reinterpret_cast<const char*>(b + at), static_cast<std::size_t>(end - (b + at)));
        }
        info.country = byte_at(634, 0);
        // Only the lowest bit counts; the others in this byte are ignored.
        info.sort_by_company = (byte_at(636, 0) & 1) != 0;
        break;
    }
    case PimApplication::contacts:
    case PimApplication::none: break;
    }
}

// ---- memos

void read_memo(ByteSpan record, PimApplication application, std::uint64_t index, Memo& memo,
               std::vector<PimProblem>& problems)
{
    Reader reader{record.bytes, record.size};
    memo = Memo{};
    switch (take_string(reader, memo.text)) {
    case Taken::none:
        report(problems, index, "the record is empty: Memo Pad expects at least the memo's zero");
        return;
    case Taken::unterminated:
        report(problems, index, "the memo has no zero: a device reads past the record");
        break;
    case Taken::whole:
        break;
    }
    // The zero counts towards the limit, so 4095 characters still fit in 4096 bytes while 4096 are
    // reported. The check applies to Memo Pad only, not to Memos.
    if (application == PimApplication::memo && memo.text.size() + 1 > memo_max_record)
        report(problems, index,
               "the memo takes " + number(memo.text.size() + 1) +
                   " bytes with its zero, more than the 4096 Memo Pad edits");
    if (reader.left() > 0)
        report(problems, index,
               number(reader.left()) + " bytes after the memo's zero, which a device does not show",
               PimSeverity::note);
}

// ---- contacts

const std::string& phone_label_text(const PimInfo& info, unsigned label)
{
    static const std::string none;
    if (label <= phone_email)
        return info.labels[3 + label];
    if (label <= phone_mobile)
        return info.labels[14 + label];
    return none;
}

void read_contact(ByteSpan record, std::uint64_t index, Contact& contact, std::vector<PimProblem>& problems)
{
    static const char* const names[address_field_count] = {
        "last name", "first name", "company", "phone 1", "phone 2", "phone 3", "phone 4", "phone 5",
        "address", "city", "state", "zip code", "country", "title", "custom 1", "custom 2", "custom 3",
        "custom 4", "note"};
    contact = Contact{};
    Reader reader{record.bytes, record.size};
    // Nine bytes are the fixed part: four of options, four of field mask and one of company
    // offset.
    report_short(record.size, 9, "a contact", index, problems);
    std::uint32_t options = 0;
    if (!take_u32(reader, options))
        return;
    // Each phone's label takes four bits from the bottom up, and the phone shown in the list takes
    // the next four. Options of 0x00143210 give the labels 0, 1, 2, 3, 4 and a display phone of 1,
    // meaning phone 2.
    for (int k = 0; k < 5; ++k)
        contact.phone_labels[k] = options >> (4 * k) & 0x0F;
    contact.display_phone = options >> 20 & 0x0F;
    std::uint32_t mask = 0;
    if (!take_u32(reader, mask))
        return;
    if (!take_u8(reader, contact.company_offset))
        return;
    if ((mask >> address_field_count) != 0)
        report(problems, index, "the field mask sets bits past the 19 fields", PimSeverity::note);
    // Strings are stored only for set mask bits and in ascending field order, so they must be read
    // in that order; nothing in the record names a string.
    for (int field = 0; field < address_field_count; ++field) {
        if ((mask >> field & 1) == 0)
            continue;
        const Taken taken = take_string(reader, contact.fields[field]);
        if (taken == Taken::none) {
            report(problems, index, std::string("the field mask names a ") + names[field] +
                                        " but the strings run out");
            // Once the strings run out every later field would fail the same way, so one report is
            // enough.
            break;
        }
        // Marks what was really read, which can be less than the mask claims. The checks below
        // rely on this and not on the mask.
        contact.present |= std::uint32_t{1} << field;
        if (taken == Taken::unterminated)
            report(problems, index, std::string("the ") + names[field] + " has no zero: a device reads past "
                                                                          "the record");
        else if (contact.fields[field].empty() && field != field_note)
            report(problems, index, std::string("the ") + names[field] + " is empty but its mask bit is set");
    }
    for (int k = 0; k < 5; ++k)
        if (contact.phone_labels[k] > phone_mobile)
            report(problems, index, "phone " + number(k + 1) + " has the label " + number(contact.phone_labels[k]) +
                                        ", past the 8 a device has");
    // The offset counts from the offset byte itself, so a company that comes first has 1, and last
    // and first name push it on by their lengths with zeros. "Doe" and "Ann" give 1 + 4 + 4 = 9.
    // Without a company it is 0.
    std::size_t expected_offset = 0;
    if (contact.has(field_company)) {
        expected_offset = 1;
        if (contact.has(field_last))
            expected_offset += contact.fields[field_last].size() + 1;
        if (contact.has(field_first))
            expected_offset += contact.fields[field_first].size() + 1;
    }
    if (contact.company_offset != expected_offset)
        report(problems, index, "the company field offset is " + number(contact.company_offset) + ", not " +
                                    number(expected_offset) + ": a device sorts by the wrong company");
    if (contact.display_phone > 4)
        report(problems, index, "the phone shown in the list is " + number(contact.display_phone) +
                                    ", past phone 5: the list shows it blank");
    else if (!contact.has(field_phone1 + static_cast<int>(contact.display_phone)) &&
             (contact.present >> field_phone1 & 0x1F) != 0)
        report(problems, index, "the phone shown in the list is phone " + number(contact.display_phone + 1) +
                                    ", which the record lacks: the list shows it blank");
    report_tail(reader, index, problems);
}

// ---- appointments

namespace {

/// The repeat block's own faults, shared by appointments and tasks.
void check_repeat(const Repeat& repeat, std::uint16_t start, std::uint64_t index, std::vector<PimProblem>& problems)
{
    // With an unknown type the other fields have no known meaning, so nothing more is checked. A
    // type of none likewise leaves them unused.
    if (repeat.type > repeat_yearly) {
        report(problems, index, "the repeat type is " + number(repeat.type) + ", past the 5 a device has");
        return;
    }
    if (repeat.type == repeat_none)
        return;
    if (repeat.frequency == 0)
        report(problems, index, "the repeat frequency is 0: a device divides by it");
    else if (repeat.frequency > 99)
        report(problems, index, "the repeat frequency is " + number(repeat.frequency) + ", past the 99 a device "
                                                                                        "edits");
    // The day field depends on the type: weekly uses one bit per weekday with Sunday lowest,
    // monthly by day uses a code of week times 7 plus weekday, and the rest expect 0. The last
    // Saturday is 4 * 7 + 6 = 34.
    if (repeat.type == repeat_weekly && (repeat.repeat_on & 0x7F) == 0)
        report(problems, index, "a weekly repeat on no day of the week");
    else if (repeat.type == repeat_monthly_by_day && repeat.repeat_on > 34)
        report(problems, index, "a monthly repeat on day code " + number(repeat.repeat_on) + ", past the 34 of "
                                                                                             "the last Saturday");
    else if (repeat.type != repeat_weekly && repeat.type != repeat_monthly_by_day && repeat.repeat_on != 0)
        report(problems, index, "the repeat's day field is " + number(repeat.repeat_on) +
                                    " where its type takes none");
    if (repeat.start_of_week > 1)
        report(problems, index, "the repeat's start of the week is " + number(repeat.start_of_week) +
                                    ", neither Sunday nor Monday");
    check_date(repeat.end, "repeat end date", index, problems);
    // Packed dates can be compared directly. Both must be valid first, or an already reported bad
    // date would cause a second, misleading message.
    if (repeat.end != no_date && date_valid(repeat.end) && date_valid(start) && repeat.end < start)
        report(problems, index, "the repeat ends " + date_text(repeat.end) + ", before it starts: a device "
                                                                            "shows it on no day");
}

bool read_repeat(Reader& reader, Repeat& repeat)
{
    // Testing all eight bytes at once means the takes below can't fail, so a repeat is either
    // filled completely or left as it was.
    if (reader.left() < 8)
        return false;
    std::uint8_t reserved = 0;
    take_u8(reader, repeat.type);
    take_u8(reader, reserved);
    take_u16(reader, repeat.end);
    take_u8(reader, repeat.frequency);
    take_u8(reader, repeat.repeat_on);
    take_u8(reader, repeat.start_of_week);
    take_u8(reader, reserved);
    return true;
}

// Each flag announces an optional part of an appointment. The parts follow the fixed eight bytes
// in the order alarm, repeat, exceptions, description, note and, for Calendar only, location.
constexpr std::uint16_t flag_alarm = 0x4000, flag_repeat = 0x2000, flag_note = 0x1000,
                        flag_exceptions = 0x0800, flag_description = 0x0400, flag_location = 0x0200;

}  // namespace

void read_appointment(ByteSpan record, PimApplication application, std::uint64_t index,
                      Appointment& appointment, std::vector<PimProblem>& problems)
{
    appointment = Appointment{};
    const bool calendar = application == PimApplication::calendar;
    Reader reader{record.bytes, record.size};
    report_short(record.size, 8, "an appointment", index, problems);
    // These eight bytes are mandatory. If they run out the function returns before the checks
    // further down, which would otherwise judge default values as if the record held them.
    if (!take_u8(reader, appointment.start_hour) || !take_u8(reader, appointment.start_minute) ||
        !take_u8(reader, appointment.end_hour) || !take_u8(reader, appointment.end_minute) ||
        !take_u16(reader, appointment.date) || !take_u16(reader, appointment.flags))
        return;
    // The device's packer clears only the high byte of the flags; the low bits are leftovers.
    appointment.flags &= calendar ? 0xFE00 : 0xFC00;
    const std::uint16_t flags = appointment.flags;
    if ((flags & flag_alarm) != 0) {
        std::uint8_t advance = 0;
        if (!take_u8(reader, advance) || !take_u8(reader, appointment.unit)) {
            report(problems, index, "the record ends inside its alarm");
            return;
        }
        // The advance is signed, so a byte of 0xFF becomes -1. alarm is set only once both of its
        // bytes have been read.
        appointment.advance = static_cast<std::int8_t>(advance);
        appointment.alarm = true;
    }
    if ((flags & flag_repeat) != 0) {
        if (!read_repeat(reader, appointment.repeat)) {
            report(problems, index, "the record ends inside its repeat");
            reader.at = reader.size;
            return;
        }
        // A repeat block of type none is allowed and makes the appointment a single one.
        // check_order and repeats_on look at this field, not at the flag.
        appointment.repeats = appointment.repeat.type != repeat_none;
    }
    if ((flags & flag_exceptions) != 0) {
        std::uint16_t count = 0;
        if (!take_u16(reader, count)) {
            report(problems, index, "the record ends inside its exceptions");
            return;
        }
        // The count is not taken on trust: it is limited to the whole dates that fit. A count of 5
        // with 7 bytes left gives 3 dates, and the odd byte stays for the next field.
        std::size_t held = std::min<std::size_t>(count, reader.left() / 2);
        if (held < count)
            report(problems, index, "the record holds " + number(held) + " of its " + number(count) + " exceptions");
        for (std::size_t k = 0; k < held; ++k) {
            std::uint16_t date = 0;
            take_u16(reader, date);
            appointment.exceptions.push_back(date);
        }
    }
    if ((flags & flag_description) != 0)
        read_field(reader, appointment.description, "description", index, problems);
    if ((flags & flag_note) != 0)
        read_field(reader, appointment.note, "note", index, problems);
    if (calendar) {
        if ((flags & flag_location) != 0)
            read_field(reader, appointment.location, "location", index, problems);
        // The blobs: kept whole for whoever knows them.
        appointment.tail.assign(reinterpret_cast<const char*>(reader.bytes + reader.at), reader.left());
    } else {
        report_tail(reader, index, problems);
    }

    // What the Date Book's own integrity check refuses.
    const bool start_untimed = appointment.start_hour == untimed && appointment.start_minute == untimed;
    const bool end_untimed = appointment.end_hour == untimed && appointment.end_minute == untimed;
    if (start_untimed != end_untimed) {
        report(problems, index, "one of the start and end times is untimed and the other is not");
    } else if (!start_untimed) {
        if (appointment.start_hour > 23 || appointment.end_hour > 23)
            report(problems, index, "an hour of " + number(std::max(appointment.start_hour, appointment.end_hour)) +
                                        ": past 23");
        if (appointment.start_minute > 59 || appointment.end_minute > 59)
            report(problems, index, "a minute of " +
                                        number(std::max(appointment.start_minute, appointment.end_minute)) +
                                        ": past 59");
        // Hour and minute are joined into one number so that a single comparison orders them: 9:30
        // is 2334 and 10:05 is 2565. Equal times are accepted.
        if ((appointment.start_hour << 8 | appointment.start_minute) >
            (appointment.end_hour << 8 | appointment.end_minute))
            report(problems, index, "the appointment ends before it starts");
    }
    if (!date_valid(appointment.date))
        report(problems, index, "invalid date " + date_text(appointment.date));
    if (appointment.alarm) {
        if (appointment.unit > alarm_days)
            report(problems, index, "the alarm's unit is " + number(appointment.unit) + ", none of minutes, hours "
                                                                                        "and days");
        if (appointment.advance > 99)
            report(problems, index, "the alarm is " + number(static_cast<unsigned>(appointment.advance)) +
                                        " ahead, past the 99 a device edits");
        else if (appointment.advance < 0)
            report(problems, index, "the alarm flag is set with an advance of " +
                                        std::to_string(appointment.advance));
    }
    // Tests the flag, not appointment.repeats, so it follows the presence of the block;
    // check_repeat itself passes over type none.
    if ((flags & flag_repeat) != 0)
        check_repeat(appointment.repeat, appointment.date, index, problems);
    for (std::uint16_t date : appointment.exceptions)
        check_date(date, "exception date", index, problems);
    if (!calendar && appointment.description.size() > 255)
        report(problems, index, "the description is " + number(appointment.description.size()) +
                                    " bytes, past the 255 Date Book edits");
    if (!calendar && appointment.note.size() > 4096)
        report(problems, index, "the note is " + number(appointment.note.size()) +
                                    " bytes, past the 4096 Date Book edits");
}

// Tells whether a repeating appointment falls on a day counted from 1904-01-01. For one that does
// not repeat the answer is false even on its own date, so callers must handle single appointments
// themselves. The start date counts only if the rule matches it.
bool repeats_on(const Appointment& a, std::int32_t day)
{
    const Repeat& r = a.repeat;
    // A frequency of 0 must be turned away here because each rule below takes a remainder by it.
    if (!a.repeats || r.frequency == 0 || !date_valid(a.date))
        return false;
    const std::int32_t start = day_number(a.date);
    if (day < start)
        return false;
    // The end date is inclusive. An absent or invalid one leaves the repeat open-ended.
    if (r.end != no_date && date_valid(r.end) && day > day_number(r.end))
        return false;
    const std::uint16_t date = date_of_day(day);
    if (date == no_date)
        return false;
    for (std::uint16_t exception : a.exceptions)
        if (exception == date)
            return false;
    const int year = date_year(date), month = date_month(date), dom = date_day(date);
    const int start_year = date_year(a.date), start_month = date_month(a.date), start_day = date_day(a.date);
    // Whole calendar months since the start month, whatever the day: from 31 January to 1 February
    // is 1.
    const int months = (year - start_year) * 12 + (month - start_month);
    switch (r.type) {
    case repeat_daily: return (day - start) % r.frequency == 0;
    case repeat_weekly: {
        if ((r.repeat_on >> weekday(day) & 1) == 0)
            return false;
        const int first = r.start_of_week > 1 ? 0 : r.start_of_week;
        // Both days are moved back to the first day of their week, so the difference is a whole
        // number of weeks. With weeks starting on Monday, a Sunday goes back (0 - 1 + 7) % 7 = 6
        // days. The start of the week therefore decides which weeks a repeat every two weeks hits.
        const std::int32_t week_of_day = day - (weekday(day) - first + 7) % 7;
        const std::int32_t week_of_start = start - (weekday(start) - first + 7) % 7;
        return (week_of_day - week_of_start) / 7 % r.frequency == 0;
    }
    case repeat_monthly_by_day: {
        if (months % r.frequency != 0 || r.repeat_on > 34)
            return false;
        // Splits the day code into week and weekday: 9 is week 1, weekday 2, the second Tuesday,
        // which falls on the 8th to the 14th.
        const int week = r.repeat_on / 7, wanted = r.repeat_on % 7;
        if (weekday(day) != wanted)
            return false;
        // Week 4 means the last such weekday, not the fifth, so it exists in every month. In a
        // 30-day month it is one from the 24th to the 30th.
        if (week == 4)
            return dom + 7 > days_in_month(year, month);
        return (dom - 1) / 7 == week;
    }
    case repeat_monthly_by_date: {
        if (months % r.frequency != 0)
            return false;
        const int last = days_in_month(year, month);
        // A start day the month lacks moves to its last day: a repeat from the 31st falls on 28
        // February in a common year instead of skipping it.
        return dom == std::min(start_day, last);
    }
    case repeat_yearly: {
        if ((year - start_year) % r.frequency != 0 || month != start_month)
            return false;
        // The same clamp lets a repeat from 29 February fall on the 28th in common years.
        return dom == std::min(start_day, days_in_month(year, month));
    }
    default: return false;
    }
}

// Scans forward from the start with repeats_on and stores the first hit. When it returns false,
// day is left untouched.
bool first_occurrence(const Appointment& a, std::int32_t& day)
{
    if (!a.repeats || !date_valid(a.date) || a.repeat.frequency == 0)
        return false;
    const std::int32_t start = day_number(a.date);
    // The scan ends at the last date the packed form can hold, or at the repeat's own end if that
    // comes earlier.
    std::int32_t last = day_number(make_date(2031, 12, 31));
    if (a.repeat.end != no_date && date_valid(a.repeat.end))
        last = std::min(last, day_number(a.repeat.end));
    // Every period of the rule holds an occurrence, unless an exception takes
    // it: the first lies within one period more than there are exceptions.
    std::int32_t period = a.repeat.frequency;
    switch (a.repeat.type) {
    case repeat_daily: break;
    case repeat_weekly: period *= 7; break;
    case repeat_monthly_by_day:
    case repeat_monthly_by_date: period *= 31; break;
    default: period *= 366; break;
    }
    // Bounds the scan so that a rule which never matches doesn't run to 2031. A repeat every two
    // weeks with one exception is searched for 14 * 3 = 42 days. The sum is done in 64 bits
    // because a long exception list could overflow 32.
    const std::int64_t reach = std::int64_t{period} * static_cast<std::int64_t>(a.exceptions.size() + 2);
    if (reach < last - start)
        last = start + static_cast<std::int32_t>(reach);
    for (std::int32_t d = start; d <= last; ++d) {
        if (repeats_on(a, d)) {
            day = d;
            return true;
        }
    }
    return false;
}

// Must be called once per appointment in record order with the same order object. Repeating
// appointments belong before single ones, and single ones go by date and then time. Each of the
// two faults is reported at most once per object, since one misplaced record could otherwise set
// off many messages.
void check_order(AppointmentOrder& order, const Appointment& a, std::uint64_t index,
                 std::vector<PimProblem>& problems)
{
    if (a.repeats) {
        if (order.seen_single && !order.reported_repeat) {
            report(problems, index, "a repeating appointment after one that does not repeat: Date Book would not "
                                    "show some appointments");
            order.reported_repeat = true;
        }
        // Repeating appointments leave the last date and time alone, so they take no part in the
        // date comparison.
        return;
    }
    // Untimed appointments come first on their day.
    const std::uint16_t time = a.timed() ? static_cast<std::uint16_t>((a.start_hour << 8 | a.start_minute) + 1) : 0;
    if (order.seen_single && !order.reported_date &&
        (a.date < order.last_date || (a.date == order.last_date && time < order.last_time))) {
        report(problems, index, "an appointment out of date order: Date Book would not show some appointments");
        order.reported_date = true;
    }
    order.seen_single = true;
    // Updated even after a fault, so each single appointment is compared with the one just before
    // it, not with the latest date seen.
    order.last_date = a.date;
    order.last_time = time;
}

// ---- tasks

void read_task(ByteSpan record, PimApplication application, std::uint64_t index, Task& task,
               std::vector<PimProblem>& problems)
{
    task = Task{};
    Reader reader{record.bytes, record.size};
    if (application == PimApplication::tasks) {
        // Eight bytes are the three 16-bit words and the two zeros that end an empty description
        // and note.
        report_short(record.size, 8, "a task", index, problems);
        std::uint16_t data_flags = 0, record_flags = 0, priority = 0;
        if (!take_u16(reader, data_flags) || !take_u16(reader, record_flags) || !take_u16(reader, priority))
            return;
        task.priority = priority;
        task.completed = (record_flags & 0x0001) != 0;
        task.repeat_from_completion = (record_flags & 0x0002) != 0;
        // Names the first optional field that was cut short. Once it is set the later ones are
        // skipped, since their bytes would be read from the wrong place. The order of these tests
        // is the order of the fields in the record.
        const char* cut = nullptr;
        if ((data_flags & 0x8000) != 0 && !take_u16(reader, task.due))
            cut = "due date";
        if (cut == nullptr && (data_flags & 0x4000) != 0 && !take_u16(reader, task.completion_date))
            cut = "completion date";
        if (cut == nullptr && (data_flags & 0x2000) != 0) {
            task.alarm = take_u16(reader, task.alarm_time) && take_u16(reader, task.alarm_days);
            if (!task.alarm)
                cut = "alarm";
        }
        if (cut == nullptr && (data_flags & 0x1000) != 0) {
            task.repeats = take_u16(reader, task.repeat_start) && read_repeat(reader, task.repeat);
            if (!task.repeats)
                cut = "repeat";
        }
        if (cut != nullptr) {
            report(problems, index, std::string("the record ends inside its ") + cut);
            // The strings come after the optional fields, so reading them from a cut record would
            // only add follow-on errors.
            return;
        }
        if (task.repeats)
            check_repeat(task.repeat, task.repeat_start, index, problems);
        check_date(task.completion_date, "completion date", index, problems);
    } else {
        // Five bytes are the due date, the state byte and the two zeros that end an empty
        // description and note.
        report_short(record.size, 5, "a task", index, problems);
        std::uint8_t state = 0;
        if (!take_u16(reader, task.due) || !take_u8(reader, state))
            return;
        // Completion and priority share one byte: 0x83 is a completed task of priority 3.
        task.completed = (state & 0x80) != 0;
        task.priority = state & 0x7F;
    }
    // Both layouts end with these two strings, and each must be present even when empty, at least
    // as its zero.
    read_field(reader, task.description, "description", index, problems);
    read_field(reader, task.note, "note", index, problems);
    report_tail(reader, index, problems);
    check_date(task.due, "due date", index, problems);
    if (task.priority == 0 || task.priority > 5)
        report(problems, index, "the priority is " + number(task.priority) + ", none of 1 to 5");
}

}  // namespace kestrel
