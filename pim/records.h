// The records and application info of Memo Pad, Address Book, Date Book and To Do, and of their Palm OS 5
// successors, read from their bytes into typed values with a list of what is wrong.
//
// Strings stay in the device's bytes; decoding them is the caller's. Every reader
// takes one record's bytes, never reads past them, and fills what it could read
// even from a damaged record.
#ifndef KESTREL_PIM_RECORDS_H
#define KESTREL_PIM_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "pdb/pdb_reader.h"
#include "pim/categories.h"
#include "pim/problem.h"

namespace kestrel {

enum class PimApplication { none, memo, address, datebook, todo, memos, tasks, calendar, contacts };

/// Which application a database belongs to, by its type and creator.
PimApplication pim_application(const DatabaseHeader& header);
/// "Memo Pad", "Address Book", ...; "" for none.
const char* application_name(PimApplication application);
/// The kind of record, the key of a record's typed fields: "memo", "contact", "event", "task".
const char* record_kind(PimApplication application);

// ---- dates: bits 15-9 year since 1904, 8-5 month, 4-0 day

constexpr std::uint16_t no_date = 0xFFFF;
inline int date_year(std::uint16_t date) { return 1904 + (date >> 9); }
inline int date_month(std::uint16_t date) { return date >> 5 & 0x0F; }
inline int date_day(std::uint16_t date) { return date & 0x1F; }
int days_in_month(int year, int month);
/// A month 1-12 and a day that month has.
bool date_valid(std::uint16_t date);
std::uint16_t make_date(int year, int month, int day);
/// Days since 1904-01-01 of a valid date, and back.
std::int32_t day_number(std::uint16_t date);
std::uint16_t date_of_day(std::int32_t day);
/// 0 Sunday ... 6 Saturday.
int weekday(std::int32_t day);

// ---- application info

struct PimInfo {
    /// The block is there and holds the categories; otherwise they are the defaults.
    bool present = false;
    Categories categories;
    std::uint8_t sort_order = 0;
    /// Date Book and Calendar: 0 Sunday, 1 Monday.
    std::uint8_t start_of_week = 0;
    /// Address Book: the 22 field labels, the country and the sort.
    std::string labels[22];
    std::uint32_t dirty_labels = 0;
    std::uint8_t country = 0;
    bool sort_by_company = false;
};

/// The bytes the application's info block takes; 0 where it has none of its own.
std::uint64_t app_info_size(PimApplication application);
/// Reads the block of the application; an absent or short one is reported and
/// what it lacks keeps the default.
void read_pim_info(PimApplication application, ByteSpan block, bool block_present, PimInfo& info,
                   std::vector<PimProblem>& problems);

// ---- records

/// Memo Pad and Memos: the text before the zero.
struct Memo {
    std::string text;
};

/// The most a memo's record holds, its terminating zero included: Memo Pad edits no longer one.
constexpr std::size_t memo_max_record = 4096;
void read_memo(ByteSpan record, PimApplication application, std::uint64_t index, Memo& memo,
               std::vector<PimProblem>& problems);

enum AddressField {
    field_last, field_first, field_company, field_phone1, field_phone2, field_phone3, field_phone4,
    field_phone5, field_address, field_city, field_state, field_zip, field_country, field_title,
    field_custom1, field_custom2, field_custom3, field_custom4, field_note, address_field_count
};
/// The phone labels a record's nibbles give.
enum PhoneLabel { phone_work, phone_home, phone_fax, phone_other, phone_email, phone_main, phone_pager,
                  phone_mobile };

struct Contact {
    unsigned phone_labels[5] = {};
    /// Which of phone1-5 the list shows.
    unsigned display_phone = 0;
    std::uint32_t present = 0;
    std::uint8_t company_offset = 0;
    std::string fields[address_field_count];
    bool has(int field) const { return (present >> field & 1) != 0; }
};

/// The label text of a phone label value from the app info's labels.
const std::string& phone_label_text(const PimInfo& info, unsigned label);

void read_contact(ByteSpan record, std::uint64_t index, Contact& contact, std::vector<PimProblem>& problems);

enum RepeatType { repeat_none, repeat_daily, repeat_weekly, repeat_monthly_by_day, repeat_monthly_by_date,
                  repeat_yearly };

struct Repeat {
    std::uint8_t type = repeat_none;
    /// no_date: forever.
    std::uint16_t end = no_date;
    std::uint8_t frequency = 0;
    std::uint8_t repeat_on = 0;
    std::uint8_t start_of_week = 0;
};

constexpr std::uint8_t untimed = 0xFF;
constexpr unsigned alarm_minutes = 0, alarm_hours = 1, alarm_days = 2;

struct Appointment {
    std::uint8_t start_hour = untimed, start_minute = untimed, end_hour = untimed, end_minute = untimed;
    std::uint16_t date = 0;
    std::uint16_t flags = 0;
    bool alarm = false;
    std::int8_t advance = 0;
    std::uint8_t unit = 0;
    bool repeats = false;
    Repeat repeat;
    std::vector<std::uint16_t> exceptions;
    std::string description, note, location;
    /// Calendar: the blobs after the strings, kept as they are.
    std::string tail;
    bool timed() const { return start_hour != untimed; }
};

void read_appointment(ByteSpan record, PimApplication application, std::uint64_t index,
                      Appointment& appointment, std::vector<PimProblem>& problems);

/// Whether the device shows a repeating appointment on a day (days since 1904):
/// its own rules, fallbacks and exceptions. A frequency of 0 repeats on no day.
bool repeats_on(const Appointment& appointment, std::int32_t day);
/// The first day the device shows it, from its date on; false when none before
/// its end (or within a span of years for one repeating forever).
bool first_occurrence(const Appointment& appointment, std::int32_t& day);

/// Problems of the order of a Date Book's records: repeating ones first, the
/// rest by date and start time. Fed record by record.
struct AppointmentOrder {
    bool seen_single = false;
    std::uint16_t last_date = 0;
    std::uint16_t last_time = 0;
    bool reported_repeat = false, reported_date = false;
};
void check_order(AppointmentOrder& order, const Appointment& appointment, std::uint64_t index,
                 std::vector<PimProblem>& problems);

struct Task {
    std::uint16_t due = no_date;
    bool completed = false;
    unsigned priority = 0;
    std::string description, note;
    /// Tasks only.
    std::uint16_t completion_date = no_date;
    bool alarm = false;
    std::uint16_t alarm_time = 0, alarm_days = 0;
    bool repeats = false;
    std::uint16_t repeat_start = no_date;
    Repeat repeat;
    bool repeat_from_completion = false;
};

void read_task(ByteSpan record, PimApplication application, std::uint64_t index, Task& task,
               std::vector<PimProblem>& problems);

/// Contacts: recognised, its records shown as records; their layout is not settled.

}  // namespace kestrel

#endif
