/*
 * Reads, checks and builds Doc eBooks, whose record 0 is a 16-byte header and whose text follows
 * in records of up to 4096 bytes. On the way in, is_doc_book fills the DocHeader by which
 * read_doc_record chooses between copying and decompressing, and check_doc_book runs both over a
 * book to collect facts and problems. On the way out, make_doc_records cuts and compresses the
 * text, and write_doc_database puts a database around the result. Records are read straight from
 * db.bytes, so those bytes have to be in memory.
 */
#include "ebook/doc_book.h"

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"
#include "ebook/doc_code.h"

namespace kestrel {

// Four characters with no terminating zero, so compare them with memcmp over id_field_width, never
// as strings. The extern declarations in the header give these constants external linkage.
const unsigned char doc_type[id_field_width] = {'T', 'E', 'X', 't'};
const unsigned char doc_creator[id_field_width] = {'R', 'E', 'A', 'd'};

namespace {

using kestrel::load_be16;
using kestrel::load_be32;
using kestrel::store_be16;
using kestrel::store_be32;

// length is the text already written before the damaged code, which stays usable; at is where that
// code begins.
DocDecoded damaged(DocDamage damage, std::size_t length, std::size_t at)
{
    return DocDecoded{damage, length, at};
}

}  // namespace

bool read_doc_header(const unsigned char* bytes, std::size_t size, DocHeader& header)
{
    // Too few bytes leave header untouched. The values themselves are not judged here; is_doc_book
    // tests the compression.
    if (size < doc_header_size)
        return false;
    header.compression = load_be16(bytes);
    header.unused = load_be16(bytes + 2);
    header.text_length = load_be32(bytes + 4);
    header.record_count = load_be16(bytes + 8);
    header.record_size = load_be16(bytes + 10);
    header.reading_position = load_be32(bytes + 12);
    return true;
}

void store_doc_header(const DocHeader& header, unsigned char (&bytes)[doc_header_size])
{
    store_be16(bytes, header.compression);
    store_be16(bytes + 2, header.unused);
    store_be32(bytes + 4, header.text_length);
    store_be16(bytes + 8, header.record_count);
    store_be16(bytes + 10, header.record_size);
    store_be32(bytes + 12, header.reading_position);
}

bool is_doc_book(const DatabaseImage& db, DocHeader& header)
{
    // An entry must exist before record 0 is located, and its span must be good before its bytes
    // are touched. When only the compression is wrong, header has been filled although the answer
    // is false.
    if (db.resource || std::memcmp(db.header.type, doc_type, id_field_width) != 0 || db.entries_present == 0)
        return false;
    const BlockSpan span = record_span(db, 0);
    return span.fault == span_ok && read_doc_header(db.bytes + span.start, span.length, header) &&
           (header.compression == doc_uncompressed || header.compression == doc_compressed);
}

// Each code's first byte tells its kind: 0x01 to 0x08 a run of literals, 0x80 to 0xBF a two-byte
// copy, 0xC0 and up a space with a character, and the rest a character as it is. Room is checked
// before each write, so out never passes 4096 and the subtractions cannot wrap.
DocDecoded doc_decompress_record(const unsigned char* record, std::size_t size,
                                 unsigned char (&text)[doc_record_text])
{
    std::size_t out = 0;
    std::size_t at = 0;
    while (at < size) {
        const unsigned code = record[at];
        if (code >= 0x01 && code <= 0x08) {
            // With size 5 and at 2, two bytes follow the code, so a run of 3 is cut.
            if (code > size - at - 1)
                return damaged(doc_literals_cut, out, at);
            if (code > doc_record_text - out)
                return damaged(doc_output_too_long, out, at);
            std::memcpy(text + out, record + at + 1, code);
            out += code;
            at += 1 + code;
        } else if (code < 0x80) {
            // Code 0 comes here too, being below the range of runs, and gives a zero byte.
            if (out == doc_record_text)
                return damaged(doc_output_too_long, out, at);
            text[out++] = static_cast<unsigned char>(code);
            at++;
        } else if (code >= 0xC0) {
            if (doc_record_text - out < 2)
                return damaged(doc_output_too_long, out, at);
            // One byte gives two characters: 0xE1 becomes a space and 0x61, the letter a.
            text[out++] = ' ';
            text[out++] = static_cast<unsigned char>(code ^ 0x80u);
            at++;
        } else {
            if (at + 1 == size)
                return damaged(doc_copy_cut, out, at);
            const kestrel::DocCopy copy = kestrel::doc_copy_of(code, record[at + 1]);
            const std::size_t distance = copy.distance;
            const std::size_t length = copy.length;
            // A distance of 0 would copy bytes not yet written, and one beyond out would read
            // before the start of text. After abc, distance 3 and length 5 are fine and add abcab.
            if (distance == 0)
                return damaged(doc_copy_distance_zero, out, at);
            if (distance > out)
                return damaged(doc_copy_before_start, out, at);
            if (length > doc_record_text - out)
                return damaged(doc_output_too_long, out, at);
            // Byte by byte: a copy may overlap what it produces.
            for (std::size_t k = 0; k < length; ++k, ++out)
                text[out] = text[out - distance];
            at += 2;
        }
    }
    return DocDecoded{doc_record_sound, out, at};
}

bool make_doc_records(const unsigned char* text, std::uint64_t size, DocRecords& records)
{
    // Cleared before the size is tested, so a refusal leaves no records from an earlier call.
    records = DocRecords{};
    if (size > doc_max_text)
        return false;
    // Rounds up: 5000 bytes make 2 records, of 4096 and 904. An empty text makes 0, leaving the
    // header record alone. The size limit above keeps the count within 16 bits and the length
    // within 32.
    const std::uint64_t count = (size + doc_record_text - 1) / doc_record_text;
    DocHeader header;
    header.compression = doc_compressed;
    header.text_length = static_cast<std::uint32_t>(size);
    header.record_count = static_cast<std::uint16_t>(count);
    unsigned char header_bytes[doc_header_size];
    store_doc_header(header, header_bytes);
    // Typical text takes about half; the vector grows when it does not.
    records.bytes.reserve(static_cast<std::size_t>(doc_header_size + size / 2 + 64));
    records.lengths.reserve(static_cast<std::size_t>(count + 1));
    records.bytes.assign(header_bytes, header_bytes + doc_header_size);
    records.lengths.push_back(doc_header_size);
    unsigned char packed[doc_max_compressed];
    DocCompressor compressor;
    for (std::uint64_t start = 0; start < size; start += doc_record_text) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(doc_record_text, size - start));
        // Each record is compressed from its own text alone, so a reader can open one without the
        // others; the compressor is reused to avoid making its tables again.
        const std::size_t packed_length = doc_compress_record(compressor, text + start, length, packed);
        records.bytes.insert(records.bytes.end(), packed, packed + packed_length);
        records.lengths.push_back(packed_length);
    }
    return true;
}

