#include <algorithm>

#include "text/cp1252.h"
#include "web/entry.h"

using namespace kestrel;

extern "C" {

/// Whether the texts and names that follow are converted to the device's characters.
void kw_characters(WebSession* session, int on)
{
    session->convert_characters = on != 0;
}

/// What the last text was: 0 plain, 1 UTF-8, 2 UTF-16 LE, 3 UTF-16 BE.
int kw_text_form(WebSession* session)
{
    return static_cast<int>(cp1252_form(session->text.characters));
}

double kw_text_non_ascii(WebSession* session)
{
    return static_cast<double>(session->text.characters.non_ascii);
}

/// How many characters of the last text became '?', and the first few:
/// a character's code, or cp1252_invalid_byte plus a byte that was no UTF-8.
double kw_text_replaced(WebSession* session)
{
    return static_cast<double>(session->text.characters.replaced);
}

double kw_text_sample(WebSession* session, int index)
{
    const Cp1252Stream& characters = session->text.characters;
    return index >= 0 && static_cast<std::size_t>(index) < characters.sample_count
               ? static_cast<double>(characters.samples[index])
               : -1;
}

/// The longest record of the last text, terminator included.
double kw_text_longest(WebSession* session)
{
    const TextStream& text = session->text;
    const std::uint64_t count = std::min<std::uint64_t>(text.scan.lines, max_record_count);
    const auto* first = text.record_lengths.data();
    return count == 0 ? 0 : static_cast<double>(*std::max_element(first, first + count));
}

/// The bytes the name takes in the header, converted where characters are.
double kw_name_bytes(WebSession* session, const char* name)
{
    const std::string bytes = session->convert_characters ? cp1252_from_utf8(name) : std::string(name);
    return static_cast<double>(bytes.size());
}

}  // extern "C"
