// The Palm OS database layout and the big-endian field writer through which every output byte goes.
#ifndef KESTREL_PDB_PDB_WRITER_H
#define KESTREL_PDB_PDB_WRITER_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

constexpr int name_field_width = 32;
constexpr int id_field_width = 4;
constexpr std::uint16_t attribute_read_only = 0x0002;
constexpr std::uint16_t attribute_backup = 0x0008;

/// Header offset of the record list; 78 bytes of header come before it.
constexpr long record_list_offset = 78;
constexpr long record_entry_size = 8;
constexpr long gap_size = 2;

/// The largest value an offset or length field of the format can hold.
constexpr std::uint64_t max_field_value = 0xFFFFFFFFu;
constexpr long max_record_count = 0xFFFF;

/// What the command line hands to the conversion: the header fields already fitted to their widths.
struct ConversionSettings {
    /// Zero-padded; at most 31 characters, so the terminating zero always fits.
    char name[name_field_width] = "Database-Kstr";
    unsigned char type[id_field_width] = {'K', 's', 't', 'r'};
    unsigned char creator[id_field_width] = {'K', 's', 't', 'r'};
    std::uint16_t attributes = 0;
    bool text_mode = false;
    /// Binary record without its 4-byte length in front.
    bool raw = false;
    std::string input_path;
    std::string output_path;
};

/// The one output stream of a run; every put_ operation appends to it.
struct FieldWriter {
    std::FILE* stream = nullptr;
};

extern FieldWriter field_writer;

void field_writer_attach(std::FILE* stream);

void put_byte(unsigned value);
void put_u16(std::uint16_t value);
void put_u32(std::uint32_t value);
void put_bytes(const void* bytes, std::size_t count);
/// Appends up to count bytes read from input, in the kernel where it can copy
/// between the two files itself. Returns the number of bytes appended; fewer
/// than count when the input ended early or either side failed (see ferror).
long put_copy_of(std::FILE* input, long count);
/// The text, its terminating zero, then zeros up to width bytes; the text must be shorter than width.
void put_padded_string(const char* text, int width);

/// Seconds since 1904-01-01, the epoch of Palm OS dates, kept to 32 bits.
std::uint32_t palm_date(std::time_t unix_seconds);

/// Offsets 0 to 75: everything before the record count.
void write_header_fields(const ConversionSettings& settings, std::uint32_t date);
void write_record_entry(std::uint32_t offset, std::uint32_t index);
void write_gap();

#endif
