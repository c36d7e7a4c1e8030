// The date a conversion stamps on its database: the clock, or SOURCE_DATE_EPOCH for reproducible builds.
#ifndef KESTREL_APP_CONVERSION_DATE_H
#define KESTREL_APP_CONVERSION_DATE_H

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace kestrel {

/// The Palm date for both date fields. source_date_epoch is the variable's
/// value or null when it is unset; unset or empty means the clock reading now.
/// False, with the message written to err, when the value is not a decimal
/// number of seconds that fits in 64 bits.
bool read_conversion_date(const char* source_date_epoch, std::time_t now,
                          std::uint32_t& palm_date_out, std::FILE* err);

}  // namespace kestrel

#endif
