#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "dump/dump.h"
#include "os/sink.h"
#include "pdb/pdb_reader.h"
#include "web/entry.h"

namespace {

/// The database being looked at, copied into the page's memory; one process-wide instance.
struct Inspected {
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    DatabaseImage db;
};

Inspected inspected;

constexpr const char* unpacked_path = "/unpacked";

// The text a dump function writes, as the script's result.
template <typename Write>
int capture_text(Write write)
{
    web_result = WebResult{};
    CapturedText out = capture_begin();
    const int status = write(out.stream);
    const std::string text = capture_end(out);
    web_result.output.assign(text.begin(), text.end());
    return status;
}

bool is_database()
{
    if (inspected.size >= header_size)
        return true;
    return false;
}

}  // namespace

// The dump code makes a private file only to copy a pipe, which the page never gives it.
int open_private_file(int)
{
    return -1;
}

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

/// What kestrel-dump shows of the database, into the output; web_refused with the message
/// set when it is no database at all.
int kw_inspect_show(const char* name)
{
    return capture_text([name](std::FILE* out) {
        if (!open_database(inspected.bytes, inspected.size, inspected.db)) {
            CapturedText err = capture_begin();
            std::fprintf(err.stream,
                         "kestrel-dump: %s is not a database: %zu bytes, fewer than the 78 of a header.\n",
                         name, inspected.size);
            web_result.message = capture_end(err);
            return web_refused;
        }
        write_show(inspected.db, out);
        return web_ok;
    });
}

int kw_inspect_json()
{
    return capture_text([](std::FILE* out) {
        if (!is_database())
            return web_refused;
        write_json(inspected.db, out);
        return web_ok;
    });
}

/// kestrel-dump --check's findings, each line beginning with name.
int kw_inspect_check(const char* name)
{
    return capture_text([name](std::FILE* out) {
        if (!is_database())
            return web_refused;
        return write_check(inspected.db, name, out) > 0 ? web_problems : web_ok;
    });
}

/// The bytes kestrel-dump --binary (mode 0), --raw (1) or --text (2) writes,
/// or its refusal, with its hint, in the message.
int kw_unpack(int mode)
{
    web_result = WebResult{};
    if (!is_database())
        return web_refused;
    DumpSettings settings;
    settings.mode = mode == 0 ? mode_binary : mode == 1 ? mode_raw : mode_text;
    const int fd = open(unpacked_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    CapturedText err = capture_begin();
    const int status = write_unpacked(inspected.db, settings, fd, err.stream);
    web_result.message = capture_end(err);
    if (status == dump_status_ok) {
        const off_t size = lseek(fd, 0, SEEK_END);
        web_result.output.resize(static_cast<std::size_t>(size));
        pread(fd, web_result.output.data(), web_result.output.size(), 0);
    }
    close(fd);
    unlink(unpacked_path);
    return status;
}

}  // extern "C"
