/*
 * Turns text, single characters, padding and printf-style formats into byte runs for the write
 * function of a DumpOutput. The put functions all end in put_data and hold nothing back between
 * calls, so bytes leave in the order of the calls. A false from write comes back as the return
 * value, and put_format and the padding stop at the first one. The remaining functions touch no
 * output: they give words for span faults, UTC text for seconds, and a test for printable ASCII.
 */
#include "dump/output.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kestrel {

bool put_data(const DumpOutput& out, const unsigned char* bytes, std::size_t count)
{
    // An empty run succeeds without reaching write, so callers need not test for empty text first.
    return count == 0 || out.write(bytes, count, out.context);
}

bool put_text(const DumpOutput& out, const char* text)
{
    return put_data(out, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

bool put_char(const DumpOutput& out, char c)
{
    return put_data(out, reinterpret_cast<const unsigned char*>(&c), 1);
}

namespace {

bool put_padding(const DumpOutput& out, std::size_t count)
{
    static const char spaces[] = "                                ";
    bool ok = true;
    while (ok && count > 0) {
        // The array's terminating zero is not part of a piece. A count beyond the array takes
        // several turns.
        const std::size_t piece = count < sizeof spaces - 1 ? count : sizeof spaces - 1;
        ok = put_data(out, reinterpret_cast<const unsigned char*>(spaces), piece);
        count -= piece;
    }
    return ok;
}

/// A string conversion: the text goes out as it is, however long, padded to width.
bool put_padded(const DumpOutput& out, const char* text, std::size_t length, std::size_t width, bool left)
{
    // Text at least as wide as width gets no padding; the test also keeps the unsigned subtraction
    // from wrapping.
    const std::size_t padding = width > length ? width - length : 0;
    if (!left && !put_padding(out, padding))
        return false;
    if (!put_data(out, reinterpret_cast<const unsigned char*>(text), length))
        return false;
    return !left || put_padding(out, padding);
}

}  // namespace

// Literal text up to the next percent sign goes straight out, then one conversion is parsed and
// its argument fetched, until the format ends or a write fails. Strings and characters are padded
// here, while each integer is formatted by snprintf.
bool put_format(const DumpOutput& out, const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    bool ok = true;
    const char* at = format;
    while (ok && *at != '\0') {
        const char* percent = std::strchr(at, '%');
        if (percent == nullptr) {
            ok = put_text(out, at);
            break;
        }
        ok = put_data(out, reinterpret_cast<const unsigned char*>(at), static_cast<std::size_t>(percent - at));
        // One conversion: flags, width, precision, length, then its letter.
        const char* conversion = percent + 1;
        const char* letter = conversion + std::strspn(conversion, "-0 +#");
        // Width and precision must stand in the format as digits: a '*' is not skipped here, so it
        // would count as the letter and end the formatting.
        letter += std::strspn(letter, "0123456789.");
        const char* length = letter;
        letter += std::strspn(letter, "hlzj");
        if (!ok || *letter == '\0')
            break;
        at = letter + 1;
        bool left = false;
        std::size_t width = 0;
        // Only %s and %c use this width; integers leave theirs to snprintf. A leading 0 is a flag
        // but a later one is a digit: "%-20s" gives left and 20, "%04X" gives 4. The scan stops at
        // the point, so a precision is not mixed into the width.
        for (const char* c = conversion; c < length; ++c) {
            if (*c == '-')
                left = true;
            else if (*c == '.')
                break;
            else if (*c >= '0' && *c <= '9' && (*c != '0' || width > 0))
                width = width * 10 + static_cast<std::size_t>(*c - '0');
        }
        if (*letter == '%') {
            ok = put_char(out, '%');
            continue;
        }
        // No other conversion is used; one would take an argument of unknown type.
        if (std::strchr("scdiuxXo", *letter) == nullptr)
            break;
        if (*letter == 's') {
            const char* text = va_arg(arguments, const char*);
            ok = put_padded(out, text, std::strlen(text), width, left);
            continue;
        }
        if (*letter == 'c') {
            // A char passed through the ellipsis arrives promoted to int and has to be fetched as
            // one.
            const char c = static_cast<char>(va_arg(arguments, int));
            ok = put_padded(out, &c, 1, width, left);
            continue;
        }
        // Numbers: each alone through snprintf, widened to long long, whose
        // result a small buffer always holds.
        if (length - percent > 12)
            break;
        char cast[20];
        // Copies the conversion up to its length modifiers and puts ll in their place: "%04X" and
        // "%04zX" both become "%04llX". At most 12 copied characters, ll, the letter and the
        // terminator make 16, which fits.
        std::snprintf(cast, sizeof cast, "%.*sll%c", static_cast<int>(length - percent), percent, *letter);
        const std::size_t longs = static_cast<std::size_t>(std::count(length, letter, 'l'));
        const bool sized = std::find(length, letter, 'z') != letter;
        const bool widest = std::find(length, letter, 'j') != letter;
        const bool is_signed = *letter == 'd' || *letter == 'i';
        char text[80];
        int written = 0;
        if (is_signed) {
            // The type given to va_arg must match what the caller passed, or this and later
            // arguments would be misread; only the fetched value is widened. An h modifier needs
            // no case, because short types arrive as int.
            const long long value = widest ? static_cast<long long>(va_arg(arguments, std::intmax_t))
                                    : longs >= 2 ? va_arg(arguments, long long)
                                    : longs == 1 ? va_arg(arguments, long)
                                    : sized      ? static_cast<long long>(va_arg(arguments, std::ptrdiff_t))
                                                 : va_arg(arguments, int);
            written = std::snprintf(text, sizeof text, cast, value);
        } else {
            const unsigned long long value =
                widest       ? static_cast<unsigned long long>(va_arg(arguments, std::uintmax_t))
                : longs >= 2 ? va_arg(arguments, unsigned long long)
                : longs == 1 ? va_arg(arguments, unsigned long)
                : sized      ? static_cast<unsigned long long>(va_arg(arguments, std::size_t))
                             : va_arg(arguments, unsigned);
            written = std::snprintf(text, sizeof text, cast, value);
        }
        if (written < 0)
            break;
        // snprintf returns the length it wanted, not what it stored: a width of 100 returns 100,
        // yet only 79 characters are in text.
        const std::size_t count = static_cast<std::size_t>(written) < sizeof text ? static_cast<std::size_t>(written)
                                                                                    : sizeof text - 1;
        ok = put_data(out, reinterpret_cast<const unsigned char*>(text), count);
    }
    // The loop is left by break, not return, so that va_end runs on each path.
    va_end(arguments);
    return ok;
}

const char* fault_text(SpanFault fault)
{
    switch (fault) {
    case span_ok:
        return "";
    case span_absent:
        return "absent";
    case span_entry_missing:
        return "its entry lies past the end of the file";
    case span_past_end:
        return "past the end of the file";
    case span_inside_list:
        return "inside the header or record list";
    case span_out_of_order:
        return "offsets out of order";
    }
    return "";
}

/// "YYYY-MM-DDThh:mm:ssZ" of seconds since 1970, for the years 1904 to 2040 and beyond.
void format_utc(std::int64_t seconds, char (&text)[80])
{
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        // Division truncates toward zero, so times before 1970 need a borrow: -1 second gives day
        // 0 and rest -1, which becomes day -1 and 86399, or 23:59:59 on the day before.
        rest += 86400;
        days -= 1;
    }
    // Days to a civil date, counted in 400-year eras from 0000-03-01.
    const std::int64_t z = days + 719468;
    // An era is 146097 days. Negative z is shifted first so that the division rounds down and
    // day_of_era stays within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    // Takes out the leap days before dividing by 365. For 1970-01-01, z is 719468, era 4 and
    // day_of_era 135080, which gives year_of_era 369 and day_of_year 306.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Years start in March, which puts the leap day last and lets one formula fit the month
    // lengths: five months from March have 153 days. Day 306 gives month 10 and day 1, hence
    // January.
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 4 * 400 +
    // 1 is 1970.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
}

bool printable(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x7F;
}

}  // namespace kestrel
