// kestrel-make's command line: its two sub-commands, their options, its usage text and the settings they give.
#ifndef KESTREL_MAKE_COMMAND_LINE_H
#define KESTREL_MAKE_COMMAND_LINE_H

#include <cstdio>
#include <string>
#include <vector>

namespace kestrel {

constexpr int make_status_ok = 0;
/// Made, with a warning of what a device would show cut.
constexpr int make_status_warned = 1;
/// A usage, input or output error, or a refusal: nothing written.
constexpr int make_status_failed = 2;

enum class MakeCommand { book, memos };

struct MakeSettings {
    MakeCommand command = MakeCommand::book;
    /// The database's name as given in UTF-8; empty for the default.
    std::string name;
    bool name_given = false;
    /// The output, or for many books their directory; empty for the default.
    std::string output;
    bool convert_characters = true;
    bool paragraphs = false;
    bool plain = false;
    bool pmem = false;
    bool split = false;
    bool keep_empty = false;
    /// The texts, files or directories in order; "-" for standard input.
    std::vector<std::string> inputs;
};

/// True with settings filled in; otherwise false with the status in status,
/// after the usage, the version or an error was written.
bool parse_make_command_line(int argc, char* argv[], MakeSettings& settings, int& status, std::FILE* out,
                             std::FILE* err);

}  // namespace kestrel

#endif
