#include "app/conversion_date.h"

#include "base/decimal.h"
#include "base/shown_name.h"
#include "pdb/pdb_writer.h"

namespace kestrel {

bool read_conversion_date(const char* source_date_epoch, std::time_t now,
                          std::uint32_t& palm_date_out, std::FILE* err)
{
    if (source_date_epoch == nullptr || *source_date_epoch == '\0') {
        palm_date_out = palm_date(now);
        return true;
    }
    std::uint64_t seconds = 0;
    if (!parse_decimal(source_date_epoch, seconds)) {
        std::fprintf(err, "SOURCE_DATE_EPOCH must be a decimal number of seconds since 1970, not \"%s\".\n",
                     shown_name(source_date_epoch).c_str());
        return false;
    }
    // Only the low 32 bits survive the field, so they are all palm_date needs
    // to wrap the value exactly as it wraps a clock reading.
    palm_date_out = palm_date(static_cast<std::time_t>(static_cast<std::uint32_t>(seconds)));
    return true;
}

}  // namespace kestrel
