// Names as messages show them: a name is shown, never obeyed by the terminal.
#ifndef KESTREL_BASE_SHOWN_NAME_H
#define KESTREL_BASE_SHOWN_NAME_H

#include <string>

/// The name with every byte below 0x20, and 0x7F, written as a backslash and
/// three octal digits (ESC as \033, a newline as \012), so that a name can
/// neither steer the terminal nor forge a second message line. Every other
/// byte stands as it is, so UTF-8 names read as they are.
inline std::string shown_name(const char* name)
{
    std::string shown;
    for (const char* at = name; *at != '\0'; ++at) {
        const unsigned char byte = static_cast<unsigned char>(*at);
        if (byte < 0x20 || byte == 0x7F) {
            shown += '\\';
            shown += static_cast<char>('0' + (byte >> 6));
            shown += static_cast<char>('0' + ((byte >> 3) & 7));
            shown += static_cast<char>('0' + (byte & 7));
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

#endif
