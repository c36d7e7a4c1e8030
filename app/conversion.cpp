#include "app/conversion.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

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
constexpr std::size_t read_chunk = 1 << 20;

/// The whole input held in memory.
struct InputImage {
    unsigned char* bytes = nullptr;
    long length = 0;
};

bool too_large_for_binary(const ConversionSettings& settings, std::uint64_t length)
{
    // Only the length in front of the record is limited; a raw record has none.
    return !settings.text_mode && !settings.raw && length > max_field_value;
}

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

// A regular file's length is known before reading, so it is checked before
// any memory is taken and read in one request.
int load_regular_file(std::FILE* input, long length, const ConversionSettings& settings,
                      InputImage& image, std::FILE* err)
{
    if (too_large_for_binary(settings, static_cast<std::uint64_t>(length)))
        return report_too_large(settings, err);
    // malloc(0) may answer null, which is no failure for an empty file.
    image.bytes = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (image.bytes == nullptr)
        return report_no_memory(length, err);
    image.length = length;
    const std::size_t got = std::fread(image.bytes, 1, static_cast<std::size_t>(length), input);
    if (got != static_cast<std::size_t>(length) || std::ferror(input))
        return report_unreadable(settings, err);
    return status_ok;
}

// Pipes, FIFOs and devices have no length to ask for: read them to their end.
int load_stream(std::FILE* input, const ConversionSettings& settings, InputImage& image,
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
        const std::size_t got = std::fread(image.bytes + used, 1, capacity - used, input);
        used += got;
        if (got == 0)
            break;
    }
    image.length = static_cast<long>(used);
    if (std::ferror(input))
        return report_unreadable(settings, err);
    if (too_large_for_binary(settings, used))
        return report_too_large(settings, err);
    return status_ok;
}

int load_input(const ConversionSettings& settings, InputImage& image, std::FILE* err)
{
    std::FILE* input = std::fopen(settings.input_path.c_str(), "rb");
    if (input == nullptr) {
        std::fprintf(err, "Cannot open input file %s.\n", settings.input_path.c_str());
        return status_failed;
    }
    struct stat info {};
    int status;
    if (fstat(fileno(input), &info) == 0 && S_ISREG(info.st_mode))
        status = load_regular_file(input, static_cast<long>(info.st_size), settings, image, err);
    else
        status = load_stream(input, settings, image, err);
    std::fclose(input);
    return status;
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
    if (!text_records_fit(image.bytes, image.length, line_count))
        return report_too_large(settings, err);
    return status_ok;
}

void write_binary_records(const ConversionSettings& settings, const InputImage& image)
{
    put_u16(1);
    write_record_entry(binary_record_offset, 0);
    write_gap();
    if (!settings.raw)
        put_u32(static_cast<std::uint32_t>(image.length));
    put_bytes(image.bytes, static_cast<std::size_t>(image.length));
}

int write_database(const ConversionSettings& settings, const InputImage& image, long line_count,
                   std::FILE* err)
{
    OutputFile output;
    if (!open_output(settings.output_path, output)) {
        std::fprintf(err, "Cannot create output file %s.\n", settings.output_path.c_str());
        return status_failed;
    }
    field_writer_attach(output.stream);
    write_header_fields(settings, palm_date(std::time(nullptr)));
    bool complete = true;
    if (settings.text_mode)
        complete = write_text_records(image.bytes, image.length, line_count, err);
    else
        write_binary_records(settings, image);
    field_writer_attach(nullptr);

    if (!complete) {
        discard_output(output);
        return status_no_memory;
    }
    if (!finish_output(output)) {
        std::fprintf(err, "Error writing output file %s.\n", settings.output_path.c_str());
        return status_failed;
    }
    return status_ok;
}

}  // namespace

int run_conversion(int argc, char* argv[], std::FILE* err)
{
    ConversionSettings settings;
    int status = status_failed;
    reset_option_scanner();
    if (!parse_command_line(argc, argv, settings, status, err))
        return status;

    InputImage image;
    status = load_input(settings, image, err);
    long line_count = 0;
    if (status == status_ok && settings.text_mode)
        status = check_text_layout(settings, image, line_count, err);
    if (status == status_ok)
        status = write_database(settings, image, line_count, err);
    std::free(image.bytes);
    return status;
}
