#include "app/conversion.h"

#include <cinttypes>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "app/conversion_date.h"
#include "base/shown_name.h"
#include "os/parallel.h"
#include "os/sink.h"
#include "os/source.h"
#include "cli/command_line.h"
#include "pdb/pdb_writer.h"
#include "text/line_cursor.h"

namespace {

constexpr int status_ok = 0;
constexpr int status_no_memory = 1;
constexpr int status_failed = 2;

constexpr std::size_t stream_chunk = 128 * 1024;
alignas(4096) unsigned char stream_buffer[stream_chunk];

/// Everything one run holds, outside any function's frame so that it survives
/// the jump back from a vanished page of a mapped input.
struct Run {
    ConversionSettings settings;
    std::uint32_t date = 0;
    Source source;
    Sink sink;
    std::FILE* err = nullptr;
};
Run run;

std::string shown(const std::string& name)
{
    return shown_name(name.c_str());
}

int report_too_large()
{
    std::fprintf(run.err, "Input file %s is too large for a database.\n",
                 shown(run.settings.input_path).c_str());
    return status_failed;
}

int report_no_memory(std::uint64_t length)
{
    std::fprintf(run.err, "Unable to allocate %" PRIu64 " byte I/O buffer.\n", length);
    return status_no_memory;
}

// Where no private copy could be made before a byte was read, the directories
// tried say more than "0 bytes".
int report_no_private_copy(bool beside)
{
    std::string tried;
    if (beside) {
        const std::string& output = run.settings.output_path;
        const std::size_t slash = output.rfind('/');
        tried = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
        tried = shown(tried) + ", ";
    }
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] != '\0')
        tried += shown_name(tmpdir) + " or ";
    tried += "/tmp";
    std::fprintf(run.err, "Unable to make a private copy of input file %s in %s.\n",
                 shown(run.settings.input_path).c_str(), tried.c_str());
    return status_no_memory;
}

int report_unreadable()
{
    std::fprintf(run.err, "Cannot read input file %s.\n", shown(run.settings.input_path).c_str());
    return status_failed;
}

int report_uncreatable()
{
    std::fprintf(run.err, "Cannot create output file %s.\n", shown(run.settings.output_path).c_str());
    return status_failed;
}

int report_write_error()
{
    // A mapped input cut short shows up as a fault of the write that read it.
    if (run.sink.error == EFAULT)
        return report_unreadable();
    std::fprintf(run.err, "Error writing output file %s.\n", shown(run.settings.output_path).c_str());
    return status_failed;
}

bool drain_to_sink(const ByteSpan* pieces, int count, void* context)
{
    return sink_write(*static_cast<Sink*>(context), pieces, count);
}

bool too_large_for_binary(std::uint64_t length)
{
    // Only the length in front of the record is limited; a raw record has none.
    return !run.settings.text_mode && !run.settings.raw && length > max_field_value;
}

void write_binary_front(std::uint64_t length)
{
    field_writer_attach(drain_to_sink, &run.sink);
    write_header(run.settings.header, run.date);
    const std::uint64_t record_length = run.settings.raw ? length : binary_length_size + length;
    write_record_list(&record_length, 1);
    if (!run.settings.raw)
        put_u32(static_cast<std::uint32_t>(length));
}

int copy_binary()
{
    if (too_large_for_binary(run.source.length))
        return report_too_large();
    write_binary_front(run.source.length);
    if (!field_writer_flush())
        return report_write_error();
    const CopyResult copied = sink_copy(run.sink, run.source.fd, 0, run.source.length);
    if (run.sink.error != 0)
        return report_write_error();
    if (copied.input_failed)
        return report_unreadable();
    return status_ok;
}

// A stream's length is known only at its end: the bytes go out behind the
// header as they come, and the length is written into its place afterwards.
int stream_binary()
{
    write_binary_front(0);
    if (!field_writer_flush())
        return report_write_error();
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = read_source(run.source, stream_buffer, stream_chunk);
        if (got < 0)
            return report_unreadable();
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
        // Once past what the length field holds, the rest need not be read.
        if (too_large_for_binary(total))
            return report_too_large();
        const ByteSpan piece{stream_buffer, static_cast<std::size_t>(got)};
        if (!sink_write(run.sink, &piece, 1))
            return report_write_error();
    }
    if (!run.settings.raw) {
        unsigned char field[binary_length_size];
        store_u32(field, static_cast<std::uint32_t>(total));
        if (!sink_write_at(run.sink, first_record_offset(1), field, sizeof field))
            return report_write_error();
    }
    return status_ok;
}

// A mapped input that another process cuts short raises SIGBUS at the next
// touch of a vanished page. Only the line scan and the copying of short
// records touch the mapping, and neither holds a lock or a stream, so the
// handler may bring control straight back here, or, while the scan runs on
// several threads, back into the scan of the thread that touched the page.
sigjmp_buf input_vanished;

void on_input_vanished(int)
{
    escape_guarded_part();
    siglongjmp(input_vanished, 1);
}

// Where the line scan notes the lines of a text, a record each, and where
// the parts of a threaded scan note theirs until they are joined.
std::uint64_t line_starts[max_record_count];
std::uint64_t record_lengths[max_record_count];
std::uint64_t part_line_starts[max_line_scan_parts - 1][max_record_count];
std::uint64_t part_record_lengths[max_line_scan_parts - 1][max_record_count];

