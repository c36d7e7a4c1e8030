/*
 * Makes Doc books, or one memo database, from the files the command line names. run_make parses
 * the arguments, reads the date once and calls make_books or make_memos. For each database the
 * output is opened before an input is read, because read_input compares the two; the database is
 * then built whole in memory and handed to write_database. A failure between opening and writing
 * must abandon the sink, while write_database gives it up itself on every path. Messages go to
 * err, and the status is 0, 1 with a warning or 2 on failure.
 */
#include "make/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/conversion_date.h"
#include "base/shown_name.h"
#include "ebook/doc_book.h"
#include "make/command_line.h"
#include "os/directory.h"
#include "os/heal_notice.h"
#include "os/sink.h"
#include "os/source.h"
#include "pdb/pdb_writer.h"
#include "pim/memo_writer.h"
#include "text/device_text.h"

namespace kestrel {

namespace {

constexpr std::size_t read_chunk = 1 << 20;

std::string shown(const std::string& name)
{
    return shown_name(name.c_str());
}

void say(std::FILE* err, const std::string& words)
{
    std::fprintf(err, "kestrel-make: %s\n", words.c_str());
}

/// The output of one database, from its opening to its commit or abandon.
struct Output {
    std::string path;
    // Held from open_database_output until abandon or write_database gives it up; null outside
    // that time.
    Sink* sink = nullptr;
};

bool open_database_output(Output& output, std::FILE* err)
{
    HealNotice heal;
    output.sink = open_output(output.path.c_str(), heal);
    // Comes before the null test, so the notice is handled whether or not the open gave a sink. A
    // true answer stops this output even with a sink in hand.
    if (say_heal(err, "kestrel-make: ", output.path, heal)) {
        abandon_output(output.sink);
        output.sink = nullptr;
        return false;
    }
    if (output.sink == nullptr) {
        say(err, "cannot create " + shown(output.path) + ": " + error_text(errno) + ".");
        return false;
    }
    return true;
}

void abandon(Output& output)
{
    abandon_output(output.sink);
    output.sink = nullptr;
}

/// Writes the database and puts it in place; false, with nothing left behind, on failure.
bool write_database(Output& output, const std::vector<unsigned char>& bytes, std::FILE* err)
{
    const ByteSpan piece{bytes.data(), bytes.size()};
    if (!sink_write(*output.sink, &piece, 1)) {
        // The sink's own error is read before abandon gives the sink up.
        say(err, "cannot write " + shown(output.path) + ": " + error_text(sink_error(*output.sink)) + ".");
        abandon(output);
        return false;
    }
    // From the commit on the sink no longer belongs to output: the pointer is cleared first, and
    // no branch below abandons it.
    Sink* const sink = output.sink;
    output.sink = nullptr;
    const CommitResult committed = commit_output(sink);
    // Saved at once, because building and writing a message may change errno.
    const int commit_error = errno;
    switch (committed) {
    case CommitResult::done:
        return true;
    case CommitResult::write_error:
        say(err, "cannot write " + shown(output.path) + ".");
        return false;
    case CommitResult::no_backup:
        say(err, "cannot rewrite " + shown(output.path) + " in place: there is no room to keep its old bytes.");
        return false;
    case CommitResult::no_mark:
        say(err, "cannot rewrite " + shown(output.path) +
                     " in place: its file system keeps no extended attributes, so the rewrite could not be marked "
                     "as unfinished; the file is unchanged. In a directory you may write to it is replaced by "
                     "rename instead.");
        return false;
    case CommitResult::unmarkable:
        say(err, "cannot mark " + shown(output.path) + " as being rewritten in place: " + error_text(commit_error) +
                     "; the file is unchanged.");
        return false;
    case CommitResult::uncreatable:
        // Leaves the switch for the message at the end. With no default, a compiler can warn when
        // a new CommitResult has no case.
        break;
    }
    say(err, "cannot create " + shown(output.path) + ".");
    return false;
}

/// Reads the input whole; false, said, when it cannot be read, is a
/// directory or is the output itself.
bool read_input(const std::string& path, const Output& output, std::vector<unsigned char>& bytes, std::FILE* err)
{
    // A file really named "-" can be given as "./-".
    Source* source = path == "-" ? open_standard_input() : open_source(path.c_str());
    if (source == nullptr) {
        say(err, "cannot open " + shown(path) + ": " + error_text(errno) + ".");
        return false;
    }
    if (source_is_directory(*source)) {
        release_source(source);
        say(err, shown(path) + " is a directory, not a text.");
        return false;
    }
    // Needs an open sink, so make_book and make_memos open their output first. Refusing here keeps
    // the commit from replacing a text with the database made from it.
    if (sink_output_is(*output.sink, *source)) {
        release_source(source);
        say(err, shown(path) + " is the output too: give another output.");
        return false;
    }
    // A file of known length is read into room of that length; one that grows
    // meanwhile, and a stream, in steps of a chunk.
    const std::size_t expected = source_sized(*source) ? static_cast<std::size_t>(source_length(*source)) : 0;
    bytes.resize(expected);
    std::size_t filled = 0;
    for (;;) {
        // A full buffer must grow before the read, as a read of no bytes would return 0 and look
        // like the end. A file of 3,000,000 bytes fills its buffer, which then grows to 4,048,576;
        // the next read gives 0, and the resize after the loop cuts it back to 3,000,000.
        if (filled == bytes.size())
            bytes.resize(filled + read_chunk);
        const std::ptrdiff_t got = read_source(*source, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            // Kept before release_source, which may change errno.
            const int error = errno;
            release_source(source);
            say(err, "cannot read " + shown(path) + ": " + error_text(error) + ".");
            return false;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    release_source(source);
    return true;
}

/// The input as the device's text: converted as the page converts it, line ends LF.
bool read_text(const std::string& path, const Output& output, bool convert, std::uint64_t limit, DeviceText& text,
               std::FILE* err)
{
    std::vector<unsigned char> bytes;
    if (!read_input(path, output, bytes, err))
        return false;
    // Length is not judged here: make_book refuses a text that is too long by looking at
    // text.size.
    device_text_of(bytes.data(), bytes.size(), convert, limit, text);
    return true;
}

/// Says how many characters had no place on the device; true when any had.
bool said_replaced(const std::string& path, const DeviceText& text, std::FILE* err)
{
    const std::uint64_t replaced = text.characters.replaced;
    if (replaced == 0)
        return false;
    say(err, shown(path) + ": " + std::to_string(replaced) + (replaced == 1 ? " character has" : " characters have") +
                 " nothing like it on the device and became \"?\".");
    return true;
}

/// The name field of a name given in UTF-8; false, said, when it is empty or takes more than 31 bytes there.
bool fit_name(const std::string& name, bool convert, HeaderFields& header, std::FILE* err)
{
    // The limit applies to the converted bytes, not to the UTF-8 typed, so the message counts the
    // converted ones.
    const std::string bytes = device_name(name, convert);
    if (bytes.empty() || bytes.size() > device_name_bytes) {
        say(err, "the name " + shown(name) + " takes " + std::to_string(bytes.size()) +
                     " bytes on the device; a database's name takes 1 to 31.");
        return false;
    }
    // Clears the whole field first, so that nothing of a longer name already in the header is left
    // after a short one.
    std::memset(header.name, 0, sizeof header.name);
    std::memcpy(header.name, bytes.data(), bytes.size());
    return true;
}

bool is_directory(const std::string& path)
{
    if (path.empty())
        return false;
    Source* source = open_source(path.c_str());
    // A path that cannot be opened counts as no directory; the error is told later, when it is
    // opened as an input or an output.
    const bool directory = source != nullptr && source_is_directory(*source);
    release_source(source);
    return directory;
}

std::string base_name(const std::string& path)
{
    // Both separators count on every platform: "in/notes.txt" gives "notes.txt", and a path ending
    // in a separator gives an empty string.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// The name without its last extension, with .pdb.
std::string pdb_name(const std::string& name)
{
    // A dot at position 0 begins the name and is no extension: "a.tar.gz" gives "a.tar.pdb", and
    // ".notes" gives ".notes.pdb".
    const std::size_t dot = name.rfind('.');
    return (dot != std::string::npos && dot > 0 ? name.substr(0, dot) : name) + ".pdb";
}

/// A file name of a database's name: its separators and a leading dot made harmless.
std::string file_name_of(const std::string& name)
{
    // "AC/DC" gives "AC_DC.pdb" and ".x" gives "_x.pdb", so the result is a single path component.
    std::string file = name;
    for (char& c : file) {
        if (c == '/' || c == '\\')
            c = '_';
    }
    if (!file.empty() && file[0] == '.')
        file[0] = '_';
    return file + ".pdb";
}

std::string in_directory(const std::string& directory, const std::string& name)
{
    if (directory.empty())
        return name;
    const char last = directory.back();
    return last == '/' || last == '\\' ? directory + name : directory + "/" + name;
}

/// Where each text's book goes.
std::vector<std::string> book_outputs(const MakeSettings& settings)
{
    // Holds one path for each input in the same order, as make_books pairs the two by index.
    std::vector<std::string> outputs;
    const bool many = settings.inputs.size() > 1;
    // With many texts the output is taken as a directory without a look at the disk; with one it
    // needs the look, as it may name the book itself.
    const bool into_directory = many || is_directory(settings.output);
    for (const std::string& input : settings.inputs) {
        const std::string own = input == "-" ? file_name_of(settings.name) : pdb_name(base_name(input));
        // For the one text in/notes.txt, an output of x.pdb gives x.pdb, an existing directory
        // books gives books/notes.pdb, and no output gives in/notes.pdb, beside the text. Standard
        // input without an output goes to the current directory.
        if (!settings.output.empty() && !into_directory)
            outputs.push_back(settings.output);
        else if (!settings.output.empty())
            outputs.push_back(in_directory(settings.output, own));
        else if (input == "-")
            outputs.push_back(own);
        else
            outputs.push_back(input.substr(0, input.size() - base_name(input).size()) + own);
    }
    return outputs;
}

int make_book(const MakeSettings& settings, std::uint32_t date, const std::string& input,
              const std::string& output_path, std::FILE* err)
{
    HeaderFields header;
    std::memcpy(header.type, doc_type, id_field_width);
    std::memcpy(header.creator, doc_creator, id_field_width);
    bool warned = false;
    // The name is settled before the output is opened, so one that does not fit leaves the output
    // untouched.
    if (settings.name_given) {
        if (!fit_name(settings.name, settings.convert_characters, header, err))
            return make_status_failed;
    } else {
        bool cut = false;
        const std::string name = name_from_file(input, settings.convert_characters, cut);
        if (!fit_name(name, settings.convert_characters, header, err))
            return make_status_failed;
        if (cut) {
            say(err, shown(input) + ": the book's name is cut to the 31 bytes a name takes on the device: " +
                         shown(name) + ".");
            warned = true;
        }
    }
    Output output;
    output.path = output_path;
    if (!open_database_output(output, err))
        return make_status_failed;
    DeviceText text;
    if (!read_text(input, output, settings.convert_characters, doc_max_text, text, err)) {
        abandon(output);
        return make_status_failed;
    }
    if (settings.paragraphs && text.size <= doc_max_text)
        join_wrapped_lines(text.bytes);
    std::vector<unsigned char> bytes;
    // The size test comes first, so write_doc_database is never given a text counted over the
    // limit; its own refusal gets the same message.
    if (text.size > doc_max_text ||
        !write_doc_database(header, date, text.bytes.data(), text.bytes.size(), settings.plain, bytes)) {
        say(err, shown(input) + ": " + book_too_long_words(text.size));
        abandon(output);
        return make_status_failed;
    }
    if (!write_database(output, bytes, err))
        return make_status_failed;
    // said_replaced must stand before the ||: the other way round, a name already cut would keep
    // its message from being written.
    warned = said_replaced(input, text, err) || warned;
    return warned ? make_status_warned : make_status_ok;
}

int make_books(const MakeSettings& settings, std::uint32_t date, std::FILE* err)
{
    const std::vector<std::string> outputs = book_outputs(settings);
    // Two texts of one name but their extension would make one book in turn.
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        // Compares each pair before the first book is opened, so a clash leaves nothing made:
        // a.txt and a.md in one directory both give a.pdb.
        for (std::size_t j = 0; j < k; ++j) {
            if (outputs[j] == outputs[k]) {
                say(err, shown(settings.inputs[j]) + " and " + shown(settings.inputs[k]) + " would both make " +
                             shown(outputs[k]) + ": give them apart.");
                return make_status_failed;
            }
        }
    }
    int status = make_status_ok;
    // The status values rise with severity, so max keeps the worst: 0, 2 and 1 end as 2. A book
    // that fails does not stop the ones after it.
    for (std::size_t k = 0; k < outputs.size(); ++k)
        status = std::max(status, make_book(settings, date, settings.inputs[k], outputs[k], err));
    return status;
}

/// A file of the memos, and the category it goes in.
struct MemoFile {
    std::string path;
    // 0 for a file outside any sub-directory, otherwise the slot that category_slot gave its
    // folder.
    int category = 0;
};

bool sorted_entries(const std::string& directory, std::vector<DirectoryEntry>& entries, std::FILE* err)
{
    if (!read_directory(directory.c_str(), entries)) {
        say(err, "cannot read the directory " + shown(directory) + ": " + error_text(errno) + ".");
        return false;
    }
    // Dot files are a system's or an editor's, never a person's memo.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const DirectoryEntry& entry) { return entry.name[0] == '.'; }),
                  entries.end());
    // Sorting by bytes gives the memos one order, however the file system lists them; capitals
    // come before small letters.
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return true;
}

/// The memo files of the inputs in order, and the categories their sub-directories make.
bool gather_memo_files(const MakeSettings& settings, std::vector<MemoFile>& files, std::vector<std::string>& names,
                       std::FILE* err)
{
    for (const std::string& input : settings.inputs) {
        // An input that cannot be opened also lands here as a file, and read_input reports it when
        // its turn comes.
        if (input == "-" || !is_directory(input)) {
            files.push_back(MemoFile{input, 0});
            continue;
        }
        std::vector<DirectoryEntry> entries;
        if (!sorted_entries(input, entries, err))
            return false;
        for (const DirectoryEntry& entry : entries) {
            const std::string path = in_directory(input, entry.name);
            if (!entry.directory) {
                files.push_back(MemoFile{path, 0});
                continue;
            }
            const std::string name = device_name(entry.name, settings.convert_characters);
            if (name.size() > memo_category_name_bytes) {
                say(err, "the category " + shown(path) + " takes " + std::to_string(name.size()) +
                             " bytes on the device; a category's name takes at most 15.");
                return false;
            }
            std::vector<DirectoryEntry> inside;
            if (!sorted_entries(path, inside, err))
                return false;
            // A folder with no file makes no category, as a browser given the folder sees none.
            if (inside.empty())
                continue;
            // Asked for after the empty test, so a folder of nothing but dot files uses up no
            // category.
            const int slot = category_slot(names, name);
            if (slot < 0) {
                say(err, shown(path) + " would be a 16th category; Memo Pad has 15 besides Unfiled.");
                return false;
            }
            for (const DirectoryEntry& file : inside) {
                const std::string file_path = in_directory(path, file.name);
                // With the input notes, notes/Work/a.txt goes in the category Work, while a
                // directory notes/Work/old ends the run.
                if (file.directory) {
                    say(err, shown(file_path) + " is a directory inside a category; categories are one level deep.");
                    return false;
                }
                files.push_back(MemoFile{file_path, slot});
            }
        }
    }
    return true;
}

int make_memos(const MakeSettings& settings, std::uint32_t date, std::FILE* err)
{
    const MemoVariant variant = settings.pmem ? MemoVariant::memos_pmem : MemoVariant::memo_pad;
    HeaderFields header = memo_header(variant);
    if (settings.name_given && !fit_name(settings.name, settings.convert_characters, header, err))
        return make_status_failed;
    Output output;
    const std::string own = file_name_of(settings.name_given ? settings.name : std::string(header.name));
    // With the name Trip, no output gives Trip.pdb in the current directory, an existing directory
    // out gives out/Trip.pdb, and any other output is the path itself.
    output.path = settings.output.empty() ? own
                  : is_directory(settings.output) ? in_directory(settings.output, own)
                                                  : settings.output;
    // The output is open before any input is read, so that an input that is the output is known.
    if (!open_database_output(output, err))
        return make_status_failed;
    std::vector<MemoFile> files;
    std::vector<std::string> names;
    if (!gather_memo_files(settings, files, names, err)) {
        abandon(output);
        return make_status_failed;
    }
    std::vector<MemoToWrite> memos;
    bool warned = false;
    for (const MemoFile& file : files) {
        DeviceText text;
        // The largest 64-bit value sets no practical limit on the text; what add_memo makes of its
        // size decides below.
        if (!read_text(file.path, output, settings.convert_characters, ~std::uint64_t{0}, text, err)) {
            abandon(output);
            return make_status_failed;
        }
        std::uint64_t record_size = 0;
        // The bytes are moved away here, so text must not be read for them again; said_replaced
        // needs just the count of characters.
        const MemoOutcome outcome =
            add_memo(std::move(text.bytes), file.category, settings.split, settings.keep_empty, memos, record_size);
        // An empty file left out is told but does not set warned, so the status can still be 0.
        if (outcome == MemoOutcome::skipped_empty) {
            say(err, shown(file.path) + ": " + memo_outcome_words(outcome, record_size));
            continue;
        }
        // One memo that cannot be made ends the whole database, instead of leaving that file out
        // of it.
        if (outcome != MemoOutcome::made) {
            say(err, shown(file.path) + ": " + memo_outcome_words(outcome, record_size));
            abandon(output);
            return make_status_failed;
        }
        warned = said_replaced(file.path, text, err) || warned;
    }
    if (memos.size() > max_record_count) {
        say(err, "the files make " + std::to_string(memos.size()) + " memos, more than the 65,535 records a database holds.");
        abandon(output);
        return make_status_failed;
    }
    std::vector<unsigned char> bytes;
    write_memo_database(variant, header, date, memo_categories(names), memos, bytes);
    if (!write_database(output, bytes, err))
        return make_status_failed;
    // Written after success, so words on err do not by themselves mean a failure; the status
    // tells.
    say(err, memo_replacement_words(variant, base_name(output.path)));
    return warned ? make_status_warned : make_status_ok;
}

}  // namespace

int run_make(int argc, char* argv[], std::FILE* out, std::FILE* err)
{
    MakeSettings settings;
    int status = make_status_failed;
    if (!parse_make_command_line(argc, argv, settings, status, out, err))
        return status;
    std::uint32_t date = 0;
    // Read once, before any output is opened, so all books of a run carry one date and a refusal
    // leaves no output touched. SOURCE_DATE_EPOCH is the usual variable for builds that must
    // repeat byte for byte.
    if (!read_conversion_date(std::getenv("SOURCE_DATE_EPOCH"), std::time(nullptr), date, err))
        return make_status_failed;
    return settings.command == MakeCommand::book ? make_books(settings, date, err) : make_memos(settings, date, err);
}

}  // namespace kestrel
