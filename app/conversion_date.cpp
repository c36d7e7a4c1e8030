#include "app/conversion_date.h"

#include <limits>

#include "pdb/pdb_writer.h"

namespace {

// Digits only: no sign, no spaces, no exponent, nothing that strtoull would
// quietly accept or skip.
bool parse_seconds(const char* text, std::uint64_t& seconds)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    seconds = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (seconds > (most - digit) / 10)
            return false;
        seconds = seconds * 10 + digit;
    }
    return true;
}

}  // namespace

bool read_conversion_date(const char* source_date_epoch, std::time_t now,
                          std::uint32_t& palm_date_out, std::FILE* err)
{
    if (source_date_epoch == nullptr || *source_date_epoch == '\0') {
        palm_date_out = palm_date(now);
        return true;
    }
    std::uint64_t seconds = 0;
    if (!parse_seconds(source_date_epoch, seconds)) {
        std::fprintf(err, "SOURCE_DATE_EPOCH must be a decimal number of seconds since 1970, not \"%s\".\n",
                     source_date_epoch);
        return false;
    }
    // Only the low 32 bits survive the field, so they are all palm_date needs
    // to wrap the value exactly as it wraps a clock reading.
    palm_date_out = palm_date(static_cast<std::time_t>(static_cast<std::uint32_t>(seconds)));
    return true;
}
