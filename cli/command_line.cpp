#include "cli/command_line.h"

#include <cstring>
#include <new>

#include "base/shown_name.h"

namespace kestrel {

namespace {

const char* const usage_lines[] = {
    "kestrel [options] ifile [ofile] \n",
    "Embed file in Palm Computing(R) Platform PDB file.\n",
    "   Options:\n",
    "       -a             Text file: one record per line\n",
    "       -b             Set backup flag\n",
    "       -c crid        Creator ID (application unique)\n",
    "       -n name        Database name (max 31 characters)\n",
    "       -r             Mark read only\n",
    "       -t type        Database type for application\n",
    "       -u             Print this message\n",
    "       -w             Raw binary (no length before binary data)\n",
};

// The name field is 32 bytes, and readers need its terminating zero inside it.
constexpr int max_name_length = name_field_width - 1;

void report_scan_error(std::FILE* err, const char* program, const char* what, int letter)
{
    std::fputs(shown_name(program).c_str(), err);
    std::fputs(what, err);
    // The letter is any byte the user typed; a control byte is written out
    // in octal so that it cannot steer the terminal.
    const char alone[] = {static_cast<char>(letter), '\0'};
    std::fputs(shown_name(alone).c_str(), err);
    std::fputc('\n', err);
}

}  // namespace

// One option per call. A cluster such as -abw yields a, b and w in turn; an
// option that takes an argument consumes the rest of its cluster, or else the
// whole next argument, whatever it looks like. Scanning stops, leaving
// next_index on the first positional argument, at a word without a leading
// '-', at a lone "-" (kept as a positional), and after any word that starts
// with "--" (skipped). For example
//     argv = kestrel -bcu -n -a -- -w in.txt
// yields b, c with "u", n with "-a", then option_end with next_index 5, so
// -w is the input path and in.txt the output path.
int next_option(OptionScanner& s, int argc, char* const argv[], const char* options, std::FILE* err)
{
    // A new option string means a new scan: forget any half-read cluster.
    if (options != s.last_option_string) {
        s.last_option_string = options;
        s.scan_position = "";
    }
    if (*s.scan_position == '\0') {
        if (s.next_index >= argc) {
            s.scan_position = "";
            return option_end;
        }
        const char* word = argv[s.next_index];
        if (word[0] != '-' || word[1] == '\0') {
            s.scan_position = "";
            return option_end;
        }
        if (word[1] == '-') {
            s.next_index++;
            return option_end;
        }
        s.scan_position = word + 1;
    }

    const int letter = static_cast<unsigned char>(*s.scan_position++);
    s.current_option = letter;
    const char* entry = letter == ':' ? nullptr : std::strchr(options, letter);
    if (entry == nullptr) {
        if (*s.scan_position == '\0')
            s.next_index++;
        report_scan_error(err, argv[0], ": illegal option -- ", letter);
        return '?';
    }

    if (entry[1] == ':') {
        if (*s.scan_position != '\0') {
            s.current_argument = s.scan_position;
        } else if (++s.next_index >= argc) {
            s.scan_position = "";
            report_scan_error(err, argv[0], ": option requires an argument -- ", letter);
            return '?';
        } else {
            s.current_argument = argv[s.next_index];
        }
        s.scan_position = "";
        s.next_index++;
        return letter;
    }

    s.current_argument = nullptr;
    if (*s.scan_position == '\0')
        s.next_index++;
    return letter;
}

bool fit_option_argument(char letter, const char* text, int width, int max_length, void* field,
                         std::FILE* err)
{
    const std::size_t length = std::strlen(text);
    if (length > static_cast<std::size_t>(max_length)) {
        std::fprintf(err, "Argument to -%c option exceeds %d character maximum length.\n", letter,
                     max_length);
        return false;
    }
    std::memset(field, 0, static_cast<std::size_t>(width));
    std::memcpy(field, text, length);
    return true;
}

void print_usage(std::FILE* err)
{
    for (const char* line : usage_lines)
        std::fputs(line, err);
}

std::string derive_output_name(const std::string& input_path)
{
    // The last dot anywhere counts, even one in a directory name: dir.old/data
    // gives dir.pdb. Scripts rely on this rule, so it stays simple.
    const std::size_t dot = input_path.rfind('.');
    std::string name = input_path.substr(0, dot);
    name += ".pdb";
    return name;
}

bool parse_command_line(OptionScanner& scanner, int argc, char* const argv[], ConversionSettings& settings,
                        int& status, std::FILE* err)
{
    settings = ConversionSettings{};
    status = 2;
    for (;;) {
        const int option = next_option(scanner, argc, argv, option_string, err);
        if (option == option_end)
            break;
        const char* argument = scanner.current_argument;
        switch (option) {
        case 'a':
            settings.text_mode = true;
            break;
        case 'b':
            settings.header.attributes |= attribute_backup;
            break;
        case 'c':
            if (!fit_option_argument('c', argument, id_field_width, id_field_width,
                                     settings.header.creator, err))
                return false;
            break;
        case 'n':
            if (!fit_option_argument('n', argument, name_field_width, max_name_length,
                                     settings.header.name, err))
                return false;
            break;
        case 'r':
            settings.header.attributes |= attribute_read_only;
            break;
        case 't':
            if (!fit_option_argument('t', argument, id_field_width, id_field_width, settings.header.type,
                                     err))
                return false;
            break;
        case 'u':
            print_usage(err);
            status = 0;
            return false;
        case 'w':
            settings.raw = true;
            break;
        default:
            print_usage(err);
            return false;
        }
    }

    const int first = scanner.next_index;
    if (first >= argc) {
        std::fputs("No input file name specified.\n", err);
        print_usage(err);
        return false;
    }
    try {
        settings.input_path = argv[first];
        settings.output_path =
            first + 1 < argc ? std::string(argv[first + 1]) : derive_output_name(argv[first]);
    } catch (const std::bad_alloc&) {
        std::fputs("Unable to allocate output file name buffer.\n", err);
        status = 1;
        return false;
    }
    return true;
}

}  // namespace kestrel
