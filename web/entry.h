// What the page's script calls: plain C functions over the command line's own format, line and dump code.
#ifndef KESTREL_WEB_ENTRY_H
#define KESTREL_WEB_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "pdb/pdb_writer.h"

/// Statuses the page tells apart; the words are in kw_message.
constexpr int web_ok = 0;
/// The input or a choice cannot make a database, as with the command line's exit status 2.
constexpr int web_refused = 2;
/// The database does not hold what was asked for, as with kestrel-dump's status 1.
constexpr int web_problems = 1;

/// Everything a call leaves for the script to pick up; one process-wide instance.
struct WebResult {
    /// Database or unpacked bytes, or text.
    std::vector<unsigned char> output;
    /// What went wrong, in the command line's words.
    std::string message;
};

extern WebResult web_result;

/// A stream whose text ends up in text when it is closed.
struct CapturedText {
    std::FILE* stream = nullptr;
    char* buffer = nullptr;
    std::size_t size = 0;
};

CapturedText capture_begin();
std::string capture_end(CapturedText& captured);

/// Points the field writer at web_result.output.
void field_writer_attach_output();

/// Starts a text conversion of the input called name, with the choices of the last kw_configure.
void text_stream_begin(const char* name);
/// Takes the next bytes of the text, putting record bytes into web_result.output; no bytes
/// mean the end of the text. False with the message set when the input cannot become a database.
bool text_stream_feed(const unsigned char* bytes, std::size_t size);
/// Puts the header and the record list into web_result.output; false with the message set.
bool text_stream_end();

/// The choices of the last kw_configure, fitted to their fields, and the date for both date fields.
struct WebChoices {
    ConversionSettings settings;
    std::uint32_t date = 0;
};

extern WebChoices web_choices;

#endif
