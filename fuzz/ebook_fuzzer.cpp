// Fuzzes Doc eBooks: any bytes as a compressed record, as a text to make a book of, and as a book to check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ebook/doc_book.h"
#include "fuzz/fuzz_check.h"
#include "pdb/pdb_reader.h"

namespace kestrel {

namespace {

/// Offset of the type field in a database header.
constexpr std::size_t type_offset = 60;

void decode_as_record(const unsigned char* bytes, std::size_t size)
{
    unsigned char text[doc_record_text];
    const DocDecoded decoded = doc_decompress_record(bytes, size, text);
    check(decoded.length <= doc_record_text, "a record gives at most 4096 bytes");
    check(decoded.at <= size, "damage lies inside the record");
    if (decoded.damage != doc_record_sound)
        return;
    check(decoded.at == size, "a sound record is read to its end");
    // What a sound record gives comes back whole from the writer's codes.
    unsigned char packed[doc_max_compressed];
    // One for the whole run, as a book keeps one for all its records.
    static DocCompressor compressor;
    const std::size_t packed_size = doc_compress_record(compressor, text, decoded.length, packed);
    unsigned char again[doc_record_text];
    const DocDecoded back = doc_decompress_record(packed, packed_size, again);
    check(back.damage == doc_record_sound && back.length == decoded.length &&
              std::memcmp(text, again, decoded.length) == 0,
          "the writer's codes give the text back");
}

void make_a_book_of(const unsigned char* bytes, std::size_t size)
{
    DocRecords records;
    check(make_doc_records(bytes, size, records), "a text of any bytes makes a book");
    check(records.lengths.size() == 1 + (size + doc_record_text - 1) / doc_record_text,
          "a record a 4096 bytes");
    std::size_t at = doc_header_size;
    std::size_t given = 0;
    unsigned char text[doc_record_text];
    for (std::size_t k = 1; k < records.lengths.size(); ++k) {
        const std::size_t length = static_cast<std::size_t>(records.lengths[k]);
        check(length <= doc_max_compressed, "a record takes at most what literal runs take");
        const DocDecoded decoded = doc_decompress_record(records.bytes.data() + at, length, text);
        const std::size_t expected = std::min(doc_record_text, size - given);
        check(decoded.damage == doc_record_sound && decoded.length == expected &&
                  std::memcmp(text, bytes + given, expected) == 0,
              "each record gives its text back");
        at += length;
        given += expected;
    }
    check(at == records.bytes.size() && given == size, "the records hold the whole text");
}

void check_as_book(const unsigned char* data, std::size_t size)
{
    if (size < header_size)
        return;
    // The same bytes with the type every Doc reader looks for, so that the book's own checks are reached.
    std::vector<unsigned char> bytes(data, data + size);
    std::memcpy(bytes.data() + type_offset, doc_type, id_field_width);
    DatabaseImage db;
    check(open_database(bytes.data(), size, db), "a whole header opens");
    DocHeader header;
    const bool book = is_doc_book(db, header);
    DocFacts facts;
    std::vector<DocProblem> problems;
    check_doc_book(db, facts, problems);
    if (!book) {
        check(problems.empty(), "what is no book has no problems of one");
        return;
    }
    check(facts.text_records <= header.record_count, "no more text records than the count");
    check(facts.text_records + facts.extra_records < db.header.record_count, "the records are counted once");
    // An uncompressed record holds what it holds, and more than 4096 bytes is a problem of its own.
    if (header.compression == doc_compressed)
        check(facts.text_held <= std::uint64_t{facts.text_records} * doc_record_text,
              "at most 4096 bytes a record");
    for (const DocProblem& problem : problems)
        check(problem.which < db.header.record_count, "problems name records that are there");
    unsigned char text[doc_record_text];
    for (std::size_t record = 1; record <= header.record_count && record < db.header.record_count; ++record) {
        const DocDecoded decoded = read_doc_record(db, header, record, text);
        check(decoded.length <= doc_record_text, "a record's text fits its buffer");
    }
}

}  // namespace

}  // namespace kestrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrel;
    // A copy of exactly size bytes, so that AddressSanitizer sees any read past them.
    std::vector<unsigned char> bytes(data, data + size);
    const unsigned char* start = bytes.empty() ? nullptr : bytes.data();
    decode_as_record(start, size);
    make_a_book_of(start, size);
    check_as_book(start, size);
    return 0;
}