DocDecoded read_doc_record(const DatabaseImage& db, const DocHeader& header, std::size_t record,
                           unsigned char (&text)[doc_record_text])
{
    // A header may ask for more records than there are entries, so the number is tested before the
    // span is looked up.
    const BlockSpan span =
        record >= db.entries_present ? BlockSpan{0, 0, span_entry_missing} : record_span(db, record);
    if (span.fault != span_ok)
        return damaged(doc_record_unreadable, 0, 0);
    const unsigned char* bytes = db.bytes + span.start;
    if (header.compression == doc_compressed)
        return doc_decompress_record(bytes, span.length, text);
    // Longer records are cut to what text can hold: one of 5000 bytes gives its first 4096 and
    // doc_output_too_long, with both length and at 4096.
    const std::size_t kept = std::min(span.length, doc_record_text);
    std::memcpy(text, bytes, kept);
    if (span.length > doc_record_text)
        return damaged(doc_output_too_long, kept, kept);
    return DocDecoded{doc_record_sound, kept, kept};
}

void check_doc_book(const DatabaseImage& db, DocFacts& facts, std::vector<DocProblem>& problems)
{
    problems.clear();
    facts = DocFacts{};
    if (!is_doc_book(db, facts.header))
        return;
    const DocHeader& header = facts.header;
    const BlockSpan zero = record_span(db, 0);
    if (zero.length != doc_header_size)
        problems.push_back({doc_header_not_16_bytes, 0, zero.length, 0, doc_record_sound});
    const std::size_t records = db.header.record_count;
    if (records < 1 + std::size_t{header.record_count})
        problems.push_back({doc_records_missing, 0, records - 1, header.record_count, doc_record_sound});
    // Record 0 is not text, hence records - 1. If the header asks for 12 and the database has 15
    // records, 1 to 12 are checked and 2 are extra; if it has 10, 1 to 9 are checked.
    const std::size_t last = std::min<std::size_t>(header.record_count, records - 1);
    facts.extra_records = records - 1 - last;
    unsigned char text[doc_record_text];
    for (std::size_t record = 1; record <= last; ++record) {
        const DocDecoded decoded = read_doc_record(db, header, record, text);
        if (decoded.damage == doc_record_unreadable)
            continue;
        facts.text_records++;
        if (header.compression == doc_uncompressed) {
            // Taken from the span because read_doc_record caps its length at 4096; a record of
            // 5000 bytes has to count as 5000 to be found too long.
            const std::size_t length = record_span(db, record).length;
            facts.text_held += length;
            if (length > header.record_size)
                problems.push_back(
                    {doc_record_too_long, record, length, header.record_size, doc_record_sound});
            if (record < last && length < doc_record_text)
                facts.short_records++;
            continue;
        }
        facts.text_held += decoded.length;
        // The text before the damage has already been counted as held. A damaged record is
        // reported once, without a second problem for its length.
        if (decoded.damage != doc_record_sound)
            problems.push_back({doc_record_damaged, record, decoded.length, decoded.at, decoded.damage});
        else if (decoded.length > header.record_size)
            problems.push_back(
                {doc_record_too_long, record, decoded.length, header.record_size, doc_record_sound});
        if (record < last && decoded.length < doc_record_text)
            facts.short_records++;
    }
}

