#include "app/conversion.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "app/conversion_date.h"
#include "app/output_file.h"
#include "cli/command_line.h"
#include "pdb/pdb_writer.h"
#include "text/line_cursor.h"

namespace {

constexpr int status_ok = 0;
constexpr int status_no_memory = 1;
constexpr int status_failed = 2;

// Binary record offset: the header, one entry and the gap come before it.
constexpr std::uint32_t binary_record_offset = 88;
// Growth step of the image of an input without a length.
constexpr std::size_t read_chunk = 1024 * 1024;
constexpr std::size_t text_output_buffer = 1024 * 1024;

struct InputFile {
    std::FILE* stream = nullptr;
    /// Only a regular file has a length before it is read.
    bool regular = false;
    long length = 0;
};

/// The whole input held in memory.
struct InputImage {
    unsigned char* bytes = nullptr;
    long length = 0;
    /// Mapped from the file rather than read into allocated memory.
    bool mapped = false;
};

void release_image(InputImage& image)
{
    if (image.mapped)
        munmap(image.bytes, static_cast<std::size_t>(image.length));
    else
        std::free(image.bytes);
    image = InputImage{};
}

// A mapped input that is cut short by another process raises SIGBUS at the
// next access to a vanished page; the handler brings control back to the
// driver, which fails the run as an unreadable input.
sigjmp_buf input_vanished;

void on_input_vanished(int)
{
    siglongjmp(input_vanished, 1);
}

/// What a run from the image holds while SIGBUS may strike; outside any
/// function's frame so that it survives the jump back.
struct ImageRun {
    InputImage image;
    OutputFile output;
};
ImageRun image_run;

int report_too_large(const ConversionSettings& settings, std::FILE* err)
{
    std::fprintf(err, "Input file %s is too large for a database.\n", settings.input_path.c_str());
    return status_failed;
}

int report_no_memory(long length, std::FILE* err)
{
    std::fprintf(err, "Unable to allocate %ld byte I/O buffer.\n", length);
    return status_no_memory;
}

int report_unreadable(const ConversionSettings& settings, std::FILE* err)
{
    std::fprintf(err, "Cannot read input file %s.\n", settings.input_path.c_str());
    return status_failed;
}

int report_uncreatable(const ConversionSettings& settings, std::FILE* err)
{
    std::fprintf(err, "Cannot create output file %s.\n", settings.output_path.c_str());
    return status_failed;
}

int report_write_error(const ConversionSettings& settings, std::FILE* err)
{
    std::fprintf(err, "Error writing output file %s.\n", settings.output_path.c_str());
    return status_failed;
}

bool too_large_for_binary(const ConversionSettings& settings, std::uint64_t length)
{
    // Only the length in front of the record is limited; a raw record has none.
    return !settings.text_mode && !settings.raw && length > max_field_value;
}

int open_input(const ConversionSettings& settings, InputFile& input, std::FILE* err)
{
    input.stream = std::fopen(settings.input_path.c_str(), "rb");
    if (input.stream == nullptr) {
        std::fprintf(err, "Cannot open input file %s.\n", settings.input_path.c_str());
        return status_failed;
    }
    struct stat info {};
    input.regular = fstat(fileno(input.stream), &info) == 0 && S_ISREG(info.st_mode);
    input.length = input.regular ? static_cast<long>(info.st_size) : 0;
    return status_ok;
}

// A regular file's length is known before reading, so it is read in one
// request. In text mode it is mapped instead: reading a large file into fresh
// memory costs more than all the rest of the conversion.
int load_regular_file(const InputFile& input, const ConversionSettings& settings,
                      InputImage& image, std::FILE* err)
{
    if (settings.text_mode && input.length > 0) {
        void* mapped = mmap(nullptr, static_cast<std::size_t>(input.length), PROT_READ,
                            MAP_PRIVATE | MAP_POPULATE, fileno(input.stream), 0);
        if (mapped != MAP_FAILED) {
            image.bytes = static_cast<unsigned char*>(mapped);
            image.length = input.length;
            image.mapped = true;
            return status_ok;
        }
    }
    // One byte more, since malloc(0) may answer null for an empty file.
    image.bytes = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(input.length) + 1));
    if (image.bytes == nullptr)
        return report_no_memory(input.length, err);
    image.length = input.length;
    const std::size_t got =
        std::fread(image.bytes, 1, static_cast<std::size_t>(input.length), input.stream);
    if (got != static_cast<std::size_t>(input.length) || std::ferror(input.stream))
        return report_unreadable(settings, err);
    return status_ok;
}

// Pipes, FIFOs and devices have no length to ask for: read them to their end.
int load_stream(const InputFile& input, const ConversionSettings& settings, InputImage& image,
                std::FILE* err)
{
    std::size_t capacity = 0;
    std::size_t used = 0;
    for (;;) {
        if (capacity - used < read_chunk) {
            const std::size_t wanted = capacity == 0 ? read_chunk : capacity * 2;
            void* grown = std::realloc(image.bytes, wanted);
            if (grown == nullptr)
                return report_no_memory(static_cast<long>(wanted), err);
            image.bytes = static_cast<unsigned char*>(grown);
            capacity = wanted;
        }
        const std::size_t got = std::fread(image.bytes + used, 1, capacity - used, input.stream);
        used += got;
        // Once past what the length field holds, the rest need not be read.
        if (got == 0 || too_large_for_binary(settings, used))
            break;
    }
    image.length = static_cast<long>(used);
    if (std::ferror(input.stream))
        return report_unreadable(settings, err);
    if (too_large_for_binary(settings, used))
        return report_too_large(settings, err);
    return status_ok;
}

