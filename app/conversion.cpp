#include "app/conversion.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "app/conversion_date.h"
#include "app/conversion_messages.h"
#include "app/spool.h"
#include "base/big_endian.h"
#include "base/shown_name.h"
#include "os/mapped_read.h"
#include "os/memory.h"
#include "os/parallel.h"
#include "os/sink.h"
#include "os/source.h"
#include "cli/command_line.h"
#include "pdb/pdb_writer.h"
#include "text/line_cursor.h"

namespace kestrel {

namespace {

constexpr int status_ok = 0;
constexpr int status_no_memory = 1;
constexpr int status_failed = 2;

constexpr std::size_t stream_chunk = 128 * 1024;

// A text input up to this size is read whole into the run's small text
// buffer: one read costs less than the mapping would (mmap, madvise, munmap
// and the SIGBUS guard set and reset around the scan).
constexpr std::size_t small_text = 64 * 1024;

/// Where the line scan notes the lines of a text: a record each.
struct LineNotes {
    std::uint64_t starts[max_record_count];
    std::uint64_t record_lengths[max_record_count];
};

/// The fixed buffers of a run, some megabytes: taken from the heap, since a
/// thread's stack may be as small as one (Windows). Pages untouched are never
/// faulted in, as with static storage.
struct RunMemory {
    /// A stream's chunks on their way, into a private copy or to the sink.
    alignas(4096) unsigned char stream_buffer[stream_chunk];
    alignas(4096) unsigned char small_text_buffer[small_text];
    /// What the field writer gathers into; written out whenever it is full, and at the end.
    alignas(4096) unsigned char field_staging[field_writer_staging_size];
    ByteSpan field_pieces[field_writer_max_pieces];
    LineNotes notes_of_small_texts;
    // Where the parts of a threaded scan note their lines until they are joined.
    std::uint64_t part_line_starts[max_line_scan_parts - 1][max_record_count];
    std::uint64_t part_record_lengths[max_line_scan_parts - 1][max_record_count];
};

/// Everything one run holds.
struct Run {
    ConversionSettings settings;
    std::uint32_t date = 0;
    Source* source = nullptr;
    Sink* sink = nullptr;
    std::FILE* err = nullptr;
    RunMemory* memory = nullptr;
    FieldWriter fields;
    /// The notes of a large text, on a large page of their own; null until one comes.
    LineNotes* notes_on_a_large_page = nullptr;
};

std::string shown(const std::string& name)
{
    return shown_name(name.c_str());
}

int report_too_large(const Run& run)
{
    write_too_large_message(run.err, shown(run.settings.input_path).c_str());
    return status_failed;
}

int report_no_memory(const Run& run, std::uint64_t length)
{
    std::fprintf(run.err, "Unable to allocate %" PRIu64 " byte I/O buffer.\n", length);
    return status_no_memory;
}

// Where no private copy could be made before a byte was read, the
// directories tried say more than "0 bytes".
int report_no_private_copy(const Run& run)
{
    write_no_private_copy_message(run.err, shown(run.settings.input_path).c_str(), places_tried());
    return status_no_memory;
}

int report_unreadable(const Run& run)
{
    std::fprintf(run.err, "Cannot read input file %s.\n", shown(run.settings.input_path).c_str());
    return status_failed;
}

int report_uncreatable(const Run& run)
{
    std::fprintf(run.err, "Cannot create output file %s.\n", shown(run.settings.output_path).c_str());
    return status_failed;
}

/// What the heal of the output found, said once; the status of a run it stops.
int report_heal(const Run& run, const kestrel::HealNotice& heal)
{
    return kestrel::say_heal(run.err, "", run.settings.output_path, heal) ? status_failed : status_ok;
}

int report_write_failed(const Run& run)
{
    std::fprintf(run.err, "Error writing output file %s.\n", shown(run.settings.output_path).c_str());
    return status_failed;
}

int report_write_error(const Run& run)
{
    if (sink_input_vanished(*run.sink))
        return report_unreadable(run);
    return report_write_failed(run);
}

void begin_fields(Run& run)
{
    RunMemory& memory = *run.memory;
    field_writer_begin(run.fields, FieldMemory{memory.field_staging, sizeof memory.field_staging,
                                               memory.field_pieces, field_writer_max_pieces});
}

bool write_fields(Run& run)
{
    const FieldGather gathered = field_writer_take(run.fields);
    return gathered.count == 0 || sink_write(*run.sink, gathered.pieces, gathered.count);
}

bool too_large_for_binary(const Run& run, std::uint64_t length)
{
    return !run.settings.text_mode && kestrel::too_large_for_binary(length, run.settings.raw);
}

bool write_binary_front(Run& run, std::uint64_t length)
{
    begin_fields(run);
    kestrel::write_binary_front(run.fields, run.settings.header, run.date, length, run.settings.raw);
    return write_fields(run);
}

int copy_binary(Run& run)
{
    const std::uint64_t length = source_length(*run.source);
    if (too_large_for_binary(run, length))
        return report_too_large(run);
    if (!write_binary_front(run, length))
        return report_write_error(run);
    const CopyResult copied = sink_copy(*run.sink, *run.source, 0, length);
    if (sink_failed(*run.sink))
        return report_write_error(run);
    if (copied.input_failed)
        return report_unreadable(run);
    return status_ok;
}

// A stream's length is known only at its end: the bytes go out behind the
// header as they come, and the length is written into its place afterwards.
int stream_binary(Run& run)
{
    if (!write_binary_front(run, 0))
        return report_write_error(run);
    std::uint64_t total = 0;
    unsigned char* const stream_buffer = run.memory->stream_buffer;
    for (;;) {
        const std::ptrdiff_t got = read_source(*run.source, stream_buffer, stream_chunk);
        if (got < 0)
            return report_unreadable(run);
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
        // Once past what the length field holds, the rest need not be read.
        if (too_large_for_binary(run, total))
            return report_too_large(run);
        const ByteSpan piece{stream_buffer, static_cast<std::size_t>(got)};
        if (!sink_write(*run.sink, &piece, 1))
            return report_write_error(run);
    }
    if (!run.settings.raw) {
        unsigned char field[binary_length_size];
        kestrel::store_be32(field, static_cast<std::uint32_t>(total));
        if (!sink_write_at(*run.sink, first_record_offset(1), field, sizeof field))
            return report_write_error(run);
    }
    return status_ok;
}

// The notes of 65535 lines fill 256 small pages, and a first touch of each
// costs more than the scan that fills it: a large text has its notes on one
// large page, taken in one fault, where the system gives one.
constexpr std::uint64_t large_text = 1 << 20;
static_assert(sizeof(LineNotes) <= large_page_size, "the notes fit on one large page");

LineNotes& notes_for(Run& run, std::uint64_t length)
{
    if (length >= large_text && run.notes_on_a_large_page == nullptr)
        run.notes_on_a_large_page = reinterpret_cast<LineNotes*>(reserve_memory(large_page_size, true));
    if (length >= large_text && run.notes_on_a_large_page != nullptr)
        return *run.notes_on_a_large_page;
    return run.memory->notes_of_small_texts;
}

/// The copy of the next short lines out of a mapping into the staging buffer.
struct RecordCopy {
    FieldWriter* fields;
    const unsigned char* image;
    const LineTable* lines;
    std::uint32_t count;
    std::uint32_t next;
    bool done;
};

// Runs under the guard of a mapping, which may leave it by a jump: nothing with a destructor here.
void copy_records(void* context)
{
    auto& copy = *static_cast<RecordCopy*>(context);
    copy.done = write_line_records(*copy.fields, copy.image, *copy.lines, copy.count, copy.next);
}

// Another process may cut a mapped input short. Only the line scan and the
// copy of short lines into the staging buffer read the mapping, so only they
// run under the guard: the scan through parts.run, the copy once for each
// staging buffer it fills. Longer lines are written from the mapping in
// place, and a write that finds its pages gone fails with EFAULT, which
// report_write_error tells apart.
int write_text(Run& run, const unsigned char* image, bool mapped)
{
    const std::uint64_t length = source_length(*run.source);
    LineNotes& notes = notes_for(run, length);
    std::uint64_t* const record_lengths = notes.record_lengths;
    const LineTable lines{notes.starts, record_lengths, max_record_count};
    LineScanParts parts;
    // Below the length worth a thread the cores are not even counted.
    if (length >= static_cast<std::uint64_t>(parallel_min_length))
        parts.threads = parallel_threads();
    parts.split_length = parallel_min_length;
    if (mapped)
        parts.run = read_mapping_in_parts;
    for (int k = 0; k + 1 < max_line_scan_parts; ++k)
        parts.part_tables[k] =
            LineTable{run.memory->part_line_starts[k], run.memory->part_record_lengths[k], max_record_count};
    std::uint64_t line_count = 0;
    // A mapping holds the whole input, so its length fits in memory's own sizes.
    if (!scan_lines(image, static_cast<std::size_t>(length), lines, parts, line_count))
        return report_unreadable(run);
    if (line_count > max_record_count) {
        write_too_many_lines_message(run.err, shown(run.settings.input_path).c_str(), line_count);
        return status_failed;
    }
    const auto count = static_cast<std::uint32_t>(line_count);
    if (!record_list_fits(record_lengths, count))
        return report_too_large(run);
    begin_fields(run);
    write_header(run.fields, run.settings.header, run.date);
    RecordListCursor list;
    while (!write_record_list(run.fields, record_lengths, count, list)) {
        if (!write_fields(run))
            return report_write_error(run);
    }
    RecordCopy copy{&run.fields, image, &lines, count, 0, false};
    for (;;) {
        if (!mapped)
            copy_records(&copy);
        else if (!read_mapping(copy_records, &copy))
            return report_unreadable(run);
        if (!write_fields(run))
            return report_write_error(run);
        if (copy.done)
            return status_ok;
    }
}

int convert_text(Run& run)
{
    // A stream read into memory is mapped already.
    const bool mapped = source_mapping(*run.source) != nullptr;
    if (!mapped && source_length(*run.source) <= small_text) {
        if (!read_whole_source(*run.source, run.memory->small_text_buffer))
            return report_unreadable(run);
        return write_text(run, run.memory->small_text_buffer, false);
    }
    if (!mapped && !map_source(*run.source))
        return report_no_memory(run, source_length(*run.source));
    // An empty text maps nothing: there is nothing to guard.
    const unsigned char* const image = source_mapping(*run.source);
    return write_text(run, image, image != nullptr);
}

// Text mode must see every line before it writes, and a stream written
// through to a device has no place to put its length afterwards: such input
// is copied first into a file of the process's own, which is then converted
// like any regular file.
int spool_if_needed(Run& run)
{
    const bool stream = !source_sized(*run.source);
    // A raw record has no length to fill in: its stream goes out as it comes.
    const bool needs_whole = run.settings.text_mode || (!run.settings.raw && !sink_seekable(*run.sink));
    if (!(stream && needs_whole) && !sink_writes_into(*run.sink, *run.source))
        return status_ok;
    SpoolLimits limits;
    // A regular file is counted to its end afterwards, for the exact count.
    limits.count_lines = run.settings.text_mode && stream;
    limits.length_field = !run.settings.text_mode && !run.settings.raw;
    // Text is read from the mapping; binary is copied from the descriptor.
    limits.in_memory = run.settings.text_mode && stream;
    const SinkKind kind = sink_kind(*run.sink);
    const bool beside = kind == SinkKind::create || kind == SinkKind::replace;
    std::uint64_t needed = 0;
    const SpoolBuffer buffer{run.memory->stream_buffer, stream_chunk};
    switch (spool_source(*run.source, beside ? run.sink : nullptr, limits, buffer, needed)) {
    case SpoolResult::done:
        return status_ok;
    case SpoolResult::unreadable:
        return report_unreadable(run);
    case SpoolResult::too_many_lines:
        write_more_lines_than_records_message(run.err, shown(run.settings.input_path).c_str());
        return status_failed;
    case SpoolResult::too_large:
        return report_too_large(run);
    case SpoolResult::no_space:
        break;
    }
    if (needed == 0)
        return report_no_private_copy(run);
    return report_no_memory(run, needed);
}

int convert(Run& run)
{
    int status = spool_if_needed(run);
    if (status != status_ok)
        return status;
    if (run.settings.text_mode)
        return convert_text(run);
    if (source_sized(*run.source))
        return copy_binary(run);
    return stream_binary(run);
}

int finish(Run& run, int status)
{
    // The mapping goes first: an in-place rewrite must never run under it. The
    // input stays open to the end, since closing it would drop the lock of a
    // file converted into itself where locks are POSIX record locks.
    unmap_source(*run.source);
    Sink* const sink = run.sink;
    run.sink = nullptr;
    if (status != status_ok) {
        release_source(run.source);
        abandon_output(sink);
        return status;
    }
    // A failed write is told apart from the input's pages vanishing before the sink goes.
    const bool vanished = sink_input_vanished(*sink);
    const CommitResult committed = commit_output(sink);
    const int commit_error = errno;
    release_source(run.source);
    switch (committed) {
    case CommitResult::done:
        return status_ok;
    case CommitResult::write_error:
        return vanished ? report_unreadable(run) : report_write_failed(run);
    case CommitResult::no_backup:
        write_no_backup_message(run.err, shown(run.settings.output_path).c_str(), places_tried());
        return status_failed;
    case CommitResult::no_mark:
        std::fprintf(run.err,
                     "Output file %s is on a file system that keeps no extended attributes, so a rewrite of it in "
                     "place could not be marked as unfinished; the file is unchanged. In a directory you may write "
                     "to it is replaced by rename instead.\n",
                     shown(run.settings.output_path).c_str());
        return status_failed;
    case CommitResult::unmarkable:
        std::fprintf(run.err, "Cannot mark output file %s as being rewritten in place: %s; the file is unchanged.\n",
                     shown(run.settings.output_path).c_str(), std::strerror(commit_error));
        return status_failed;
    case CommitResult::uncreatable:
        break;
    }
    return report_uncreatable(run);
}

int convert_file(Run& run)
{
    std::FILE* const err = run.err;

    run.source = open_source(run.settings.input_path.c_str());
    if (run.source == nullptr) {
        std::fprintf(err, "Cannot open input file %s.\n", shown(run.settings.input_path).c_str());
        return status_failed;
    }
    if (source_is_directory(*run.source)) {
        release_source(run.source);
        return report_unreadable(run);
    }
    // Said once a run has waited a while for the lock of a file another process holds.
    set_wait_notice(
        [](void* context) {
            const Run& waiting = *static_cast<const Run*>(context);
            write_waiting_message(waiting.err, shown(waiting.settings.output_path).c_str());
        },
        &run);
    kestrel::HealNotice heal;
    run.sink = open_output(run.settings.output_path.c_str(), heal);
    const int heal_status = report_heal(run, heal);
    if (heal_status != status_ok) {
        abandon_output(run.sink);
        release_source(run.source);
        return heal_status;
    }
    if (run.sink == nullptr) {
        release_source(run.source);
        return report_uncreatable(run);
    }
    if (!measure_source_under_lock(*run.source, *run.sink)) {
        release_source(run.source);
        abandon_output(run.sink);
        return report_unreadable(run);
    }
    return finish(run, convert(run));
}

}  // namespace

int run_conversion(int argc, char* argv[], std::FILE* err)
{
    Run run;
    run.err = err;
    int status = status_failed;
    OptionScanner scanner;
    if (!parse_command_line(scanner, argc, argv, run.settings, status, err))
        return status;
    if (!read_conversion_date(std::getenv("SOURCE_DATE_EPOCH"), std::time(nullptr), run.date, err))
        return status_failed;
    // Left uninitialised: a page of it is faulted in only where a run writes.
    run.memory = new (std::nothrow) RunMemory;
    if (run.memory == nullptr)
        return report_no_memory(run, sizeof(RunMemory));
    status = convert_file(run);
    delete run.memory;
    if (run.notes_on_a_large_page != nullptr)
        release_memory(reinterpret_cast<unsigned char*>(run.notes_on_a_large_page), large_page_size);
    return status;
}

}  // namespace kestrel
