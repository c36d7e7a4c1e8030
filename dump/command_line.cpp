/*
 * Turns the argument vector into DumpSettings, or into a message and an exit status when the run
 * ends here. One getopt_long loop gathers the options, keeping --check apart from the other modes
 * because it may be joined with one of them; rules that span several options are tested after the
 * loop, so the order they were given in does not matter. Status is set only where the result is
 * false, and settings may by then be partly filled. The scan works through getopt's global
 * variables, so two parses must not run at the same time.
 */
#include "dump/command_line.h"

#include <getopt.h>

#include <cstring>

#include "base/decimal.h"
#include "base/shown_name.h"
#include "dump/unpack.h"

#ifndef KESTREL_VERSION
// Joined to the literals around it when --version prints, so a build that defines it must give a
// quoted string.
#define KESTREL_VERSION "unknown"
#endif

namespace kestrel {

namespace {

// Kept by hand: its options must agree with long_options and the short option string, and its last
// lines with the dump_status constants 0, 1 and 2.
const char usage_text[] =
    "Usage: kestrel-dump [option] file.pdb...\n"
    "Show, check or unpack Palm OS database (PDB) files; a file of - is standard input.\n"
    "\n"
    "  -j, --json         show the header and the record list as JSON\n"
    "  -c, --check        report what a device or a common reader would refuse;\n"
    "                     with --binary, --raw or --text, also what that mode would\n"
    "  -x, --extract=N    write record N (counted from 0) to standard output\n"
    "  -b, --binary       write the file a binary database embeds, without its length\n"
    "  -w, --raw          write the one record of a raw (kestrel -w) database\n"
    "  -a, --text         write the records of a text (kestrel -a) database as lines\n"
    "  -e, --export       write memos as text files, contacts as vCard, appointments\n"
    "                     and tasks as iCalendar, into the current folder\n"
    "  -d, --directory=DIR  with --export, write into DIR (made if missing)\n"
    "  -f, --force        with --export, replace files and memo folders already there\n"
    "      --utf8         with --text, convert the text to UTF-8\n"
    "      --charset=SET  the device's character set: palm-latin (the default),\n"
    "                     cp1252 or shift-jis\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Without an option the header is shown, then one line per record. Showing,\n"
    "--json, --check and --export take many files; the modes that unpack take one.\n"
    "Exit status: 0 done (with --check: no problems); 1 problems found, or the\n"
    "database does not hold what was asked for; 2 a usage, input or output error.\n";

const char try_help[] = "Try 'kestrel-dump --help' for more information.\n";

// Leaves record as it was when parse_decimal refuses the text. Whether the database has such a
// record cannot be judged here, as no file is open yet.
bool parse_record_number(const char* text, std::size_t& record)
{
    std::uint64_t value = 0;
    if (!parse_decimal(text, value))
        return false;
    record = static_cast<std::size_t>(value);
    return true;
}

// The long options that have no letter.
constexpr int option_charset = 256;
// Both values lie above any option letter, so the switch can tell these options from the short
// ones.
constexpr int option_utf8 = 257;

// Ends an error whose own message is already written, and hands back the status for the caller to
// store.
int usage_error(std::FILE* err)
{
    std::fputs(try_help, err);
    return dump_status_failed;
}

// The result is false every time, so that the parser can return this call directly.
bool two_modes(int& status, std::FILE* err)
{
    std::fputs("kestrel-dump: give one of --json, --check, --extract, --binary, --raw, --text and --export, "
               "or --check with one of --binary, --raw and --text.\n",
               err);
    status = usage_error(err);
    return false;
}

/// getopt leaves the letter in optopt, 0 for a long option it does not know;
/// a letter it knows means a long option given an argument it takes none of.
void report_unknown_option(const char* element, const option* long_options, std::FILE* err)
{
    if (optopt == 0) {
        std::fprintf(err, "kestrel-dump: unknown option %s.\n", shown_name(element).c_str());
        return;
    }
    // For --json=1 optopt is 'j' and the element begins with two dashes, so the json entry
    // matches. The name is taken from the table, so an abbreviation such as --js=1 is reported in
    // full.
    for (const option* o = long_options; o->name != nullptr; ++o) {
        if (o->val == optopt && std::strncmp(element, "--", 2) == 0) {
            std::fprintf(err, "kestrel-dump: --%s takes no argument.\n", o->name);
            return;
        }
    }
    // The letter comes from optopt and not from element, since a cluster such as -jq holds several
    // letters and only one is unknown.
    const char letter[2] = {static_cast<char>(optopt), '\0'};
    std::fprintf(err, "kestrel-dump: unknown option -%s.\n", shown_name(letter).c_str());
}

}  // namespace

// Options that are absent keep the values settings came with, so the caller should pass a fresh
// DumpSettings. Where --extract, --directory or --charset is repeated, the last one counts.
bool parse_dump_command_line(int argc, char* argv[], DumpSettings& settings, int& status,
                             std::FILE* out, std::FILE* err)
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},   {"check", no_argument, nullptr, 'c'},
        {"extract", required_argument, nullptr, 'x'}, {"binary", no_argument, nullptr, 'b'},
        {"raw", no_argument, nullptr, 'w'},    {"text", no_argument, nullptr, 'a'},
        {"export", no_argument, nullptr, 'e'}, {"directory", required_argument, nullptr, 'd'},
        {"force", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},   {"version", no_argument, nullptr, 'V'},
        {"charset", required_argument, nullptr, option_charset}, {"utf8", no_argument, nullptr, option_utf8},
        {nullptr, 0, nullptr, 0}};
    // getopt's own messages would go to stderr, not to err.
    opterr = 0;
    // 0 rather than 1 starts a fresh scan, whatever an earlier one left.
    optind = 0;
    bool check_given = false;
    bool directory_given = false;
    bool mode_given = false;
    DumpMode given = mode_show;
    for (;;) {
        // The leading colon makes getopt_long answer ':' for a missing argument, which the
        // messages below depend on; the colons after x and d mark options that need one.
        const int letter = getopt_long(argc, argv, ":jcx:bwaed:fhV", long_options, nullptr);
        if (letter == -1)
            break;
        // Options that choose a mode break out of the switch to the tests below it; the others
        // continue the loop and so never count as a mode.
        DumpMode mode = mode_show;
        switch (letter) {
        case 'h':
            // Acts as soon as it is met: a mistake earlier on the line is reported first, and
            // anything later is not looked at.
            std::fputs(usage_text, out);
            status = dump_status_ok;
            return false;
        case 'V':
            std::fputs("kestrel-dump " KESTREL_VERSION "\n", out);
            status = dump_status_ok;
            return false;
        case 'j': mode = mode_json; break;
        case 'c': mode = mode_check; break;
        case 'b': mode = mode_binary; break;
        case 'w': mode = mode_raw; break;
        case 'a': mode = mode_text; break;
        case 'e': mode = mode_export; break;
        case 'd':
            // An empty name is refused because settings.directory uses "" for the current folder.
            if (optarg[0] == '\0') {
                std::fputs("kestrel-dump: --directory needs a folder.\n", err);
                status = usage_error(err);
                return false;
            }
            settings.directory = optarg;
            directory_given = true;
            continue;
        case 'f':
            settings.force = true;
            continue;
        case 'x':
            mode = mode_extract;
            if (!parse_record_number(optarg, settings.record)) {
                std::fprintf(err, "kestrel-dump: --extract takes a record number, not \"%s\".\n",
                         shown_name(optarg).c_str());
                status = usage_error(err);
                return false;
            }
            break;
        case option_charset:
            if (!kestrel::parse_device_charset(optarg, settings.charset)) {
                std::fprintf(err, "kestrel-dump: --charset takes palm-latin, cp1252 or shift-jis, not \"%s\".\n",
                             shown_name(optarg).c_str());
                status = usage_error(err);
                return false;
            }
            continue;
        case option_utf8:
            settings.utf8 = true;
            continue;
        case ':':
            // --extract and --charset are the options with an argument. The BSD-derived
            // getopt_long of mingw-w64, macOS and the BSDs answers ':' also for
            // an argument given to an option that takes none, where GNU's answers '?'.
            if (optopt == 'x') {
                std::fputs("kestrel-dump: --extract needs a record number.\n", err);
                status = usage_error(err);
                return false;
            }
            if (optopt == 'd') {
                std::fputs("kestrel-dump: --directory needs a folder.\n", err);
                status = usage_error(err);
                return false;
            }
            if (optopt == option_charset) {
                std::fputs("kestrel-dump: --charset needs a character set: palm-latin, cp1252 or shift-jis.\n", err);
                status = usage_error(err);
                return false;
            }
            // After a long option optind already points past it, so the element before is the one
            // to name.
            report_unknown_option(argv[optind - 1], long_options, err);
            status = usage_error(err);
            return false;
        default:
            report_unknown_option(argv[optind - 1], long_options, err);
            status = usage_error(err);
            return false;
        }
        if (mode == mode_check) {
            check_given = true;
            continue;
        }
        // Repeating a mode is accepted: --raw --raw passes, while --raw --text is refused.
        if (mode_given && mode != given)
            return two_modes(status, err);
        mode_given = true;
        given = mode;
    }
    // With --check --raw, in either order, mode becomes mode_check and check_as mode_raw. With
    // --check alone check_as keeps its default, mode_check.
    settings.mode = check_given ? mode_check : given;
    if (check_given && mode_given) {
        if (given != mode_binary && given != mode_raw && given != mode_text)
            return two_modes(status, err);
        settings.check_as = given;
    }
    // --check with --export was refused above, so mode_export here means a real export. If both
    // options are misplaced, only --directory is named.
    if ((directory_given || settings.force) && settings.mode != mode_export) {
        std::fprintf(err, "kestrel-dump: %s goes with --export.\n", directory_given ? "--directory" : "--force");
        status = usage_error(err);
        return false;
    }
    // Tests given and not settings.mode, so that --check --text --utf8 is accepted although its
    // mode is mode_check.
    if (settings.utf8 && given != mode_text) {
        std::fputs("kestrel-dump: --utf8 goes with --text.\n", err);
        status = usage_error(err);
        return false;
    }
    if (optind >= argc) {
        std::fputs("kestrel-dump: no database file given.\n", err);
        status = usage_error(err);
        return false;
    }
    // Defined by exclusion, which leaves extract, binary, raw and text. A mode added to DumpMode
    // counts as unpacking until it is listed here.
    const bool unpacking = settings.mode != mode_show && settings.mode != mode_json &&
                           settings.mode != mode_check && settings.mode != mode_export;
    if (unpacking && optind + 1 < argc) {
        // Their output is one stream of record bytes, which would run together.
        std::fprintf(err, "kestrel-dump: %s writes one database at a time; %s is one too many.\n",
                     mode_option(settings.mode), shown_name(argv[optind + 1]).c_str());
        status = usage_error(err);
        return false;
    }
    // What remains from optind on are the file names; a lone - is among them, because getopt does
    // not take it for an option.
    settings.paths.assign(argv + optind, argv + argc);
    return true;
}

}  // namespace kestrel