int load_image(const InputFile& input, const ConversionSettings& settings, InputImage& image,
               std::FILE* err)
{
    if (input.regular)
        return load_regular_file(input, settings, image, err);
    return load_stream(input, settings, image, err);
}

/// Refuses, before any output exists, a text input that the format cannot hold.
int check_text_layout(const ConversionSettings& settings, const InputImage& image,
                      long& line_count, std::FILE* err)
{
    line_count = count_lines(image.bytes, image.length);
    if (line_count > max_record_count) {
        std::fprintf(err, "Input file %s holds %ld lines; a database holds at most 65535 records.\n",
                     settings.input_path.c_str(), line_count);
        return status_failed;
    }
    if (!text_records_fit(line_count))
        return report_too_large(settings, err);
    return status_ok;
}

void write_binary_front(const ConversionSettings& settings, long length, std::uint32_t date)
{
    write_header_fields(settings, date);
    put_u16(1);
    write_record_entry(binary_record_offset, 0);
    write_gap();
    if (!settings.raw)
        put_u32(static_cast<std::uint32_t>(length));
}

int finish(const ConversionSettings& settings, OutputFile& output, std::FILE* err)
{
    field_writer_attach(nullptr);
    if (!finish_output(output))
        return report_write_error(settings, err);
    return status_ok;
}

int write_from_image(const ConversionSettings& settings, const InputImage& image, long line_count,
                     OutputFile& output, std::uint32_t date, std::FILE* err)
{
    field_writer_attach(output.stream);
    if (settings.text_mode) {
        // Records are a few kilobytes: gather them into large writes. stdio
        // takes the size only together with a buffer.
        static char buffer[text_output_buffer];
        std::setvbuf(output.stream, buffer, _IOFBF, sizeof buffer);
        write_header_fields(settings, date);
        write_text_records(image.bytes, line_count);
    } else {
        write_binary_front(settings, image.length, date);
        put_bytes(image.bytes, static_cast<std::size_t>(image.length));
    }
    return finish(settings, output, err);
}

// The input is copied behind the header while the database is written. That
// is safe only because the database is renamed into place when complete: the
// input, even when it is the output itself, stays intact until then.
int stream_binary(const InputFile& input, const ConversionSettings& settings, OutputFile& output,
                  std::uint32_t date, std::FILE* err)
{
    field_writer_attach(output.stream);
    write_binary_front(settings, input.length, date);
    const long remaining = input.length - put_copy_of(input.stream, input.length);
    if (!std::ferror(output.stream) && (remaining > 0 || std::ferror(input.stream))) {
        field_writer_attach(nullptr);
        discard_output(output);
        return report_unreadable(settings, err);
    }
    return finish(settings, output, err);
}

int convert_regular_binary(const InputFile& input, const ConversionSettings& settings,
                           std::uint32_t date, std::FILE* err)
{
    if (too_large_for_binary(settings, static_cast<std::uint64_t>(input.length)))
        return report_too_large(settings, err);
    OutputFile output;
    if (!open_output(settings.output_path, output))
        return report_uncreatable(settings, err);
    if (!output.temporary_path.empty())
        return stream_binary(input, settings, output, date, err);

    // Written in place: every input byte must be in hand before the first goes out.
    InputImage image;
    int status = load_image(input, settings, image, err);
    if (status == status_ok)
        status = write_from_image(settings, image, 0, output, date, err);
    else
        discard_output(output);
    release_image(image);
    return status;
}

int convert_loaded_image(const InputFile& input, const ConversionSettings& settings,
                         std::uint32_t date, std::FILE* err)
{
    InputImage& image = image_run.image;
    int status = load_image(input, settings, image, err);
    long line_count = 0;
    if (status == status_ok && settings.text_mode)
        status = check_text_layout(settings, image, line_count, err);
    if (status != status_ok)
        return status;
    if (!open_output(settings.output_path, image_run.output))
        return report_uncreatable(settings, err);
    return write_from_image(settings, image, line_count, image_run.output, date, err);
}

// Text mode must see every line before it writes, and a pipe has no length
// to put in front of its bytes: both are read whole first.
int convert_from_image(const InputFile& input, const ConversionSettings& settings,
                       std::uint32_t date, std::FILE* err)
{
    image_run = ImageRun{};
    struct sigaction on_bus_error {};
    struct sigaction previous {};
    on_bus_error.sa_handler = on_input_vanished;
    sigemptyset(&on_bus_error.sa_mask);
    sigaction(SIGBUS, &on_bus_error, &previous);
    int status;
    if (sigsetjmp(input_vanished, 1) == 0) {
        status = convert_loaded_image(input, settings, date, err);
    } else {
        field_writer_attach(nullptr);
        discard_output(image_run.output);
        status = report_unreadable(settings, err);
    }
    sigaction(SIGBUS, &previous, nullptr);
    release_image(image_run.image);
    return status;
}

}  // namespace

int run_conversion(int argc, char* argv[], std::FILE* err)
{
    ConversionSettings settings;
    int status = status_failed;
    reset_option_scanner();
    if (!parse_command_line(argc, argv, settings, status, err))
        return status;
    std::uint32_t date = 0;
    if (!read_conversion_date(std::getenv("SOURCE_DATE_EPOCH"), std::time(nullptr), date, err))
        return status_failed;

    InputFile input;
    status = open_input(settings, input, err);
    if (status != status_ok)
        return status;
    if (!settings.text_mode && input.regular)
        status = convert_regular_binary(input, settings, date, err);
    else
        status = convert_from_image(input, settings, date, err);
    std::fclose(input.stream);
    return status;
}
