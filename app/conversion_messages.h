// The words a conversion refuses an input with, for every front end that converts.
#ifndef KESTREL_APP_CONVERSION_MESSAGES_H
#define KESTREL_APP_CONVERSION_MESSAGES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrel {

// shown is the input's name as messages show it (shown_name); each message
// is one line, written to err.

/// The input's bytes, or its records with their list, do not fit a database's offsets and length fields.
void write_too_large_message(std::FILE* err, const char* shown);

/// A text of lines lines, more than a database has records for.
void write_too_many_lines_message(std::FILE* err, const char* shown, std::uint64_t lines);

/// A text read as a stream was given up once past the most lines a database has records for.
void write_more_lines_than_records_message(std::FILE* err, const char* shown);

/// The places, shown, as one phrase: "A, B or C".
std::string places_phrase(const std::vector<std::string>& places);

/// No private copy of the input could be made in any of the places tried.
void write_no_private_copy_message(std::FILE* err, const char* shown, const std::vector<std::string>& places);

/// The output would be rewritten in place, but no place tried took a whole backup of its old bytes.
void write_no_backup_message(std::FILE* err, const char* shown, const std::vector<std::string>& places);

/// The run has waited a while for another process that holds the output.
void write_waiting_message(std::FILE* err, const char* shown);

}  // namespace kestrel

#endif