int write_text()
{
    const LineTable lines{line_starts, record_lengths, max_record_count};
    LineScanParts parts;
    parts.threads = parallel_threads();
    parts.split_length = parallel_min_length;
    parts.run = run_guarded_parts;
    for (int k = 0; k + 1 < max_line_scan_parts; ++k)
        parts.part_tables[k] = LineTable{part_line_starts[k], part_record_lengths[k], max_record_count};
    std::uint64_t line_count = 0;
    // A mapping holds the whole input, so its length fits in memory's own sizes.
    if (!scan_lines(run.source.mapping, static_cast<std::size_t>(run.source.length), lines, parts, line_count))
        return report_unreadable();
    if (line_count > max_record_count) {
        std::fprintf(run.err, "Input file %s holds %" PRIu64 " lines; a database holds at most 65535 records.\n",
                     shown(run.settings.input_path).c_str(), line_count);
        return status_failed;
    }
    const auto count = static_cast<std::uint32_t>(line_count);
    if (!record_list_fits(record_lengths, count))
        return report_too_large();
    field_writer_attach(drain_to_sink, &run.sink);
    write_header(run.settings.header, run.date);
    write_record_list(record_lengths, count);
    write_line_records(run.source.mapping, lines, count);
    if (!field_writer_flush())
        return report_write_error();
    return status_ok;
}

int convert_text()
{
    if (!map_source(run.source))
        return report_no_memory(run.source.length);
    struct sigaction on_bus_error {};
    struct sigaction previous {};
    on_bus_error.sa_handler = on_input_vanished;
    sigemptyset(&on_bus_error.sa_mask);
    sigaction(SIGBUS, &on_bus_error, &previous);
    int status;
    if (sigsetjmp(input_vanished, 1) == 0)
        status = write_text();
    else
        status = report_unreadable();
    sigaction(SIGBUS, &previous, nullptr);
    return status;
}

bool writes_into_the_input()
{
    struct stat output {};
    return run.sink.kind == SinkKind::write_through && fstat(run.sink.fd, &output) == 0 &&
           S_ISREG(output.st_mode) && same_file(output, run.source.info);
}

// Text mode must see every line before it writes, and a stream written
// through to a device has no place to put its length afterwards: such input
// is copied first into a file of the process's own, which is then converted
// like any regular file.
int spool_if_needed()
{
    const bool stream = !run.source.sized;
    // A raw record has no length to fill in: its stream goes out as it comes.
    const bool needs_whole = run.settings.text_mode || (!run.settings.raw && !run.sink.seekable);
    if (!(stream && needs_whole) && !writes_into_the_input())
        return status_ok;
    SpoolLimits limits;
    // A regular file is counted to its end afterwards, for the exact count.
    limits.count_lines = run.settings.text_mode && stream;
    limits.length_field = !run.settings.text_mode && !run.settings.raw;
    const bool beside = run.sink.kind == SinkKind::create || run.sink.kind == SinkKind::replace;
    std::uint64_t needed = 0;
    switch (spool_source(run.source, beside ? run.sink.path.directory_fd : -1, limits, needed)) {
    case SpoolResult::done:
        return status_ok;
    case SpoolResult::unreadable:
        return report_unreadable();
    case SpoolResult::too_many_lines:
        std::fprintf(run.err,
                     "Input file %s holds more than 65535 lines; a database holds at most 65535 records.\n",
                     shown(run.settings.input_path).c_str());
        return status_failed;
    case SpoolResult::too_large:
        return report_too_large();
    case SpoolResult::no_space:
        break;
    }
    if (needed == 0)
        return report_no_private_copy(beside);
    return report_no_memory(needed);
}

int convert()
{
    int status = spool_if_needed();
    if (status != status_ok)
        return status;
    if (run.settings.text_mode)
        return convert_text();
    if (run.source.sized)
        return copy_binary();
    return stream_binary();
}

int finish(int status)
{
    // The mapping goes first: an in-place rewrite must never run under it. The
    // input stays open to the end, since closing it would drop the lock of a
    // file converted into itself where locks are POSIX record locks.
    unmap_source(run.source);
    if (status != status_ok) {
        release_source(run.source);
        abandon_output(run.sink);
        return status;
    }
    const CommitResult committed = commit_output(run.sink);
    release_source(run.source);
    switch (committed) {
    case CommitResult::done:
        return status_ok;
    case CommitResult::write_error:
        return report_write_error();
    case CommitResult::uncreatable:
        break;
    }
    return report_uncreatable();
}

}  // namespace

int run_conversion(int argc, char* argv[], std::FILE* err)
{
    run = Run{};
    run.err = err;
    int status = status_failed;
    reset_option_scanner();
    if (!parse_command_line(argc, argv, run.settings, status, err))
        return status;
    if (!read_conversion_date(std::getenv("SOURCE_DATE_EPOCH"), std::time(nullptr), run.date, err))
        return status_failed;

    if (!open_source(run.settings.input_path.c_str(), run.source)) {
        release_source(run.source);
        std::fprintf(err, "Cannot open input file %s.\n", shown(run.settings.input_path).c_str());
        return status_failed;
    }
    if (S_ISDIR(run.source.info.st_mode)) {
        release_source(run.source);
        return report_unreadable();
    }
    const bool planned = plan_output(run.settings.output_path.c_str(), run.sink);
    if (!run.sink.kept_backup.empty()) {
        std::fprintf(err,
                     "Output file %s has changed since a run that was rewriting it died; "
                     "its old bytes are kept in %s.\n",
                     shown(run.settings.output_path).c_str(), shown(run.sink.kept_backup).c_str());
    }
    if (!planned) {
        release_source(run.source);
        return report_uncreatable();
    }
    // A file converted into itself was measured before its lock was taken and
    // before what a dead run left was put right; it may have changed meanwhile.
    const bool existing = run.sink.kind == SinkKind::in_place || run.sink.kind == SinkKind::replace;
    if (existing && same_file(run.sink.target, run.source.info) &&
        !measure_source(run.source)) {
        release_source(run.source);
        abandon_output(run.sink);
        return report_unreadable();
    }
    return finish(convert());
}
