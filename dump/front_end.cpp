#include "dump/front_end.h"

#include <sys/types.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <vector>

#include "dump/check.h"
#include "dump/command_line.h"
#include "dump/show.h"
#include "dump/unpack.h"
#include "os/files.h"
#include "os/sink.h"
#ifdef _WIN32
#include "os/posix_windows.h"
#endif

namespace {

constexpr int standard_input_fd = 0;

// ---- the input: a mapping of the file, or of a copy of a pipe

/// The mapped database and what may need undoing; outside any function's
/// frame, so that it survives a jump back from a vanished page.
struct DumpRun {
    int fd = -1;
    bool close_fd = false;
    const unsigned char* mapping = nullptr;
    std::size_t size = 0;
    std::vector<Problem> problems;
};

DumpRun dump_run;
sigjmp_buf input_vanished;

void on_input_vanished(int)
{
    siglongjmp(input_vanished, 1);
}

/// A pipe or device has no size to map: its bytes go to a temporary file
/// first, through one fixed buffer.
int copy_to_temporary(const DumpSettings& settings, int input, std::FILE* err)
{
    // Where no error is left to tell, the copy could not be written.
    errno = EIO;
    const int copy = open_private_file(-1);
    if (copy < 0) {
        std::fprintf(err, "kestrel-dump: cannot make a temporary copy of %s: %s.\n",
                     settings.path.c_str(), dump_error_text(errno));
        return -1;
    }
    for (;;) {
        const ssize_t got = dump_read(input, gather_buffer, sizeof gather_buffer);
        if (got < 0) {
            std::fprintf(err, "kestrel-dump: cannot read %s: %s.\n", settings.path.c_str(),
                         dump_error_text(errno));
            dump_close(copy);
            return -1;
        }
        if (got == 0)
            return copy;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = dump_write(copy, gather_buffer + done, static_cast<std::size_t>(got - done));
            if (put <= 0) {
                std::fprintf(err, "kestrel-dump: cannot make a temporary copy of %s: %s.\n",
                             settings.path.c_str(), dump_error_text(put < 0 ? errno : EIO));
                dump_close(copy);
                return -1;
            }
            done += put;
        }
    }
}

int map_input(const DumpSettings& settings, std::FILE* err)
{
    const bool standard_input = settings.path == "-";
    int fd = standard_input ? standard_input_fd : dump_open(settings.path.c_str());
    if (fd < 0) {
        std::fprintf(err, "kestrel-dump: cannot open %s: %s.\n", settings.path.c_str(),
                     dump_error_text(errno));
        return dump_status_failed;
    }
    dump_run.fd = fd;
    dump_run.close_fd = !standard_input;
    DumpFileKind kind = dump_file_stream;
    std::size_t size = 0;
    if (!dump_describe(fd, kind, size)) {
        std::fprintf(err, "kestrel-dump: cannot read %s: %s.\n", settings.path.c_str(),
                     dump_error_text(errno));
        return dump_status_failed;
    }
    if (kind == dump_file_directory) {
        std::fprintf(err, "kestrel-dump: cannot read %s: %s.\n", settings.path.c_str(),
                     dump_error_text(EISDIR));
        return dump_status_failed;
    }
    if (kind != dump_file_regular) {
        fd = copy_to_temporary(settings, fd, err);
        if (fd < 0)
            return dump_status_failed;
        if (dump_run.close_fd)
            dump_close(dump_run.fd);
        dump_run.fd = fd;
        dump_run.close_fd = true;
        if (!dump_describe(fd, kind, size))
            return dump_status_failed;
    }
    dump_run.size = size;
    if (dump_run.size < header_size) {
        std::fprintf(err,
                     "kestrel-dump: %s is not a database: %zu bytes, fewer than the 78 of a header.\n",
                     settings.path.c_str(), dump_run.size);
        return dump_status_failed;
    }
    const unsigned char* mapping = dump_map(fd, dump_run.size);
    if (mapping == nullptr) {
        std::fprintf(err, "kestrel-dump: cannot map %s: %s.\n", settings.path.c_str(),
                     dump_error_text(errno));
        return dump_status_failed;
    }
    dump_run.mapping = mapping;
    return dump_status_ok;
}

void release_input()
{
    if (dump_run.mapping != nullptr)
        dump_unmap(dump_run.mapping, dump_run.size);
    if (dump_run.close_fd)
        dump_close(dump_run.fd);
    dump_run.mapping = nullptr;
    dump_run.close_fd = false;
    dump_run.fd = -1;
    dump_run.problems.clear();
}

int report_write_error(int error, std::FILE* err)
{
    std::fprintf(err, "kestrel-dump: cannot write to standard output: %s.\n", dump_error_text(error));
    return dump_status_failed;
}

int report_cut_short(const DumpSettings& settings, std::FILE* err)
{
    std::fprintf(err, "kestrel-dump: %s was cut short while it was read.\n", settings.path.c_str());
    return dump_status_failed;
}

int run_mode(const DumpSettings& settings, std::FILE* out, std::FILE* err)
{
    DatabaseImage db;
    open_database(dump_run.mapping, dump_run.size, db);
    switch (settings.mode) {
    case mode_show:
        write_show(db, out);
        break;
    case mode_json:
        write_json(db, out);
        break;
    case mode_check:
        if (write_check(db, settings.path.c_str(), out) > 0) {
            std::fflush(out);
            return std::ferror(out) ? report_write_error(errno, err) : dump_status_problems;
        }
        break;
    default: {
        // Straight from the mapping: a large record never passes through stdio.
        std::fflush(out);
        unpack_output.input_fd = dump_run.fd;
        const int status = write_unpacked(db, settings, dump_stream_fd(out), err);
        if (unpack_output.error == EFAULT)
            return report_cut_short(settings, err);
        if (unpack_output.error != 0)
            return report_write_error(unpack_output.error, err);
        return status;
    }
    }
    if (std::fflush(out) != 0 || std::ferror(out))
        return report_write_error(errno != 0 ? errno : EIO, err);
    return dump_status_ok;
}

}  // namespace

int run_dump(int argc, char* argv[], std::FILE* out, std::FILE* err)
{
    DumpSettings settings;
    int status = dump_status_failed;
    if (!parse_dump_command_line(argc, argv, settings, status, out, err))
        return status;

    // Another process may cut the file short while it is mapped; the next
    // touch of a vanished page raises SIGBUS, which comes back here.
    struct sigaction on_bus_error {};
    struct sigaction previous {};
    on_bus_error.sa_handler = on_input_vanished;
    sigemptyset(&on_bus_error.sa_mask);
    sigaction(SIGBUS, &on_bus_error, &previous);
    if (sigsetjmp(input_vanished, 1) == 0) {
        status = map_input(settings, err);
        if (status == dump_status_ok)
            status = run_mode(settings, out, err);
    } else {
        status = report_cut_short(settings, err);
    }
    sigaction(SIGBUS, &previous, nullptr);
    release_input();
    return status;
}
