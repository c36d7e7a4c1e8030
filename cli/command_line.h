// The command line: option scanning, the usage text, fitting option arguments into header fields, output naming.
#ifndef KESTREL_CLI_COMMAND_LINE_H
#define KESTREL_CLI_COMMAND_LINE_H

#include <cstdio>
#include <string>

#include "pdb/pdb_writer.h"

namespace kestrel {

/// What the command line hands to the conversion: the header fields already fitted to their widths, the paths and the mode.
struct ConversionSettings {
    HeaderFields header;
    bool text_mode = false;
    /// Binary record without its 4-byte length in front.
    bool raw = false;
    std::string input_path;
    std::string output_path;
};

constexpr int option_end = -1;
inline constexpr char option_string[] = "abc:n:rt:uw";

/// State of the getopt-style scanner, one per argument vector scanned: a
/// fresh one starts at its first argument.
struct OptionScanner {
    /// After scanning: the index of the first positional argument.
    int next_index = 1;
    /// The next letter inside the current cluster; at its end a new argument is started.
    const char* scan_position = "";
    const char* last_option_string = nullptr;
    const char* current_argument = nullptr;
    /// The letter just examined, also when it was rejected.
    int current_option = 0;
};

/// The next option letter, '?' after writing a diagnostic to err, or option_end.
int next_option(OptionScanner& scanner, int argc, char* const argv[], const char* options, std::FILE* err);

/// Copies text into a zero-padded field of width bytes. False, with the message
/// written to err, when the text does not fit.
bool fit_option_argument(char letter, const char* text, int width, int max_length, void* field,
                         std::FILE* err);

void print_usage(std::FILE* err);

/// The input path with its last '.' and what follows replaced by ".pdb", or ".pdb" appended.
std::string derive_output_name(const std::string& input_path);

/// True with settings filled in; otherwise false with the exit status in status
/// (0 after -u) and every message already written to err. scanner is left
/// where the scan ended, on the first positional argument.
bool parse_command_line(OptionScanner& scanner, int argc, char* const argv[], ConversionSettings& settings,
                        int& status, std::FILE* err);

}  // namespace kestrel

#endif
