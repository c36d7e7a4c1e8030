// What the page's script calls: plain C functions over the command line's own format, line and dump code.
#ifndef KESTREL_WEB_ENTRY_H
#define KESTREL_WEB_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "pdb/pdb_reader.h"
#include "pdb/pdb_writer.h"
#include "pim/memo_writer.h"
#include "text/cp1252.h"
#include "text/device_text.h"
#include "text/line_cursor.h"

namespace kestrel {

/// Statuses the page tells apart; the words are in kw_message.
constexpr int web_ok = 0;
/// The input or a choice cannot make a database, as with the command line's exit status 2.
constexpr int web_refused = 2;
/// The database does not hold what was asked for, as with kestrel-dump's status 1.
constexpr int web_problems = 1;

/// What a call leaves for the script to pick up.
struct WebResult {
    /// Database or unpacked bytes, or text.
    std::vector<unsigned char> output;
    /// What went wrong, in the command line's words.
    std::string message;
    /// A name the script asked for.
    std::string text;
};

/// The choices of the last kw_configure, fitted to their fields, and the date for both date fields.
struct WebChoices {
    ConversionSettings settings;
    std::uint32_t date = 0;
};

/// Where a text conversion stands between the chunks the script feeds it.
struct TextStream {
    std::string name;
    LineCursor scan;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> record_lengths;
    /// Bytes of the text fed so far.
    std::uint64_t fed = 0;
    /// Lines whose records are out whole.
    std::uint64_t written = 0;
    /// The text's characters on their way to the scan, converted for the device or looked at only.
    Cp1252Stream characters;
    std::vector<unsigned char> converted;
};

/// The database being looked at, copied into the module's memory.
struct Inspected {
    std::vector<unsigned char> bytes;
    DatabaseImage db;
    bool is_database = false;
    /// The file's name as messages show it.
    std::string shown;
    /// Why the bytes are no database, in the words after "not a database: ".
    std::string why;
};

/// The field writer of a session and the memory it gathers into, taken at its first use.
struct SessionFields {
    FieldWriter writer;
    std::vector<unsigned char> staging;
    std::vector<ByteSpan> pieces;
};

/// One file of an export, whole, for the script to save or zip.
struct ExportedFile {
    std::string name;
    std::vector<unsigned char> bytes;
};

/// A Memo Pad database being made of the files the script hands over one by one.
struct MemoSession {
    kestrel::MemoVariant variant = kestrel::MemoVariant::memo_pad;
    bool split = false;
    bool keep_empty = false;
    std::vector<kestrel::MemoToWrite> memos;
    std::vector<std::string> names;
    /// The file being fed, its category's slot and its text.
    std::string file;
    int category = 0;
    kestrel::DeviceText text;
    /// Characters of all the files that became '?'.
    std::uint64_t replaced = 0;
};

/// Everything the page keeps in the module between calls; the script makes
/// one with kw_session_new and hands it to every call.
struct WebSession {
    WebResult result;
    WebChoices choices;
    TextStream text;
    Inspected inspected;
    /// Texts and names are converted to the device's characters.
    bool convert_characters = false;
    /// The text of an eBook being made, whether its wrapped lines are joined, and what its lines said.
    kestrel::DeviceText book;
    bool paragraphs = false;
    kestrel::Wrapping wrapping;
    /// The memos being made, one file after another, and their categories' names.
    MemoSession memos;
    SessionFields fields;
    /// The files of the last export of the inspected database.
    std::vector<ExportedFile> exported;
    /// The names the exports of one "Export all" have taken, so that two
    /// files of one name get "MemoDB" and "MemoDB (2)" as on the command line.
    std::vector<std::string> export_names;
};

/// A stream whose text ends up in text when it is closed.
struct CapturedText {
    std::FILE* stream = nullptr;
    char* buffer = nullptr;
    std::size_t size = 0;
};

CapturedText capture_begin();
std::string capture_end(CapturedText& captured);

/// Starts the session's field writer, empty, and returns it.
FieldWriter& begin_fields(WebSession& session);
/// Appends what the field writer gathered to the session's output.
void take_fields(WebSession& session);

/// Starts a text conversion of the input called name, with the session's choices.
void text_stream_begin(WebSession& session, const char* name);
/// Takes the next bytes of the text, putting record bytes into the output; no bytes mean the end of the text.
void text_stream_feed(WebSession& session, const unsigned char* bytes, std::size_t size);
/// Puts the header and the record list into the output; false with the message set.
bool text_stream_end(WebSession& session);

}  // namespace kestrel

#endif
