// Reading a decimal number from a text that must hold nothing else.
#ifndef KESTREL_BASE_DECIMAL_H
#define KESTREL_BASE_DECIMAL_H

#include <cstdint>
#include <limits>

namespace kestrel {

/// Digits only: no sign, no spaces, no exponent, nothing that strtoull would
/// quietly accept or skip. False for an empty text and for a number past 64 bits.
inline bool parse_decimal(const char* text, std::uint64_t& value)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    value = 0;
    if (*text == '\0')
        return false;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(*at - '0');
        if (value > (most - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace kestrel

#endif
