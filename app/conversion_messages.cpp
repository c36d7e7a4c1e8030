/*
 * Formats each message with one fprintf to the caller's stream. File names arrive already in their
 * shown form and are printed as they are, while lists of places arrive raw and are escaped in
 * places_phrase.
 */
#include "app/conversion_messages.h"

#include <cinttypes>

#include "base/shown_name.h"
#include "pdb/pdb_writer.h"

namespace kestrel {

void write_too_large_message(std::FILE* err, const char* shown)
{
    std::fprintf(err, "Input file %s is too large for a database.\n", shown);
}

void write_too_many_lines_message(std::FILE* err, const char* shown, std::uint64_t lines)
{
    // A variadic call converts nothing to match its format, so the limit is cast to the 64-bit
    // type that PRIu64 expects.
    std::fprintf(err, "Input file %s holds %" PRIu64 " lines; a database holds at most %" PRIu64 " records.\n",
                 shown, lines, static_cast<std::uint64_t>(max_record_count));
}

void write_more_lines_than_records_message(std::FILE* err, const char* shown)
{
    std::fprintf(err, "Input file %s holds more than %" PRIu64 " lines; a database holds at most %" PRIu64
                      " records.\n",
                 shown, static_cast<std::uint64_t>(max_record_count), static_cast<std::uint64_t>(max_record_count));
}

std::string places_phrase(const std::vector<std::string>& places)
{
    std::string phrase;
    for (std::size_t i = 0; i < places.size(); ++i) {
        // The separator goes before each place but the first: with three, index 1 gets ", " and
        // index 2 gets " or ". Two give "A or B", and an empty list an empty phrase.
        if (i > 0)
            phrase += i + 1 == places.size() ? " or " : ", ";
        phrase += shown_name(places[i].c_str());
    }
    return phrase;
}

void write_no_private_copy_message(std::FILE* err, const char* shown, const std::vector<std::string>& places)
{
    std::fprintf(err, "Unable to make a private copy of input file %s in %s.\n", shown,
                 places_phrase(places).c_str());
}

void write_no_backup_message(std::FILE* err, const char* shown, const std::vector<std::string>& places)
{
    std::fprintf(err, "No backup of output file %s could be made in %s; the file is unchanged.\n", shown,
                 places_phrase(places).c_str());
}

void write_waiting_message(std::FILE* err, const char* shown)
{
    std::fprintf(err, "Waiting for another process that holds output file %s.\n", shown);
}

}  // namespace kestrel
