#include <vector>

#include "base/shown_name.h"
#include "dump/check.h"
#include "dump/command_line.h"
#include "dump/output.h"
#include "dump/show.h"
#include "dump/unpack.h"
#include "pdb/pdb_reader.h"
#include "web/entry.h"

namespace kestrel {

namespace {

bool append_output(const unsigned char* bytes, std::size_t count, void* context)
{
    auto& output = static_cast<WebSession*>(context)->result.output;
    output.insert(output.end(), bytes, bytes + count);
    return true;
}

bool append_message(const unsigned char* bytes, std::size_t count, void* context)
{
    static_cast<WebSession*>(context)->result.message.append(reinterpret_cast<const char*>(bytes), count);
    return true;
}

/// The page numbers the modes that unpack 0, 1 and 2.
DumpMode unpack_mode(int mode)
{
    return mode == 0 ? mode_binary : mode == 1 ? mode_raw : mode_text;
}

/// What kestrel-dump writes of the inspected database with settings, or its
/// refusal in the message and nothing in the output.
int unpack_as(WebSession* session, const DumpSettings& settings)
{
    const int status = write_unpacked(session->inspected.db, settings, DumpOutput{append_output, session},
                                      DumpOutput{append_message, session});
    if (status != dump_status_ok)
        session->result.output.clear();
    return status;
}

}  // namespace

}  // namespace kestrel

using namespace kestrel;

extern "C" {

/// Room for a database of size bytes, which the script fills before calling the others.
unsigned char* kw_inspect_buffer(WebSession* session, double size)
{
    Inspected& inspected = session->inspected;
    inspected = Inspected{};
    inspected.bytes.resize(static_cast<std::size_t>(size));
    return inspected.bytes.data();
}

/// What kestrel-dump shows of the database, into the output; web_refused
/// with its message when the bytes are no database, of which it shows nothing.
int kw_inspect_show(WebSession* session, const char* name)
{
    Inspected& inspected = session->inspected;
    session->result = WebResult{};
    open_database(inspected.bytes.data(), inspected.bytes.size(), inspected.db);
    inspected.shown = shown_name(name);
    std::vector<Problem> problems;
    char why[misfit_size];
    inspected.is_database = !not_a_database(inspected.db, inspected.bytes.size(), problems, why);
    if (!inspected.is_database) {
        inspected.why = why;
        write_not_a_database_refusal(inspected.shown.c_str(), why, DumpOutput{append_message, session});
        return web_refused;
    }
    write_show(inspected.db, DumpOutput{append_output, session});
    return web_ok;
}

int kw_inspect_json(WebSession* session, const char* name)
{
    session->result = WebResult{};
    if (!session->inspected.is_database)
        return web_refused;
    write_json(session->inspected.db, name, DumpOutput{append_output, session});
    return web_ok;
}

/// Where the header ends, where the record list ends (at most the file's
/// end), and the largest record a device installs: the picture's landmarks.
double kw_inspect_header_end(WebSession* session)
{
    const std::size_t size = session->inspected.bytes.size();
    return static_cast<double>(header_size < size ? header_size : size);
}

double kw_inspect_list_end(WebSession* session)
{
    const std::size_t size = session->inspected.bytes.size();
    const std::size_t end = session->inspected.db.list_end;
    return static_cast<double>(end < size ? end : size);
}

double kw_installable_record()
{
    return static_cast<double>(max_installable_record);
}

/// kestrel-dump --check's findings, each line beginning with the name as its
/// messages show it; with as_mode 0, 1 or 2 those of --check with --binary,
/// --raw or --text, and -1 for plain --check.
int kw_inspect_check(WebSession* session, const char* name, int as_mode)
{
    session->result = WebResult{};
    const DumpOutput out{append_output, session};
    // Of bytes that are no database --check says that alone, whatever it checks them as.
    if (!session->inspected.is_database) {
        write_not_a_database(shown_name(name).c_str(), session->inspected.why.c_str(), out);
        return web_problems;
    }
    const DumpMode check_as = as_mode < 0 ? mode_check : unpack_mode(as_mode);
    std::vector<Problem> problems;
    const std::size_t found = write_check(session->inspected.db, check_as, shown_name(name).c_str(), name, problems,
                                          out);
    return found > 0 ? web_problems : web_ok;
}

/// The bytes kestrel-dump --binary (mode 0), --raw (1) or --text (2) writes,
/// or its refusal, with its hint, in the message.
int kw_unpack(WebSession* session, int mode)
{
    session->result = WebResult{};
    const Inspected& inspected = session->inspected;
    if (!inspected.is_database) {
        write_not_a_database_refusal(inspected.shown.c_str(), inspected.why.c_str(),
                                     DumpOutput{append_message, session});
        return web_refused;
    }
    DumpSettings settings;
    settings.mode = unpack_mode(mode);
    return unpack_as(session, settings);
}

/// The text kestrel-dump --text --utf8 writes with --charset palm-latin (0),
/// cp1252 (1) or shift-jis (2), its warning and hint in the message, or its refusal.
int kw_unpack_utf8(WebSession* session, int charset)
{
    session->result = WebResult{};
    const Inspected& inspected = session->inspected;
    if (!inspected.is_database)
        return web_refused;
    DumpSettings settings;
    settings.mode = mode_text;
    settings.utf8 = true;
    settings.charset = static_cast<kestrel::DeviceCharset>(charset);
    return unpack_as(session, settings);
}

/// 1 where the text --text writes of the database reads as Shift-JIS, by the
/// rule kestrel-dump's hint follows; the page then says Shift-JIS may be meant.
int kw_charset_hint(WebSession* session)
{
    const Inspected& inspected = session->inspected;
    if (!inspected.is_database)
        return 0;
    kestrel::ShiftJisScore score;
    score_database_text(inspected.db, score);
    return kestrel::looks_like_shift_jis(score) ? 1 : 0;
}

/// Whether the database is what --binary (0), --raw (1) or --text (2) unpacks,
/// so that the page offers only what works.
int kw_unpack_fits(WebSession* session, int mode)
{
    const Inspected& inspected = session->inspected;
    char why[misfit_size];
    return inspected.is_database && !mode_misfit(inspected.db, unpack_mode(mode), 0, why) ? 1 : 0;
}

/// The bytes kestrel-dump --extract=index writes, or its refusal in the message.
int kw_unpack_record(WebSession* session, double index)
{
    session->result = WebResult{};
    const Inspected& inspected = session->inspected;
    if (!inspected.is_database)
        return web_refused;
    DumpSettings settings;
    settings.mode = mode_extract;
    settings.record = static_cast<std::size_t>(index);
    return unpack_as(session, settings);
}

/// Why the bytes are no database, in the words after "not a database: ".
const char* kw_inspect_why(WebSession* session)
{
    return session->inspected.why.c_str();
}

}  // extern "C"
