#include "web/entry.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/conversion_date.h"
#include "app/conversion_messages.h"
#include "base/shown_name.h"
#include "cli/command_line.h"
#include "pdb/pdb_writer.h"

namespace kestrel {

namespace {

constexpr int mode_raw = 1;
constexpr int mode_text = 2;

// The longest name the name field holds with its terminating zero.
constexpr std::size_t max_name_bytes = name_field_width - 1;

// Through 64 bits: time_t may have 32 here, and the date field keeps the low 32 bits anyway.
std::time_t clock_reading(double seconds)
{
    return static_cast<std::time_t>(static_cast<std::int64_t>(seconds));
}

}  // namespace

CapturedText capture_begin()
{
    CapturedText captured;
    captured.stream = open_memstream(&captured.buffer, &captured.size);
    return captured;
}

std::string capture_end(CapturedText& captured)
{
    std::string text;
    if (captured.stream != nullptr) {
        std::fclose(captured.stream);
        text.assign(captured.buffer, captured.size);
        std::free(captured.buffer);
    }
    captured = CapturedText{};
    return text;
}

// The page's stack is 64 KiB: the staging buffer lives in the session.
FieldWriter& begin_fields(WebSession& session)
{
    SessionFields& fields = session.fields;
    fields.staging.resize(field_writer_staging_size);
    fields.pieces.resize(field_writer_max_pieces);
    field_writer_begin(fields.writer, FieldMemory{fields.staging.data(), fields.staging.size(), fields.pieces.data(),
                                                  field_writer_max_pieces});
    return fields.writer;
}

void take_fields(WebSession& session)
{
    std::vector<unsigned char>& output = session.result.output;
    const FieldGather gathered = field_writer_take(session.fields.writer);
    for (int k = 0; k < gathered.count; ++k)
        output.insert(output.end(), gathered.pieces[k].bytes, gathered.pieces[k].bytes + gathered.pieces[k].size);
}

}  // namespace kestrel

using namespace kestrel;

extern "C" {

/// The session the script hands to every other call; it lives as long as the page.
WebSession* kw_session_new()
{
    return new WebSession;
}

/// Fits the page's choices into the header fields as the command line fits
/// -n, -t, -c, -b, -r, -a and -w. fixed_time is SOURCE_DATE_EPOCH's value, or
/// empty for the clock's reading now (seconds since 1970). Nonzero with the
/// message set when a choice does not fit.
int kw_configure(WebSession* session, const char* name, const char* type, const char* creator, int backup,
                 int read_only, int mode, const char* fixed_time, double now)
{
    WebResult& result = session->result;
    result = WebResult{};
    WebChoices choices;
    ConversionSettings& s = choices.settings;
    s.text_mode = mode == mode_text;
    s.raw = mode == mode_raw;
    HeaderFields& h = s.header;
    if (backup != 0)
        h.attributes |= attribute_backup;
    if (read_only != 0)
        h.attributes |= attribute_read_only;
    // The name a device reads, counted in the bytes it takes there.
    const std::string device_name = session->convert_characters ? cp1252_from_utf8(name) : std::string(name);
    CapturedText err = capture_begin();
    const bool fits =
        fit_option_argument('n', device_name.c_str(), name_field_width, static_cast<int>(max_name_bytes), h.name,
                            err.stream) &&
        fit_option_argument('t', type, id_field_width, id_field_width, h.type, err.stream) &&
        fit_option_argument('c', creator, id_field_width, id_field_width, h.creator, err.stream) &&
        read_conversion_date(fixed_time, clock_reading(now), choices.date, err.stream);
    result.message = capture_end(err);
    if (!fits)
        return web_refused;
    session->choices = choices;
    return web_ok;
}

/// The database name a file gets unless one is chosen: its name without the
/// last extension, cut at a character to the 31 bytes the name field holds
/// on the device, converted or not as the session says.
const char* kw_default_name(WebSession* session, const char* file_name)
{
    bool cut = false;
    session->result.text = kestrel::name_from_file(file_name, session->convert_characters, cut);
    return session->result.text.c_str();
}

/// The file name kestrel would give the database of an input of this name.
/// Browsers strip the leading dots of a download's name (".pdb" arrives as
/// "pdb.txt"), so a name the rule would start with a dot is made of the input's
/// name without its leading dots, by the same rule.
const char* kw_output_name(WebSession* session, const char* file_name)
{
    std::string& text_result = session->result.text;
    text_result = derive_output_name(file_name);
    if (text_result[0] == '.') {
        std::string stripped = file_name;
        stripped.erase(0, stripped.find_first_not_of('.'));
        text_result = derive_output_name(stripped.empty() ? std::string("database") : stripped);
    }
    return text_result.c_str();
}

/// The bytes of a binary or raw database that come before the input's own:
/// the header, the one record entry, the gap and, unless raw, the length.
/// The input follows them unchanged. length is the input's size in bytes.
int kw_binary_front(WebSession* session, double length, const char* file_name)
{
    const ConversionSettings& s = session->choices.settings;
    WebResult& result = session->result;
    result.output.clear();
    result.message.clear();
    const std::uint64_t size = static_cast<std::uint64_t>(length);
    if (too_large_for_binary(size, s.raw)) {
        CapturedText err = capture_begin();
        write_too_large_message(err.stream, shown_name(file_name).c_str());
        result.message = capture_end(err);
        return web_refused;
    }
    FieldWriter& writer = begin_fields(*session);
    write_binary_front(writer, s.header, session->choices.date, size, s.raw);
    take_fields(*session);
    return web_ok;
}

void kw_text_begin(WebSession* session, const char* file_name)
{
    session->result.output.clear();
    session->result.message.clear();
    text_stream_begin(*session, file_name);
}

/// Record bytes of the next size bytes of the text go to the output, which
/// the script takes and clears before the next call.
void kw_text_feed(WebSession* session, const unsigned char* bytes, double size)
{
    text_stream_feed(*session, bytes, static_cast<std::size_t>(size));
}

/// The header and record list, which go in front of all record bytes.
int kw_text_end(WebSession* session)
{
    session->result.output.clear();
    return text_stream_end(*session) ? web_ok : web_refused;
}

const unsigned char* kw_output_data(WebSession* session)
{
    return session->result.output.data();
}

double kw_output_size(WebSession* session)
{
    return static_cast<double>(session->result.output.size());
}

void kw_output_clear(WebSession* session)
{
    session->result.output.clear();
}

const char* kw_message(WebSession* session)
{
    return session->result.message.c_str();
}

}  // extern "C"
