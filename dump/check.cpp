#include "dump/check.h"

#include <vector>

#include "dump/output.h"

namespace {

const char* date_label(std::size_t which)
{
    static const char* const labels[] = {"creation", "modification", "backup"};
    return which < 3 ? labels[which] : "";
}

void put_problem(const Problem& p, const char* path, std::size_t size, const DumpOutput& out)
{
    put_format(out, "%s: ", path);
    const unsigned value = static_cast<unsigned>(p.value);
    switch (p.kind) {
    case problem_name_unterminated:
        put_text(out, "name has no zero byte in its 32 bytes");
        break;
    case problem_date_top_bit_clear: {
        char text[80];
        format_utc(unix_time_of(value), text);
        put_format(out,
                     "%s date 0x%08x (%s) lies before 1972-01-19: past 2040-02-06 the field "
                     "wraps round to such dates, and some readers count them from 1970",
                     date_label(p.which), value, text);
        break;
    }
    case problem_next_record_list:
        put_format(out, "next record list is %u, not 0: readers ignore a list continued elsewhere",
                     value);
        break;
    case problem_list_cut_short:
        put_format(out, "file of %zu bytes is shorter than its record list of %u entries, which ends at %llu",
                     size, value, static_cast<unsigned long long>(p.low));
        break;
    case problem_app_info_out_of_range:
        put_format(out,
                     "application info offset %u lies outside %llu to %llu, from the end of the "
                     "record list to the first record",
                     value, static_cast<unsigned long long>(p.low),
                     static_cast<unsigned long long>(p.high));
        break;
    case problem_sort_info_out_of_range:
        put_format(out,
                     "sort info offset %u lies outside %llu to %llu, from the application info "
                     "or the end of the record list to the first record",
                     value, static_cast<unsigned long long>(p.low),
                     static_cast<unsigned long long>(p.high));
        break;
    case problem_record_past_end:
        put_format(out, "record %zu offset %u is past the end of the file (%zu bytes)", p.which,
                     value, size);
        break;
    case problem_record_inside_list:
        put_format(out, "record %zu offset %u lies inside the header and record list, which end at %llu",
                     p.which, value, static_cast<unsigned long long>(p.low));
        break;
    case problem_record_out_of_order:
        put_format(out, "record %zu offset %u is before the offset of record %zu (%llu)", p.which,
                     value, p.which - 1, static_cast<unsigned long long>(p.low));
        break;
    case problem_record_too_large:
        put_format(out, "record %zu is %llu bytes, more than the 65536 that HotSync installs",
                     p.which, static_cast<unsigned long long>(p.value));
        break;
    }
    put_char(out, '\n');
}
}  // namespace

std::size_t write_check(const DatabaseImage& db, const char* shown, std::vector<Problem>& problems,
                        const DumpOutput& out)
{
    check_database(db, problems);
    for (const Problem& problem : problems)
        put_problem(problem, shown, db.size, out);
    return problems.size();
}
