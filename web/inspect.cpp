#include <cstdlib>
#include <vector>

#include "base/shown_name.h"
#include "dump/check.h"
#include "dump/command_line.h"
#include "dump/output.h"
#include "dump/show.h"
#include "dump/unpack.h"
#include "pdb/pdb_reader.h"
#include "web/entry.h"

namespace {

/// The database being looked at, copied into the page's memory; one process-wide instance.
struct Inspected {
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    DatabaseImage db;
    bool is_database = false;
};

Inspected inspected;

bool append_to(const unsigned char* bytes, std::size_t count, void* context)
{
    auto& into = *static_cast<std::vector<unsigned char>*>(context);
    into.insert(into.end(), bytes, bytes + count);
    return true;
}

bool append_message(const unsigned char* bytes, std::size_t count, void*)
{
    web_result.message.append(reinterpret_cast<const char*>(bytes), count);
    return true;
}

const DumpOutput output{append_to, &web_result.output};

/// The page numbers the modes that unpack 0, 1 and 2.
DumpMode unpack_mode(int mode)
{
    return mode == 0 ? mode_binary : mode == 1 ? mode_raw : mode_text;
}
const DumpOutput messages{append_message, nullptr};

}  // namespace

extern "C" {

/// Room for a database of size bytes, which the script fills before calling the others.
unsigned char* kw_inspect_buffer(double size)
{
    std::free(inspected.bytes);
    inspected = Inspected{};
    inspected.size = static_cast<std::size_t>(size);
    inspected.bytes = static_cast<unsigned char*>(std::malloc(inspected.size == 0 ? 1 : inspected.size));
    return inspected.bytes;
}

/// What kestrel-dump shows of the database, into the output; web_refused with
/// its message when the file is too short to be a database at all.
int kw_inspect_show(const char* name)
{
    web_result = WebResult{};
    inspected.is_database = open_database(inspected.bytes, inspected.size, inspected.db);
    if (!inspected.is_database) {
        CapturedText err = capture_begin();
        // The words of kestrel-dump's front end, which alone knows files.
        std::fprintf(err.stream, "kestrel-dump: %s is not a database: %llu bytes, fewer than the 78 of a header.\n",
                     shown_name(name).c_str(), static_cast<unsigned long long>(inspected.size));
        web_result.message = capture_end(err);
        return web_refused;
    }
    write_show(inspected.db, output);
    return web_ok;
}

int kw_inspect_json()
{
    web_result = WebResult{};
    if (!inspected.is_database)
        return web_refused;
    write_json(inspected.db, output);
    return web_ok;
}

/// kestrel-dump --check's findings, each line beginning with the name as its
/// messages show it; with as_mode 0, 1 or 2 those of --check with --binary,
/// --raw or --text, and -1 for plain --check.
int kw_inspect_check(const char* name, int as_mode)
{
    web_result = WebResult{};
    if (!inspected.is_database)
        return web_refused;
    const DumpMode check_as = as_mode < 0 ? mode_check : unpack_mode(as_mode);
    std::vector<Problem> problems;
    return write_check(inspected.db, check_as, shown_name(name).c_str(), problems, output) > 0 ? web_problems
                                                                                                 : web_ok;
}

/// The bytes kestrel-dump --binary (mode 0), --raw (1) or --text (2) writes,
/// or its refusal, with its hint, in the message.
int kw_unpack(int mode)
{
    web_result = WebResult{};
    if (!inspected.is_database)
        return web_refused;
    DumpSettings settings;
    settings.mode = unpack_mode(mode);
    const int status = write_unpacked(inspected.db, settings, output, messages);
    if (status != dump_status_ok)
        web_result.output.clear();
    return status;
}

}  // extern "C"
