// kestrel-dump's front end: the files a command names, mapped, handed to the jobs, and their output put out.
#include "dump/front_end.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/shown_name.h"
#include "dump/check.h"
#include "dump/command_line.h"
#include "dump/device_text.h"
#include "dump/export.h"
#include "dump/pim_view.h"
#include "dump/output.h"
#include "dump/show.h"
#include "dump/unpack.h"
#include "os/directory.h"
#include "os/private_file.h"
#include "os/heal_notice.h"
#include "os/sink.h"
#include "os/source.h"
#include "pim/records.h"

namespace kestrel {

namespace {

// Small pieces of unpacked bytes, the lines of a text database, are gathered
// into writes of this size; longer pieces go out straight from the mapping.
constexpr std::size_t gather_size = 1024 * 1024;
// Large enough that the system call costs nothing beside the copy, small
// enough that a reader of a pipe sees data early.
constexpr std::size_t write_chunk = 8 * 1024 * 1024;

// A file up to this size is read whole into memory of the run's, in one read:
// that costs less than a mapping, and a file in memory cannot be cut short
// under the job.
constexpr std::uint64_t read_whole_limit = std::uint64_t{8} << 20;
// A mapped file's records are read into a window of this size as the job
// asks for them.
constexpr std::size_t window_size = 1024 * 1024;
// The least any read of a mapped file takes, unless the file ends first:
// of its header and record list, and of a window.
constexpr std::size_t least_read = 64 * 1024;

struct InputWindow;

/// The buffers of a run, made by run_dump: the gather buffer takes the copy
/// of a pipe, then the gathered pieces of the output; the window the records
/// of a mapped file.
struct DumpMemory {
    std::unique_ptr<unsigned char[]> gather{new unsigned char[gather_size]};
    std::unique_ptr<unsigned char[]> window{new unsigned char[window_size]};
    /// The input whose bytes the window holds: an export keeps many open.
    const InputWindow* window_holder = nullptr;
};

// ---- the input: the file read into memory, or a mapping of it or of a copy of a pipe

/// What the job of a mapped file reads of its records, read from the file
/// as it asks. The mapping itself is read only by the system, as it writes
/// record bytes out: pages vanished there give EFAULT, never SIGBUS, so no
/// job runs under the guard of a mapping.
struct InputWindow {
    Source* source = nullptr;
    std::size_t size = 0;
    DumpMemory* memory = nullptr;
    unsigned char* bytes = nullptr;
    /// The bytes of the file held, from start to end.
    std::size_t start = 0;
    std::size_t end = 0;
    /// The file ended before a read of the window: every output of the job fails from then on.
    bool cut_short = false;
    ImageReader reader{};
};

/// The database, read or mapped, and the source it is read from.
struct MappedInput {
    Source* source = nullptr;
    /// The file's bytes: the mapping, or the memory they were read into.
    const unsigned char* mapping = nullptr;
    std::size_t size = 0;
    /// The bytes were read into this memory, the run's own; null when mapping is a mapping.
    unsigned char* read = nullptr;
    /// The file ended before its measured length while it was read.
    bool cut_short = false;
    /// A mapped file's records are read through it.
    InputWindow window;
};

const unsigned char* read_window(void* context, std::size_t start, std::size_t length)
{
    InputWindow& window = *static_cast<InputWindow*>(context);
    if (window.memory->window_holder != &window) {
        window.memory->window_holder = &window;
        window.end = window.start;
    }
    if (start >= window.start && start + length <= window.end)
        return window.bytes + (start - window.start);
    // Going on from the window, a job reads on: a whole window. Elsewhere it
    // may want a record's first bytes alone, as showing does: less is read.
    const bool onward = window.end > window.start && start >= window.start && start <= window.end;
    const std::size_t wanted = onward ? window_size : std::max(length, least_read);
    const std::size_t count = std::min(wanted, window.size - start);
    window.start = start;
    window.end = start;
    if (!window.cut_short && read_source_at(*window.source, start, window.bytes, count))
        window.end = start + count;
    else
        window.cut_short = true;
    return window.bytes;
}

/// The reader of a mapped file's records; null for a file read whole.
const ImageReader* reader_of(const MappedInput& input)
{
    return input.window.bytes != nullptr ? &input.window.reader : nullptr;
}

/// Whether the file was found cut short, while it was read or under its job.
bool input_cut_short(const MappedInput& input)
{
    return input.cut_short || input.window.cut_short;
}

/// A message of a file's own, "kestrel-dump: " and the words, also kept in
/// words for the file's entry in a JSON array.
void say(std::string& words, std::FILE* err, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

void say(std::string& words, std::FILE* err, const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    words.assign(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
    if (length > 0)
        std::vsnprintf(&words[0], words.size(), format, again);
    va_end(again);
    words.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    std::fprintf(err, "kestrel-dump: %s.\n", words.c_str());
}

/// A pipe or device has no size to map: its bytes go to a private file
/// first, through the run's buffer, and are read from there. Bytes that end
/// at once need no copy.
bool copy_to_private_file(const std::string& shown, Source& source, DumpMemory& memory, std::string& words,
                          std::FILE* err)
{
    PrivateFile* copy = nullptr;
    const StreamCopy copied =
        copy_stream_to_private_file(source, copy, nullptr, memory.gather.get(), gather_size, nullptr, nullptr);
    if (copied.end == StreamCopyEnd::unreadable) {
        say(words, err, "cannot read %s: %s", shown.c_str(), error_text(errno));
        return false;
    }
    if (copied.end != StreamCopyEnd::done) {
        say(words, err, "cannot make a temporary copy of %s: %s", shown.c_str(), error_text(errno));
        return false;
    }
    if (copy != nullptr)
        source_read_from_copy(source, copy, copied.read);
    return true;
}


bool read_whole_input(Source& source, MappedInput& input, const std::string& shown, std::string& words,
                      std::FILE* err)
{
    input.read = new (std::nothrow) unsigned char[input.size];
    if (input.read == nullptr) {
        say(words, err, "cannot read %s: %s", shown.c_str(), error_text(ENOMEM));
        return false;
    }
    input.mapping = input.read;
    input.cut_short = !read_whole_source(source, input.read);
    return true;
}

/// Maps a file too large to read whole, with its header and record list
/// read into memory of the run's in place of the mapping's first pages, and
/// its window made ready. A database whose records may be gigabytes of one
/// record is written from the mapping, and read only where its job asks.
int map_whole_input(Source& source, MappedInput& input, std::size_t list_end, DumpMemory& memory,
                    const std::string& shown, std::string& words, std::FILE* err)
{
    if (!map_source(source, MappedUse::parts)) {
        say(words, err, "cannot map %s: %s", shown.c_str(), error_text(errno));
        return dump_status_failed;
    }
    input.mapping = source_mapping(source);
    const std::size_t head = std::min(input.size, std::max(list_end, least_read));
    input.cut_short = !keep_source_head(source, head);
    InputWindow& window = input.window;
    window.source = &source;
    window.size = input.size;
    window.memory = &memory;
    window.bytes = memory.window.get();
    window.reader = ImageReader{read_window, &window, window_size};
    return dump_status_ok;
}

int map_input(const std::string& path, const std::string& shown, MappedInput& input, DumpMemory& memory,
              std::string& words, std::FILE* err)
{
    const bool standard_input = path == "-";
    input.source = standard_input ? open_standard_input() : open_source(path.c_str());
    if (input.source == nullptr) {
        say(words, err, "cannot %s %s: %s", standard_input ? "read" : "open", shown.c_str(), error_text(errno));
        return dump_status_failed;
    }
    Source& source = *input.source;
    if (source_is_directory(source)) {
        say(words, err, "cannot read %s: %s", shown.c_str(), error_text(EISDIR));
        return dump_status_failed;
    }
    if (!source_sized(source) && !copy_to_private_file(shown, source, memory, words, err))
        return dump_status_failed;
    const std::uint64_t size = source_length(source);
    if (size > SIZE_MAX) {
        say(words, err, "cannot map %s: %s", shown.c_str(), error_text(ENOMEM));
        return dump_status_failed;
    }
    input.size = static_cast<std::size_t>(size);
    // No system maps an empty file; the job finds it too short to be a database.
    if (input.size == 0)
        return dump_status_ok;
    if (size > read_whole_limit) {
        unsigned char head[header_size];
        if (!read_source_at(source, 0, head, sizeof head)) {
            input.cut_short = true;
            return dump_status_ok;
        }
        DatabaseImage db;
        open_database(head, header_size, db);
        if (!decoded_whole(db.header))
            return map_whole_input(source, input, db.list_end, memory, shown, words, err);
    }
    return read_whole_input(source, input, shown, words, err) ? dump_status_ok : dump_status_failed;
}

void release_input(MappedInput& input)
{
    release_source(input.source);
    delete[] input.read;
    input = MappedInput{};
}

// ---- the outputs: a stdio stream for lines, a sink for record bytes

bool write_stream(const unsigned char* bytes, std::size_t count, void* context)
{
    auto* stream = static_cast<std::FILE*>(context);
    return std::fwrite(bytes, 1, count, stream) == count;
}

DumpOutput stream_output(std::FILE* stream)
{
    return DumpOutput{write_stream, stream};
}

/// A stream a job writes to, which takes nothing more once the job's file
/// was found cut short: what the job says from then on rests on bytes that
/// mean nothing.
struct JobStream {
    std::FILE* stream = nullptr;
    const MappedInput* input = nullptr;
};

bool write_job_stream(const unsigned char* bytes, std::size_t count, void* context)
{
    const auto& job = *static_cast<const JobStream*>(context);
    return !input_cut_short(*job.input) && write_stream(bytes, count, job.stream);
}

/// Record bytes go to a sink over the standard output, bypassing stdio:
/// straight from the mapping, or copied file to file by the system where it can.
struct RecordOutput {
    std::FILE* stream = nullptr;
    /// Made at the first bytes; null until then.
    Sink* sink = nullptr;
    const MappedInput* input = nullptr;
    unsigned char* gather = nullptr;
    std::size_t used = 0;
    /// The errno of the first failure, EFAULT for a file cut short under a write; 0 while all goes well.
    int error = 0;
};

bool sink_ready(RecordOutput& output)
{
    if (output.sink == nullptr && output.error == 0) {
        output.sink = open_stream_output(output.stream);
        if (output.sink == nullptr)
            output.error = errno;
    }
    return output.error == 0;
}

/// The bytes lie in a mapping of the input, which may be cut short under their write.
bool inside_mapping(const RecordOutput& output, const unsigned char* bytes)
{
    const MappedInput& input = *output.input;
    return input.read == nullptr && input.mapping != nullptr && bytes >= input.mapping &&
           bytes < input.mapping + input.size;
}

bool write_all(RecordOutput& output, const unsigned char* bytes, std::size_t count)
{
    if (!sink_ready(output))
        return false;
    const bool mapped = inside_mapping(output, bytes);
    while (count > 0) {
        const std::size_t piece = count < write_chunk ? count : write_chunk;
        if (mapped)
            populate_source(*output.input->source, static_cast<std::uint64_t>(bytes - output.input->mapping),
                            piece);
        const ByteSpan span{bytes, piece};
        if (!sink_write(*output.sink, &span, 1)) {
            output.error = sink_error(*output.sink);
            return false;
        }
        bytes += piece;
        count -= piece;
    }
    return true;
}

bool flush_gathered(RecordOutput& output)
{
    const std::size_t used = output.used;
    output.used = 0;
    if (used == 0)
        return output.error == 0;
    return write_all(output, output.gather, used);
}

void put_span(RecordOutput& output, const unsigned char* bytes, std::size_t count)
{
    if (!sink_ready(output))
        return;
    std::uint64_t copied = 0;
    if (inside_mapping(output, bytes)) {
        // A file cut short under the copy ends it early; the write of the rest
        // from the mapping then faults, and says so.
        const std::uint64_t offset = static_cast<std::uint64_t>(bytes - output.input->mapping);
        copied = sink_copy_in_kernel(*output.sink, *output.input->source, offset, count).copied;
    }
    write_all(output, bytes + copied, count - static_cast<std::size_t>(copied));
}

bool write_records(const unsigned char* bytes, std::size_t count, void* context)
{
    auto& output = *static_cast<RecordOutput*>(context);
    if (input_cut_short(*output.input)) {
        output.used = 0;
        if (output.error == 0)
            output.error = EFAULT;
        return false;
    }
    // Bytes of the mapping are never read here: the system copies them, and
    // says EFAULT where their pages vanished.
    if (count >= gather_size / 4 || inside_mapping(output, bytes)) {
        if (flush_gathered(output))
            put_span(output, bytes, count);
        return output.error == 0;
    }
    if (gather_size - output.used < count && !flush_gathered(output))
        return false;
    std::memcpy(output.gather + output.used, bytes, count);
    output.used += count;
    return true;
}

/// Closes the sink; the errno of the first failure, or 0.
int finish_records(RecordOutput& output)
{
    Sink* const sink = output.sink;
    output.sink = nullptr;
    if (sink == nullptr)
        return output.error;
    if (output.error != 0 || sink_failed(*sink)) {
        const int error = output.error != 0 ? output.error : sink_error(*sink);
        abandon_output(sink);
        return error;
    }
    errno = EIO;
    return commit_output(sink) == CommitResult::done ? 0 : errno;
}

// ---- one file under one mode

int report_write_error(int error, std::FILE* err)
{
    std::fprintf(err, "kestrel-dump: cannot write to standard output: %s.\n", error_text(error));
    return dump_status_failed;
}

/// Where a file stands among the files of a run: showing puts a line with
/// its name above each, JSON a comma between their entries.
struct FileSeries {
    bool many = false;
    std::size_t shown = 0;
    /// The JSON of one file, built whole before any of it is written, so that
    /// a file cut short under the reading gives no half an object.
    std::vector<unsigned char> json;
};

bool append_json(const unsigned char* bytes, std::size_t count, void* context)
{
    auto& json = *static_cast<std::vector<unsigned char>*>(context);
    json.insert(json.end(), bytes, bytes + count);
    return true;
}

/// What the job on one file needs.
struct FileJob {
    const DumpSettings* settings = nullptr;
    const MappedInput* input = nullptr;
    const char* path = nullptr;
    const char* shown = nullptr;
    std::vector<Problem>* problems = nullptr;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    RecordOutput* unpacked = nullptr;
    FileSeries* series = nullptr;
    /// The words of the refusal of what is no database.
    std::string* words = nullptr;
    int status = dump_status_failed;
};

void run_file_job(FileJob& job)
{
    DatabaseImage db;
    open_database(job.input->mapping, job.input->size, db, reader_of(*job.input));
    JobStream out_stream{job.out, job.input};
    JobStream err_stream{job.err, job.input};
    const DumpOutput out{write_job_stream, &out_stream};
    const DumpOutput err{write_job_stream, &err_stream};
    char why[misfit_size];
    if (not_a_database(db, job.input->size, *job.problems, why)) {
        // Nothing of it is shown or unpacked: its header is as good as random bytes.
        if (job.settings->mode == mode_check) {
            write_not_a_database(job.shown, why, out);
            job.status = dump_status_problems;
        } else {
            write_not_a_database_refusal(job.shown, why, err);
            *job.words = std::string(job.shown) + ": not a database: " + why;
            job.status = dump_status_failed;
        }
        return;
    }
    FileSeries& series = *job.series;
    if (series.many && job.settings->mode == mode_show)
        put_format(out, "%s==> %s <==\n", series.shown == 0 ? "" : "\n", job.shown);
    if (job.settings->mode != mode_json)
        ++series.shown;
    switch (job.settings->mode) {
    case mode_show:
        write_show(db, out, job.settings->charset);
        job.status = dump_status_ok;
        break;
    case mode_json:
        write_json(db, job.path, DumpOutput{append_json, &series.json}, job.settings->charset);
        job.status = dump_status_ok;
        break;
    case mode_check:
        job.status = write_check(db, job.settings->check_as, job.shown, job.path, *job.problems, out) > 0
                         ? dump_status_problems
                         : dump_status_ok;
        break;
    default: {
        const DumpOutput unpacked{write_records, job.unpacked};
        job.status = write_unpacked(db, *job.settings, unpacked, err);
        flush_gathered(*job.unpacked);
        break;
    }
    }
}

/// A file's place in the JSON array: its object, or its name and the words
/// of what went wrong with it.
void put_json_entry(FileSeries& series, const std::string& path, const std::string& words, bool whole,
                    std::FILE* out)
{
    const DumpOutput output = stream_output(out);
    if (series.shown++ > 0)
        put_text(output, ",\n");
    if (whole) {
        put_data(output, series.json.data(), series.json.size());
        return;
    }
    put_text(output, "{");
    write_json_file(path.c_str(), output);
    put_text(output, ", \"error\": ");
    put_json_text(words.c_str(), output);
    put_text(output, "}\n");
}

int run_file(const DumpSettings& settings, const std::string& path, FileSeries& series, DumpMemory& memory,
             std::vector<Problem>& problems, std::FILE* out, std::FILE* err)
{
    const std::string shown = shown_name(path.c_str());
    std::string words;
    const bool json = settings.mode == mode_json;
    MappedInput input;
    int status = map_input(path, shown, input, memory, words, err);
    if (status != dump_status_ok) {
        release_input(input);
        if (json && series.many)
            put_json_entry(series, path, words.empty() ? "cannot read " + shown : words, false, out);
        return status;
    }
    RecordOutput unpacked;
    const bool unpacking = settings.mode != mode_show && settings.mode != mode_json &&
                           settings.mode != mode_check;
    if (unpacking) {
        // Straight from the mapping: a large record never passes through stdio.
        std::fflush(out);
        unpacked.stream = out;
        unpacked.input = &input;
        unpacked.gather = memory.gather.get();
    }
    series.json.clear();
    FileJob job;
    job.settings = &settings;
    job.input = &input;
    job.path = path.c_str();
    job.shown = shown.c_str();
    job.problems = &problems;
    job.out = out;
    job.err = err;
    job.unpacked = &unpacked;
    job.series = &series;
    job.words = &words;
    if (!input_cut_short(input))
        run_file_job(job);
    const bool finished = !input_cut_short(input);
    const int unpack_error = finish_records(unpacked);
    release_input(input);
    if (!finished || unpack_error == EFAULT) {
        std::fprintf(err, "kestrel-dump: %s was cut short while it was read.\n", shown.c_str());
        status = dump_status_failed;
        words = shown + " was cut short while it was read";
    } else {
        status = job.status;
    }
    if (json && (status == dump_status_ok || series.many))
        put_json_entry(series, path, words, status == dump_status_ok, out);
    if (unpack_error != 0 && unpack_error != EFAULT)
        return report_write_error(unpack_error, err);
    if (!unpacking && (std::fflush(out) != 0 || std::ferror(out)))
        return report_write_error(errno != 0 ? errno : EIO, err);
    return status;
}

// ---- --export: the files of many databases, every name checked before any is written

/// One database of an export: its mapping, what it is, and where its files go.
struct ExportInput {
    std::string path;
    std::string shown;
    MappedInput input;
    kestrel::PimApplication application = kestrel::PimApplication::none;
    /// The base of its files' names, unique in the run.
    std::string base;
    /// Its one name in the output folder: a memo folder or a file.
    std::string output;
};

std::string joined(const std::string& directory, const std::string& name)
{
    return directory.empty() ? name : directory + "/" + name;
}

struct ExportOpening {
    ExportInput* input = nullptr;
    std::vector<Problem>* problems = nullptr;
    std::FILE* err = nullptr;
    int status = dump_status_failed;
};

void open_export_job(ExportOpening& job)
{
    ExportInput& input = *job.input;
    DatabaseImage db;
    open_database(input.input.mapping, input.input.size, db, reader_of(input.input));
    char why[misfit_size];
    if (not_a_database(db, input.input.size, *job.problems, why)) {
        write_not_a_database_refusal(input.shown.c_str(), why, stream_output(job.err));
        job.status = dump_status_failed;
        return;
    }
    input.application = kestrel::pim_application(db.header);
    switch (kestrel::exportable(input.application)) {
    case kestrel::Exportable::unknown:
        std::fprintf(job.err, "kestrel-dump: %s is no database of Memo Pad, Address Book, Date Book or To Do; "
                              "skipped.\n",
                     input.shown.c_str());
        job.status = dump_status_problems;
        return;
    case kestrel::Exportable::not_offered:
        std::fprintf(job.err, "kestrel-dump: %s is a Contacts database, whose export is not offered; skipped.\n",
                     input.shown.c_str());
        job.status = dump_status_problems;
        return;
    case kestrel::Exportable::yes: break;
    }
    job.status = dump_status_ok;
}

/// Where the bytes of the file being exported go: a sink, committed at its end.
struct ExportWriting {
    const DumpSettings* settings = nullptr;
    ExportInput* input = nullptr;
    std::FILE* err = nullptr;
    Sink* sink = nullptr;
    std::string file;
    std::vector<kestrel::PimProblem> problems;
    int status = dump_status_ok;
    bool finished = false;
};

bool export_begin(const std::string& name, void* context)
{
    auto& job = *static_cast<ExportWriting*>(context);
    job.file = joined(job.settings->directory, name);
    const std::size_t slash = job.file.find_last_of('/');
    int error = 0;
    if (slash != std::string::npos && slash > 0 && !make_directories(job.file.substr(0, slash), error)) {
        std::fprintf(job.err, "kestrel-dump: cannot make the folder %s: %s.\n",
                     shown_name(job.file.substr(0, slash).c_str()).c_str(), error_text(error));
        job.status = dump_status_failed;
        return false;
    }
    kestrel::HealNotice heal;
    job.sink = open_output(job.file.c_str(), heal);
    if (kestrel::say_heal(job.err, "kestrel-dump: ", job.file, heal)) {
        abandon_output(job.sink);
        job.sink = nullptr;
        job.status = dump_status_failed;
        return false;
    }
    if (job.sink == nullptr) {
        std::fprintf(job.err, "kestrel-dump: cannot write %s: %s.\n", shown_name(job.file.c_str()).c_str(),
                     error_text(errno));
        job.status = dump_status_failed;
        return false;
    }
    // Every name was found free or given to --force; one that turns up
    // meanwhile is left alone.
    if (sink_kind(*job.sink) != SinkKind::create && !job.settings->force) {
        abandon_output(job.sink);
        job.sink = nullptr;
        std::fprintf(job.err, "kestrel-dump: %s exists; --force replaces it.\n", shown_name(job.file.c_str()).c_str());
        job.status = dump_status_failed;
        return false;
    }
    return true;
}

bool export_write(const unsigned char* bytes, std::size_t size, void* context)
{
    auto& job = *static_cast<ExportWriting*>(context);
    const ByteSpan span{bytes, size};
    return job.sink != nullptr && sink_write(*job.sink, &span, 1);
}

bool export_end(void* context)
{
    auto& job = *static_cast<ExportWriting*>(context);
    Sink* const sink = job.sink;
    job.sink = nullptr;
    if (sink == nullptr)
        return false;
    if (sink_failed(*sink)) {
        std::fprintf(job.err, "kestrel-dump: cannot write %s: %s.\n", shown_name(job.file.c_str()).c_str(),
                     error_text(sink_error(*sink)));
        abandon_output(sink);
        job.status = dump_status_failed;
        return false;
    }
    errno = EIO;
    if (commit_output(sink) != CommitResult::done) {
        std::fprintf(job.err, "kestrel-dump: cannot write %s: %s.\n", shown_name(job.file.c_str()).c_str(),
                     error_text(errno));
        job.status = dump_status_failed;
        return false;
    }
    return true;
}

struct ExportRun {
    ExportWriting* writing = nullptr;
    const kestrel::ExportSettings* settings = nullptr;
    kestrel::ShiftJisScore score;
    bool japanese_country = false;
};

void export_job(ExportRun& run)
{
    ExportWriting& job = *run.writing;
    DatabaseImage db;
    open_database(job.input->input.mapping, job.input->input.size, db, reader_of(job.input->input));
    const kestrel::ExportTarget target{export_begin, export_write, export_end, &job};
    kestrel::export_database(db, job.input->base, *run.settings, target, job.problems);
    if (run.settings->charset != kestrel::DeviceCharset::shift_jis)
        kestrel::score_pim_strings(db, run.score, run.japanese_country);
    job.finished = true;
}

bool export_stamp(kestrel::ExportSettings& settings, std::FILE* err)
{
    const char* value = std::getenv("SOURCE_DATE_EPOCH");
    if (value == nullptr || *value == '\0')
        return true;
    std::uint64_t seconds = 0;
    if (!parse_decimal(value, seconds) || seconds > static_cast<std::uint64_t>(INT64_MAX)) {
        std::fprintf(err, "kestrel-dump: SOURCE_DATE_EPOCH must be a decimal number of seconds since 1970, not "
                          "\"%s\".\n",
                     shown_name(value).c_str());
        return false;
    }
    settings.stamp_given = true;
    settings.stamp = static_cast<std::int64_t>(seconds);
    return true;
}

int run_export(const DumpSettings& settings, std::FILE* err)
{
    kestrel::ExportSettings export_settings;
    export_settings.charset = settings.charset;
    if (!export_stamp(export_settings, err))
        return dump_status_failed;
    int status = dump_status_ok;
    std::vector<Problem> problems;
    std::vector<std::unique_ptr<ExportInput>> inputs;
    DumpMemory memory;
    std::vector<std::string> taken;
    for (const std::string& path : settings.paths) {
        auto input = std::make_unique<ExportInput>();
        input->path = path;
        input->shown = shown_name(path.c_str());
        std::string words;
        int file_status = map_input(path, input->shown, input->input, memory, words, err);
        if (file_status == dump_status_ok) {
            ExportOpening job;
            job.input = input.get();
            job.problems = &problems;
            job.err = err;
            if (!input_cut_short(input->input))
                open_export_job(job);
            if (input_cut_short(input->input)) {
                std::fprintf(err, "kestrel-dump: %s was cut short while it was read.\n", input->shown.c_str());
                job.status = dump_status_failed;
            }
            file_status = job.status;
        }
        if (file_status != dump_status_ok) {
            release_input(input->input);
            status = std::max(status, file_status);
            continue;
        }
        // Named after the file, so that two backups' MemoDB.pdb give MemoDB and MemoDB (2).
        const std::string base = kestrel::export_base_name(path == "-" ? "standard input" : path);
        const std::string output_name = kestrel::export_output_name(input->application, base);
        const std::string extension = output_name.substr(base.size());
        input->output = kestrel::unique_name(base, extension, taken);
        input->base = input->output.substr(0, input->output.size() - extension.size());
        inputs.push_back(std::move(input));
    }
    const PathState folder =
        settings.directory.empty() ? PathState::directory : followed_path_state(settings.directory);
    bool refused = false;
    CharsetHint hint;
    if (folder != PathState::directory && folder != PathState::missing) {
        std::fprintf(err, "kestrel-dump: %s is no folder.\n", shown_name(settings.directory.c_str()).c_str());
        refused = true;
    }
    for (const auto& input : inputs) {
        if (refused && folder != PathState::directory && folder != PathState::missing)
            break;
        const std::string file = joined(settings.directory, input->output);
        const PathState state = folder == PathState::missing ? PathState::missing : path_state(file);
        const bool memos = input->output == input->base;
        if (state == PathState::missing)
            continue;
        if (!settings.force) {
            std::fprintf(err, "kestrel-dump: %s exists; --force replaces it.\n", shown_name(file.c_str()).c_str());
            refused = true;
        } else if (!memos && state == PathState::directory) {
            std::fprintf(err, "kestrel-dump: %s is a folder, which --force does not replace.\n",
                         shown_name(file.c_str()).c_str());
            refused = true;
        }
    }
    if (!refused && folder == PathState::missing && !inputs.empty()) {
        int error = 0;
        if (!make_directories(settings.directory, error)) {
            std::fprintf(err, "kestrel-dump: cannot make the folder %s: %s.\n",
                         shown_name(settings.directory.c_str()).c_str(), error_text(error));
            refused = true;
        }
    }
    for (auto& input : inputs) {
        if (refused) {
            release_input(input->input);
            continue;
        }
        const std::string file = joined(settings.directory, input->output);
        if (settings.force && input->output == input->base && path_state(file) != PathState::missing) {
            // --force replaces a memo folder whole: no memo of an older export is left among the new ones.
            int error = 0;
            if (!remove_tree(file, error)) {
                std::fprintf(err, "kestrel-dump: cannot remove %s: %s.\n", shown_name(file.c_str()).c_str(),
                             error_text(error));
                status = dump_status_failed;
                release_input(input->input);
                continue;
            }
        }
        ExportWriting writing;
        writing.settings = &settings;
        writing.input = input.get();
        writing.err = err;
        ExportRun run;
        run.writing = &writing;
        run.settings = &export_settings;
        // The databases of the built-in applications are read whole (read_whole_by_kind), never mapped.
        export_job(run);
        if (writing.sink != nullptr) {
            abandon_output(writing.sink);
            writing.sink = nullptr;
        }
        for (const kestrel::PimProblem& problem : writing.problems)
            std::fprintf(err, "kestrel-dump: %s: record %llu: %s.\n", input->shown.c_str(),
                         static_cast<unsigned long long>(problem.record), problem.what.c_str());
        put_charset_hint(hint, export_settings.charset, run.score, run.japanese_country,
                             inputs.size() > 1 ? input->shown.c_str() : nullptr, stream_output(err));
        status = std::max(status, writing.status);
        release_input(input->input);
    }
    return refused ? dump_status_failed : status;
}

}  // namespace

int run_dump(int argc, char* argv[], std::FILE* out, std::FILE* err)
{
    DumpSettings settings;
    int status = dump_status_failed;
    if (!parse_dump_command_line(argc, argv, settings, status, out, err))
        return status;
    if (settings.mode == mode_export)
        return run_export(settings, err);
    FileSeries series;
    series.many = settings.paths.size() > 1;
    if (series.many && settings.mode == mode_json)
        std::fputs("[\n", out);
    std::vector<Problem> problems;
    DumpMemory memory;
    status = dump_status_ok;
    for (const std::string& path : settings.paths) {
        const int file_status = run_file(settings, path, series, memory, problems, out, err);
        if (file_status > status)
            status = file_status;
    }
    if (series.many && settings.mode == mode_json) {
        std::fputs("]\n", out);
        if ((std::fflush(out) != 0 || std::ferror(out)) && status != dump_status_failed)
            status = report_write_error(errno != 0 ? errno : EIO, err);
    }
    return status;
}

}  // namespace kestrel
