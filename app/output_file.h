// Creating the output so that an existing file is only ever replaced by a complete database.
#ifndef KESTREL_APP_OUTPUT_FILE_H
#define KESTREL_APP_OUTPUT_FILE_H

#include <cstdio>
#include <string>

/// The output of one run. A regular file (or a new path) is written to a
/// temporary file beside it and renamed over it once complete; anything else,
/// such as a device or a FIFO, is written directly.
struct OutputFile {
    std::FILE* stream = nullptr;
    /// Empty when writing directly.
    std::string temporary_path;
    /// The file that is replaced: the output path with symbolic links followed.
    std::string target_path;
    /// Rewritten in place: opened without truncating, so that a failure before
    /// the first write keeps its bytes, and cut to the database's length at the end.
    bool in_place = false;
};

/// False when the output cannot be created; nothing has changed on disk then.
bool open_output(const std::string& path, OutputFile& output);

/// Flushes, closes and puts the database in place. False on any write error,
/// with the temporary file removed and the target untouched.
bool finish_output(OutputFile& output);

/// Closes the output and removes the temporary file, leaving the target as it was.
void discard_output(OutputFile& output);

#endif
