/*
 * Converts text between UTF-8, UTF-16 and a Windows code page, asking the system twice for each
 * conversion: first with no buffer to learn the size, then to fill a string of that size. The
 * arguments come in through utf16_to_utf8, and a run's messages go out through utf8_to_code_page
 * once the run has ended. A conversion that fails gives an empty string, except on the way to a
 * code page, where the UTF-8 text comes back as it was.
 */
#include "os/utf16.h"

#include <windows.h>

#include <cstdio>

#include "os/sink_platform.h"

namespace kestrel {

std::wstring utf8_to_utf16(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

std::string utf16_to_utf8(const wchar_t* text)
{
    // The length of -1 takes the text up to and including its closing zero, so size counts that
    // too: "ab" gives 3, empty text 1.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    narrow.pop_back();
    return narrow;
}

std::string utf8_to_code_page(const std::string& text, unsigned code_page)
{
    if (code_page == CP_UTF8 || text.empty())
        return text;
    // Invalid sequences cannot come from utf16_to_utf8; any other byte passes through as it is.
    const int wide_size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                              nullptr, 0);
    if (wide_size <= 0)
        return text;
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), wide_size);
    const int size = WideCharToMultiByte(code_page, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return text;
    std::string converted(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), wide_size, converted.data(), size, nullptr, nullptr);
    return converted;
}

void utf8_arguments(int argc, wchar_t* wide_argv[], Utf8Arguments& arguments)
{
    // The shared code works in UTF-8; names go back to UTF-16 at each call to the system.
    for (int i = 0; i < argc; ++i)
        arguments.texts.push_back(utf16_to_utf8(wide_argv[i]));
    // Pointers are taken only once every text is in: a growing vector moves its strings, and a
    // short one may hold its characters inside itself.
    for (std::string& text : arguments.texts)
        arguments.argv.push_back(text.data());
    arguments.argv.push_back(nullptr);
}

int with_console_messages(int (*run)(std::FILE* err, void* context), void* context)
{
    const int fd = open_private_descriptor(nullptr);
    std::FILE* gathered = fd >= 0 ? _fdopen(fd, "w+b") : nullptr;
    // With nowhere to gather them, the messages go straight to standard error, unconverted.
    if (gathered == nullptr)
        return run(stderr, context);
    const int status = run(gathered, context);
    std::string text;
    // A stream open for both needs a flush or a seek between writing and reading.
    std::fflush(gathered);
    std::rewind(gathered);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, gathered)) > 0)
        text.append(buffer, got);
    std::fclose(gathered);
    // A process without a console gets 0 here and falls back on the system's ANSI code page.
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0)
        code_page = GetACP();
    const std::string messages = utf8_to_code_page(text, code_page);
    std::fwrite(messages.data(), 1, messages.size(), stderr);
    std::fflush(stderr);
    return status;
}

}  // namespace kestrel
