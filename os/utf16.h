// Names and messages on Windows: UTF-8 in the shared code, UTF-16 at the system's calls, the console's code page.
#ifndef KESTREL_OS_UTF16_H
#define KESTREL_OS_UTF16_H

#include <cstdio>
#include <string>
#include <vector>

namespace kestrel {

/// Empty when the text is not valid UTF-8 (or is empty).
std::wstring utf8_to_utf16(const std::string& text);
std::string utf16_to_utf8(const wchar_t* text);
/// The text in the given Windows code page, characters it lacks as '?'; unchanged for UTF-8.
std::string utf8_to_code_page(const std::string& text, unsigned code_page);

/// The process's arguments in UTF-8, with an argv over them.
struct Utf8Arguments {
    std::vector<std::string> texts;
    std::vector<char*> argv;
};

void utf8_arguments(int argc, wchar_t* wide_argv[], Utf8Arguments& arguments);

/// Runs a program's front end with its messages gathered in UTF-8, then writes
/// them to standard error in the console's code page. Returns run's status.
int with_console_messages(int (*run)(std::FILE* err, void* context), void* context);

}  // namespace kestrel

#endif