namespace {

/// "268,431,360" of 268431360.
std::string grouped(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    // Commas go in from the right, so the positions still to come do not shift: 1234567 becomes
    // 1234,567 and then 1,234,567. Stopping at 3 keeps a comma off the front.
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

}  // namespace

std::string book_too_long_words(std::uint64_t size)
{
    // The limit is computed, but 65,534 and 4096 are written out in the words and have to follow
    // any change to the constants.
    return "the text is " + grouped(size) + " bytes, more than the " + grouped(doc_max_text) +
           " that an eBook holds in its 65,534 records of 4096 bytes; make a book of each part of it.";
}

bool write_doc_database(const HeaderFields& header, std::uint32_t date, const unsigned char* text,
                        std::uint64_t size, bool plain, std::vector<unsigned char>& out)
{
    DocRecords records;
    // For a plain book this makes just the header record, whose length stays as the first entry of
    // lengths. The size passed is then 0, so the real one needs its own test.
    if (!make_doc_records(text, plain ? 0 : size, records) || size > doc_max_text)
        return false;
    if (plain) {
        // Record 0 says compression 1, and each text record is its 4096 bytes as they are.
        DocHeader doc;
        doc.compression = doc_uncompressed;
        doc.text_length = static_cast<std::uint32_t>(size);
        doc.record_count = static_cast<std::uint16_t>((size + doc_record_text - 1) / doc_record_text);
        unsigned char header_bytes[doc_header_size];
        store_doc_header(doc, header_bytes);
        // Replaces the header that names compression 2; both are 16 bytes, so the first length
        // still holds.
        records.bytes.assign(header_bytes, header_bytes + doc_header_size);
        records.bytes.insert(records.bytes.end(), text, text + size);
        for (std::uint64_t start = 0; start < size; start += doc_record_text)
            records.lengths.push_back(std::min<std::uint64_t>(doc_record_text, size - start));
    }
    DeviceDatabase db;
    db.header = header;
    db.date = date;
    // Swapping hands the vectors over without copying the text.
    db.record_bytes.swap(records.bytes);
    db.record_lengths.swap(records.lengths);
    // out is first touched here, after the size has been accepted, so a refusal leaves it as it
    // was.
    write_device_database(db, out);
    return true;
}

}  // namespace kestrel
