/*
 * Converts text between UTF-8, UTF-16 and a Windows code page through the Win32 conversion calls.
 * Each conversion makes the same call twice: once with no output buffer to learn the size, then
 * into a string of that size. UTF-16 is the middle form, so UTF-8 reaches a code page by way of
 * it. Text that cannot be converted comes back empty from the first two functions and unchanged
 * from the third.
 */
#include "app/utf16.h"

#include <windows.h>

std::wstring utf8_to_utf16(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    // With MB_ERR_INVALID_CHARS malformed UTF-8 makes the call fail, so it gives an empty string
    // and not replacement characters.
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
    // The length -1 makes the call run to the terminating null and count it, so a size of 1 is an
    // empty text and 0 a failure.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    // Drops the counted null: "ab" gives a size of 3 and a string of 2.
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
    // An explicit length adds no terminator, so nothing is popped here.
    const int size = WideCharToMultiByte(code_page, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return text;
    std::string converted(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), wide_size, converted.data(), size, nullptr, nullptr);
    return converted;
}
