// The applications' record readers on hand-made records: every field, each cut short at every length, and the
// device's repeat rules on their edges.
#include "pim/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kestrel {

namespace {

/// A copy of exactly the bytes, so that a sanitizer sees a read past them.
struct Exact {
    explicit Exact(const std::string& text) : bytes(text.begin(), text.end()) {}
    ByteSpan span() const { return {bytes.empty() ? nullptr : bytes.data(), bytes.size()}; }
    std::vector<unsigned char> bytes;
};

std::vector<std::string> whats(const std::vector<PimProblem>& problems, PimSeverity severity = PimSeverity::error)
{
    std::vector<std::string> out;
    for (const PimProblem& p : problems)
        if (p.severity == severity)
            out.push_back(p.what);
    return out;
}

TEST(PimDates, CountDaysAndWeekdaysAcrossTheDevicesYears)
{
    struct Row {
        int expected_weekday;
        int year, month, day;
    };
    const Row rows[] = {{5, 1904, 1, 1}, {3, 2021, 2, 17}, {6, 2021, 2, 20}, {6, 2020, 2, 29}, {3, 2031, 12, 31}};
    for (const Row& row : rows) {
        const std::uint16_t date = make_date(row.year, row.month, row.day);
        EXPECT_EQ(row.expected_weekday, weekday(day_number(date))) << row.year;
        EXPECT_EQ(date, date_of_day(day_number(date)));
    }
    EXPECT_EQ(0, day_number(make_date(1904, 1, 1)));
    EXPECT_EQ(no_date, date_of_day(day_number(make_date(2031, 12, 31)) + 1));
    EXPECT_FALSE(date_valid(0));
    EXPECT_FALSE(date_valid(make_date(2021, 2, 29)));
    EXPECT_TRUE(date_valid(make_date(2000, 2, 29)));
    EXPECT_FALSE(date_valid(make_date(2021, 13, 1)));
}

TEST(PimRecords, AContactsFieldsLabelsAndReading)
{
    // Phone labels Main, Pager, Mobile, Other, E-mail; phone 5 shown in the list.
    const std::uint32_t options = 5 | 6 << 4 | 7 << 8 | 3 << 12 | 4 << 16 | 4 << 20;
    const std::string strings = std::string("Tanaka\x01tanaka", 13) + '\0' + "Taro" + '\0' + "Acme" + '\0' + "1" +
                                '\0' + "a@b" + '\0' + "note" + '\0';
    const std::uint32_t mask = 1 | 2 | 4 | 8 | 1 << 7 | 1 << 18;
    const Exact record(be32_bytes(options) + be32_bytes(mask) + std::string(1, static_cast<char>(1 + 14 + 5)) + strings);
    Contact contact;
    std::vector<PimProblem> problems;
    read_contact(record.span(), 4, contact, problems);
    EXPECT_EQ(std::vector<std::string>{}, whats(problems));
    EXPECT_EQ(std::string("Tanaka\x01tanaka", 13), contact.fields[field_last]);
    EXPECT_EQ("Acme", contact.fields[field_company]);
    EXPECT_EQ("a@b", contact.fields[field_phone5]);
    EXPECT_EQ(4u, contact.display_phone);
    EXPECT_EQ((std::vector<unsigned>{5, 6, 7, 3, 4}),
              std::vector<unsigned>(contact.phone_labels, contact.phone_labels + 5));
    EXPECT_TRUE(contact.has(field_note));
    EXPECT_FALSE(contact.has(field_phone2));
}

TEST(PimRecords, EveryReaderSurvivesEveryCut)
{
    const std::string appointment = std::string("\x0a\x00\x0b\x00", 4) + be16_bytes(make_date(2021, 3, 8)) +
                                    be16_bytes(0x4000 | 0x2000 | 0x0800 | 0x0400 | 0x1000) + std::string("\x05\x00", 2) +
                                    std::string("\x01\x00\xff\xff\x01\x00\x00\x00", 8) + be16_bytes(2) +
                                    be16_bytes(make_date(2021, 3, 9)) + be16_bytes(make_date(2021, 3, 10)) + "desc" + '\0' +
                                    "note" + '\0';
    const std::string task = be16_bytes(make_date(2021, 3, 1)) + "\x82" + "desc" + '\0' + "note" + '\0';
    const std::string contact = be32_bytes(0) + be32_bytes(7) + "\x0c" + "Last" + '\0' + "First" + '\0' + "Co" + '\0';
    for (std::size_t size = 0; size <= appointment.size(); ++size) {
        std::vector<PimProblem> problems;
        Appointment a;
        read_appointment(Exact(appointment.substr(0, size)).span(), PimApplication::datebook, 1, a, problems);
        EXPECT_EQ(size == appointment.size(), whats(problems).empty()) << size;
        if (size == appointment.size()) {
            EXPECT_EQ("desc", a.description);
            EXPECT_EQ("note", a.note);
            EXPECT_EQ(2u, a.exceptions.size());
            EXPECT_EQ(5, a.advance);
        }
    }
    for (std::size_t size = 0; size <= task.size(); ++size) {
        std::vector<PimProblem> problems;
        Task t;
        read_task(Exact(task.substr(0, size)).span(), PimApplication::todo, 1, t, problems);
        EXPECT_EQ(size == task.size(), whats(problems).empty()) << size;
    }
    for (std::size_t size = 0; size <= contact.size(); ++size) {
        std::vector<PimProblem> problems;
        Contact c;
        read_contact(Exact(contact.substr(0, size)).span(), 1, c, problems);
        EXPECT_EQ(size == contact.size(), whats(problems).empty()) << size;
    }
}

TEST(PimRecords, TheExtendedLayouts)
{
    // Tasks: due, completion date, alarm and repeat present, then the two strings.
    const std::string task = be16_bytes(0xF000) + be16_bytes(0x0003) + be16_bytes(2) + be16_bytes(make_date(2021, 3, 1)) +
                             be16_bytes(make_date(2021, 3, 2)) + be16_bytes(0x0800) + be16_bytes(1) + be16_bytes(make_date(2021, 3, 1)) +
                             std::string("\x02\x00\xff\xff\x01\x04\x00\x00", 8) + "desc" + '\0' + "note" + '\0';
    Task t;
    std::vector<PimProblem> problems;
    read_task(Exact(task).span(), PimApplication::tasks, 0, t, problems);
    EXPECT_EQ(std::vector<std::string>{}, whats(problems));
    EXPECT_TRUE(t.completed);
    EXPECT_TRUE(t.repeat_from_completion);
    EXPECT_EQ(2u, t.priority);
    EXPECT_EQ(make_date(2021, 3, 2), t.completion_date);
    EXPECT_TRUE(t.repeats);
    EXPECT_EQ(repeat_weekly, t.repeat.type);
    EXPECT_EQ("note", t.note);
    // Calendar: the location after the note, then the blobs, kept whole.
    const std::string blobs = std::string("Bd00\x00\x02zz", 8);
    const std::string event = std::string("\x09\x00\x0a\x00", 4) + be16_bytes(make_date(2021, 2, 20)) +
                              be16_bytes(0x0400 | 0x1000 | 0x0200 | 0x0055) + "d" + '\0' + "n" + '\0' + "Room" + '\0' + blobs;
    Appointment a;
    problems.clear();
    read_appointment(Exact(event).span(), PimApplication::calendar, 0, a, problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ("Room", a.location);
    EXPECT_EQ(blobs, a.tail);
    // The same bytes in a Date Book: the location bit is a leftover, the rest a tail.
    problems.clear();
    read_appointment(Exact(event).span(), PimApplication::datebook, 0, a, problems);
    EXPECT_EQ(std::vector<std::string>{"13 bytes after the last field, kept as they are"},
              whats(problems, PimSeverity::note));
}

TEST(PimRepeats, TheDevicesRulesOnTheirEdges)
{
    struct Row {
        std::vector<int> expected_days;
        std::uint8_t type, frequency, repeat_on, start_of_week;
        int year, month, day;
    };
    // The days of the month of the first five occurrences.
    const Row rows[] = {
        // Monthly on the 31st: the last day where the month is shorter.
        {{31, 28, 31, 30, 31}, repeat_monthly_by_date, 1, 0, 0, 2021, 1, 31},
        // Last Friday, from a start that is no occurrence.
        {{29, 26, 26, 30, 28}, repeat_monthly_by_day, 1, 4 * 7 + 5, 0, 2021, 1, 1},
        // 29 February: 28 February in the common years.
        {{29, 28, 28, 28, 29}, repeat_yearly, 1, 0, 0, 2020, 2, 29},
        // Every 2 weeks on Monday and Wednesday from a Sunday, weeks from Monday: the Sunday's week is the first,
        // so the Monday after it is in the second.
        {{22, 24, 8, 10, 22}, repeat_weekly, 2, 0b1010, 1, 2021, 2, 14},
        // The same with weeks from Sunday: the Sunday starts the first week, the Monday after it too.
        {{15, 17, 1, 3, 15}, repeat_weekly, 2, 0b1010, 0, 2021, 2, 14},
    };
    for (const Row& row : rows) {
        Appointment a;
        a.date = make_date(row.year, row.month, row.day);
        a.repeats = true;
        a.repeat.type = row.type;
        a.repeat.frequency = row.frequency;
        a.repeat.repeat_on = row.repeat_on;
        a.repeat.start_of_week = row.start_of_week;
        std::vector<int> days;
        for (std::int32_t d = day_number(a.date); days.size() < 5; ++d)
            if (repeats_on(a, d))
                days.push_back(date_day(date_of_day(d)));
        EXPECT_EQ(row.expected_days, days) << int{row.type} << " " << row.day;
    }
    Appointment zero;
    zero.date = make_date(2021, 1, 1);
    zero.repeats = true;
    zero.repeat.type = repeat_daily;
    std::int32_t day = 0;
    EXPECT_FALSE(first_occurrence(zero, day));
}

}  // namespace

}  // namespace kestrel
