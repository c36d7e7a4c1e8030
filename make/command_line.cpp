/*
 * Turns kestrel-make's arguments into a MakeSettings, or writes the usage, the version or an error
 * and gives an exit status. The first argument must be the sub-command, help or version; the rest
 * go through getopt_long, and the operands it leaves are the inputs. Rules that need the whole
 * line, such as an output named by the second operand, are applied after the scan. Errors found in
 * parsing go through fail, which writes the message and the hint. The scan works through getopt's
 * global variables, so two threads must not parse at once.
 */
#include "make/command_line.h"

#include <getopt.h>

#include <cstring>

#include "base/shown_name.h"

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "unknown"
#endif

namespace kestrel {

namespace {

const char usage_text[] =
    "Usage: kestrel-make book [option]... TEXT [BOOK.pdb]\n"
    "       kestrel-make book [option]... TEXT... [-o DIRECTORY]\n"
    "       kestrel-make memos [option]... FILE|DIRECTORY...\n"
    "Make the databases a Palm handheld's own applications open; a file of - is standard input.\n"
    "\n"
    "book: a Doc eBook of each text, BOOK.pdb or the text's name with .pdb.\n"
    "  -n, --name=NAME        the book's name (31 bytes at most; needed for -)\n"
    "  -o, --output=PATH      the book, or with many texts the directory of the books\n"
    "      --paragraphs       join hard-wrapped lines into paragraphs\n"
    "      --plain            leave the text uncompressed\n"
    "\n"
    "memos: one Memo Pad database (MemoDB.pdb) of one memo per text file; a\n"
    "directory gives its files, and each of its sub-directories is a category.\n"
    "  -n, --name=NAME        the database's name (MemoDB)\n"
    "  -o, --output=PATH      the database (MemoDB.pdb)\n"
    "      --pmem             for Palm OS 5's Memos: MemosDB-PMem\n"
    "      --split            split a memo of more than 4096 bytes into parts\n"
    "      --keep-empty       make an empty memo of an empty file\n"
    "\n"
    "Both:\n"
    "      --keep-characters  keep the text's bytes (no conversion from UTF-8 or UTF-16)\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Exit status: 0 done; 1 made, with a warning of what a device would show cut;\n"
    "2 a usage, input or output error, or a refusal, and nothing written.\n";

const char try_help[] = "Try 'kestrel-make --help' for more information.\n";

// The values start at 256, above any character getopt_long returns for a short option, so both
// kinds can share one switch.
enum LongOnly {
    option_paragraphs = 256,
    option_plain,
    option_keep_characters,
    option_pmem,
    option_split,
    option_keep_empty,
};

int usage_error(std::FILE* err)
{
    std::fputs(try_help, err);
    return make_status_failed;
}

// The result is always false, so that a caller can write the message, set the status and leave in
// one return statement.
bool fail(int& status, std::FILE* err, const std::string& words)
{
    std::fprintf(err, "kestrel-make: %s\n", words.c_str());
    status = usage_error(err);
    return false;
}

/// A long option's name as the command line gave it, for a message.
std::string given_option(const char* element)
{
    // "--plain=yes" gives "--plain"; an element without "=" is given whole.
    const char* equals = std::strchr(element, '=');
    return equals == nullptr ? std::string(element) : std::string(element, equals);
}

bool ends_in_pdb(const std::string& path)
{
    // Refuses short paths before size() - 4 could wrap below zero. The letters A to Z are then
    // lowered by hand, so the locale plays no part: BOOK.PDB passes.
    if (path.size() < 4)
        return false;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".pdb";
}

}  // namespace

bool parse_make_command_line(int argc, char* argv[], MakeSettings& settings, int& status, std::FILE* out,
                             std::FILE* err)
{
    // Starts from the defaults, since the loop below writes just the options it meets.
    settings = MakeSettings{};
    if (argc < 2) {
        std::fputs(usage_text, err);
        status = make_status_failed;
        return false;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::fputs(usage_text, out);
        status = make_status_ok;
        return false;
    }
    if (command == "-V" || command == "--version") {
        std::fputs("kestrel-make " KESTREL_VERSION "\n", out);
        status = make_status_ok;
        return false;
    }
    if (command == "book") {
        settings.command = MakeCommand::book;
    } else if (command == "memos") {
        settings.command = MakeCommand::memos;
    } else {
        return fail(status, err,
                    "give book or memos first, not " + shown_name(command.c_str()) + ".");
    }
    const bool book = settings.command == MakeCommand::book;
    // With a null flag pointer getopt_long returns the last column, so --name and -n both arrive
    // as 'n'.
    static const option long_options[] = {
        {"name", required_argument, nullptr, 'n'},
        {"output", required_argument, nullptr, 'o'},
        {"paragraphs", no_argument, nullptr, option_paragraphs},
        {"plain", no_argument, nullptr, option_plain},
        {"keep-characters", no_argument, nullptr, option_keep_characters},
        {"pmem", no_argument, nullptr, option_pmem},
        {"split", no_argument, nullptr, option_split},
        {"keep-empty", no_argument, nullptr, option_keep_empty},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    // getopt's own messages would go to stderr, not to err.
    opterr = 0;
    // 0 rather than 1 starts a fresh scan, whatever an earlier one left; the
    // sub-command stands in argv[0]'s place.
    optind = 0;
    const int sub_argc = argc - 1;
    char** sub_argv = argv + 1;
    for (;;) {
        // The leading colon makes a missing argument come back as ':' instead of '?', so it can
        // have its own message.
        const int letter = getopt_long(sub_argc, sub_argv, ":n:o:hV", long_options, nullptr);
        if (letter == -1)
            break;
        // For an option that is a whole word, optind already stands past it, so the element before
        // optind is the option as typed.
        const char* element = sub_argv[optind - 1];
        // Each sub-command's own options, refused by the other.
        const bool book_only = letter == option_paragraphs || letter == option_plain;
        const bool memos_only = letter == option_pmem || letter == option_split || letter == option_keep_empty;
        if ((book_only && !book) || (memos_only && book))
            return fail(status, err, given_option(element) + " is for " + (book ? "memos" : "book") + ", not " +
                                         command + ".");
        switch (letter) {
        // Help and version end the scan where they stand: options after them are not looked at,
        // while a bad one before them is refused first.
        case 'h':
            std::fputs(usage_text, out);
            status = make_status_ok;
            return false;
        case 'V':
            std::fputs("kestrel-make " KESTREL_VERSION "\n", out);
            status = make_status_ok;
            return false;
        case 'n':
            settings.name = optarg;
            settings.name_given = true;
            break;
        case 'o':
            settings.output = optarg;
            break;
        case option_paragraphs: settings.paragraphs = true; break;
        case option_plain: settings.plain = true; break;
        case option_keep_characters: settings.convert_characters = false; break;
        case option_pmem: settings.pmem = true; break;
        case option_split: settings.split = true; break;
        case option_keep_empty: settings.keep_empty = true; break;
        case ':':
            // Name and output are the two options that need an argument; for any other the trouble
            // is an argument too many.
            if (optopt == 'n' || optopt == 'o')
                return fail(status, err, std::string(optopt == 'n' ? "--name needs a name." : "--output needs a path."));
            return fail(status, err, given_option(element) + " takes no argument.");
        default:
            // A known long option given an argument leaves its value in optopt, an unknown one
            // leaves 0: --plain=yes is told it takes no argument, while --plane is unknown.
            if (optopt != 0 && std::strncmp(element, "--", 2) == 0)
                return fail(status, err, given_option(element) + " takes no argument.");
            return fail(status, err, "unknown option " + shown_name(given_option(element).c_str()) + ".");
        }
    }
    settings.inputs.assign(sub_argv + optind, sub_argv + sub_argc);
    if (settings.inputs.empty())
        return fail(status, err, book ? "no text given." : "no file or directory given.");
    // book TEXT BOOK.pdb names its output as kestrel's second operand does.
    if (book && settings.output.empty() && settings.inputs.size() == 2 && ends_in_pdb(settings.inputs[1])) {
        // Must come before the checks on the number of texts: --name=X a.txt b.pdb is down to one
        // input here, so its name is allowed.
        settings.output = settings.inputs[1];
        settings.inputs.pop_back();
    }
    if (book && settings.name_given && settings.inputs.size() > 1)
        return fail(status, err, "--name names one book; give one text with it.");
    // A book read from "-" has no file name to be called after, and book_outputs builds its output
    // path from settings.name.
    if (book && !settings.name_given) {
        for (const std::string& input : settings.inputs) {
            if (input == "-")
                return fail(status, err, "a book of standard input needs its name: give --name.");
        }
    }
    return true;
}

}  // namespace kestrel
