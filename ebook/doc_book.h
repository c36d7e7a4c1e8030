// Doc eBooks: the header record and the compressed text records every Doc reader opens, written and read.
#ifndef KESTREL_EBOOK_DOC_BOOK_H
#define KESTREL_EBOOK_DOC_BOOK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdb/pdb_reader.h"
#include "pdb/pdb_writer.h"

namespace kestrel {

constexpr std::size_t doc_header_size = 16;
/// The most text one record holds, and the record size a new book's header gives.
constexpr std::size_t doc_record_text = 4096;
constexpr std::uint16_t doc_uncompressed = 1;
constexpr std::uint16_t doc_compressed = 2;
/// Record 0 is the header, so a database of 65,535 records holds 65,534 of text.
constexpr std::uint64_t doc_max_text_records = max_record_count - 1;
constexpr std::uint64_t doc_max_text = doc_max_text_records * doc_record_text;
/// The most a compressed record can take: a literal run of eight bytes takes nine.
constexpr std::size_t doc_max_compressed = doc_record_text / 8 * 9;

/// Record 0 of a Doc eBook, field by field.
struct DocHeader {
    std::uint16_t compression = doc_compressed;
    std::uint16_t unused = 0;
    std::uint32_t text_length = 0;
    std::uint16_t record_count = 0;
    std::uint16_t record_size = doc_record_text;
    std::uint32_t reading_position = 0;
};

/// The fields of the first 16 bytes; false when there are fewer.
bool read_doc_header(const unsigned char* bytes, std::size_t size, DocHeader& header);
void store_doc_header(const DocHeader& header, unsigned char (&bytes)[doc_header_size]);

/// Whether the database is a Doc eBook: type TEXt, whatever reader made it,
/// and a record 0 of at least 16 bytes that names compression 1 or 2. A
/// record 0 that holds a line of text, as in a text database of type TEXt,
/// is none.
bool is_doc_book(const DatabaseImage& db, DocHeader& header);

/// The type every Doc reader looks for, and the creator of most of them.
extern const unsigned char doc_type[id_field_width];
extern const unsigned char doc_creator[id_field_width];

/// What can be wrong in one compressed record; doc_record_sound when nothing is.
enum DocDamage {
    doc_record_sound,
    /// A copy reaches back before the start of the record's output.
    doc_copy_before_start,
    doc_copy_distance_zero,
    /// A copy code is the record's last byte: its second byte is missing.
    doc_copy_cut,
    /// A literal run of 0x01 to 0x08 bytes passes the record's end.
    doc_literals_cut,
    /// The record gives more than 4096 bytes of text.
    doc_output_too_long,
    /// The record's bytes lie outside the file, or its entry does.
    doc_record_unreadable,
};

/// What a record gave; at is the offset in the record of the code that is damaged.
struct DocDecoded {
    DocDamage damage = doc_record_sound;
    std::size_t length = 0;
    std::size_t at = 0;
};

/// Decompresses one record into text; on damage, text holds what came before it.
DocDecoded doc_decompress_record(const unsigned char* record, std::size_t size,
                                 unsigned char (&text)[doc_record_text]);

/// The compressor's searches for matches, each written for a set of the
/// processor's instructions, the widest last; every one makes the same bytes.
enum DocSearch { doc_search_plain, doc_search_sse2, doc_search_avx2, doc_search_avx512 };
constexpr int doc_searches = 4;

/// Whether this build has the search and this processor runs it.
bool doc_search_runs(DocSearch search);

/// The widest search that runs here.
DocSearch doc_search_chosen();

struct DocParse;

/// What compressing takes, made once for a book and handed to each record's
/// compression: the search, and the tables and parse of a record, some
/// 420 KB, more than the page's stack holds. One for each thread that
/// compresses at the same time.
struct DocCompressor {
    /// search must run here.
    explicit DocCompressor(DocSearch search = doc_search_chosen());
    ~DocCompressor();
    DocCompressor(const DocCompressor&) = delete;
    DocCompressor& operator=(const DocCompressor&) = delete;

    DocSearch search;
    std::unique_ptr<DocParse> parse;
};

/// Compresses up to 4096 bytes of text on its own into out, returning the
/// compressed length: the cheapest codes for the whole record.
std::size_t doc_compress_record(DocCompressor& compressor, const unsigned char* text, std::size_t size,
                                unsigned char (&out)[doc_max_compressed]);

/// The records of a book, ready to go behind a database header.
struct DocRecords {
    /// Record 0 and then the text records, one after another.
    std::vector<unsigned char> bytes;
    /// The length of each record, record 0 first.
    std::vector<std::uint64_t> lengths;
};

/// The records of a new book of the text, which is already in the device's
/// characters with LF line ends: compression 2, reading position 0. False
/// when the text is longer than 65,534 records hold.
bool make_doc_records(const unsigned char* text, std::uint64_t size, DocRecords& records);

/// The whole database of a new book of the text (device characters, LF line
/// ends) appended to out, as the device's own applications number records;
/// compression 2 unless plain. False, with nothing appended, when the text is
/// longer than a book holds.
/// Why a text of size bytes makes no book, in words after the text's name and a colon.
std::string book_too_long_words(std::uint64_t size);

bool write_doc_database(const HeaderFields& header, std::uint32_t date, const unsigned char* text,
                        std::uint64_t size, bool plain, std::vector<unsigned char>& out);

/// What a checker finds in a Doc eBook that a reader may refuse or show cut.
enum DocProblemKind {
    /// value: record 0's length.
    doc_header_not_16_bytes,
    /// value: the compression field.
    doc_compression_unknown,
    /// value: the records there are; low: what the header's count asks for.
    doc_records_missing,
    /// which: the record; value: its text; low: the record size.
    doc_record_too_long,
    /// which: the record; low: where in it; damage: what.
    doc_record_damaged,
};

struct DocProblem {
    DocProblemKind kind;
    std::size_t which = 0;
    std::uint64_t value = 0;
    std::uint64_t low = 0;
    DocDamage damage = doc_record_sound;
};

/// What a book holds, shown but never a problem: readers open books whose
/// middle records are short or whose text length differs from the text held.
struct DocFacts {
    DocHeader header;
    /// Text records that are there and readable, at most the header's count.
    std::size_t text_records = 0;
    /// Records past the text: bookmarks and the like.
    std::size_t extra_records = 0;
    /// The text the readable records give, as far as each decodes.
    std::uint64_t text_held = 0;
    /// Records other than the last that hold fewer than 4096 bytes.
    std::size_t short_records = 0;
};

/// Checks a Doc eBook (is_doc_book holds), replacing problems with what it
/// finds. A record whose bytes cannot be read is the database's problem, not
/// the book's, and is skipped.
void check_doc_book(const DatabaseImage& db, DocFacts& facts, std::vector<DocProblem>& problems);

/// The text of text record number (1 to the header's count), into text: the
/// bytes of an uncompressed record, the decoded ones of a compressed. Damage
/// when the record cannot be read or does not decode, and doc_output_too_long
/// for an uncompressed record of more than 4096 bytes (text holds its first 4096).
DocDecoded read_doc_record(const DatabaseImage& db, const DocHeader& header, std::size_t record,
                           unsigned char (&text)[doc_record_text]);

}  // namespace kestrel

#endif
