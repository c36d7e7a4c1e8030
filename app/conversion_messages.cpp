#include "app/conversion_messages.h"

#include <cinttypes>

#include "pdb/pdb_writer.h"

void write_too_large_message(std::FILE* err, const char* shown)
{
    std::fprintf(err, "Input file %s is too large for a database.\n", shown);
}

void write_too_many_lines_message(std::FILE* err, const char* shown, std::uint64_t lines)
{
    std::fprintf(err, "Input file %s holds %" PRIu64 " lines; a database holds at most %" PRIu64 " records.\n",
                 shown, lines, static_cast<std::uint64_t>(max_record_count));
}

void write_more_lines_than_records_message(std::FILE* err, const char* shown)
{
    std::fprintf(err, "Input file %s holds more than %" PRIu64 " lines; a database holds at most %" PRIu64
                      " records.\n",
                 shown, static_cast<std::uint64_t>(max_record_count), static_cast<std::uint64_t>(max_record_count));
}
