#include "dump/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

bool put_bytes(const DumpOutput& out, const unsigned char* bytes, std::size_t count)
{
    return count == 0 || out.write(bytes, count, out.context);
}

bool put_text(const DumpOutput& out, const char* text)
{
    return put_bytes(out, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

bool put_char(const DumpOutput& out, char c)
{
    return put_bytes(out, reinterpret_cast<const unsigned char*>(&c), 1);
}

bool put_format(const DumpOutput& out, const char* format, ...)
{
    char text[512];
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0)
        return false;
    const std::size_t written = static_cast<std::size_t>(length);
    const std::size_t count = written < sizeof text ? written : sizeof text - 1;
    return put_bytes(out, reinterpret_cast<const unsigned char*>(text), count);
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
        rest += 86400;
        days -= 1;
    }
    // Days to a civil date, counted in 400-year eras from 0000-03-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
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
