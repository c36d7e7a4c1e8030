// kestrel-dump's command line: its options, its usage text and the settings they give.
#ifndef KESTREL_DUMP_COMMAND_LINE_H
#define KESTREL_DUMP_COMMAND_LINE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "text/device_charset.h"

namespace kestrel {

constexpr int dump_status_ok = 0;
/// --check found problems, or the database does not hold what was asked for.
constexpr int dump_status_problems = 1;
/// A command line error, a file that cannot be read or is no database, an output error.
constexpr int dump_status_failed = 2;

enum DumpMode { mode_show, mode_json, mode_check, mode_extract, mode_binary, mode_raw, mode_text, mode_export };

struct DumpSettings {
    DumpMode mode = mode_show;
    /// The record --extract writes.
    std::size_t record = 0;
    /// With mode_check: mode_binary, mode_raw or mode_text to check also that
    /// the database is what that mode unpacks; mode_check for none.
    DumpMode check_as = mode_check;
    /// --export: the folder the files go to ("" for the current one), and
    /// whether what is there by their names is replaced.
    std::string directory;
    bool force = false;
    /// The character set the device that made the databases used, for the
    /// text written for a person.
    kestrel::DeviceCharset charset = kestrel::DeviceCharset::palm_latin;
    /// --text writes its text converted from charset to UTF-8.
    bool utf8 = false;
    /// The databases, in order; "-" for standard input. The modes that
    /// unpack take one.
    std::vector<std::string> paths;
};

/// True with settings filled in; otherwise false with the status in status,
/// after the help, the version or an error was written.
bool parse_dump_command_line(int argc, char* argv[], DumpSettings& settings, int& status,
                             std::FILE* out, std::FILE* err);

}  // namespace kestrel

#endif
