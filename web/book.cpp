#include "web/book.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/shown_name.h"
#include "ebook/doc_book.h"
#include "pdb/pdb_writer.h"
#include "text/cp1252.h"
#include "web/entry.h"

void book_text_feed(BookText& book, const unsigned char* bytes, std::size_t size)
{
    for (std::size_t k = 0; k < size; ++k) {
        const unsigned char byte = bytes[k];
        if (book.line_end != 0 && (byte == '\r' || byte == '\n') && byte != book.line_end) {
            book.line_end = 0;
            continue;
        }
        const bool line_end = byte == '\r' || byte == '\n';
        book.line_end = line_end ? byte : 0;
        if (book.size++ < doc_max_text)
            book.bytes.push_back(line_end ? '\n' : byte);
    }
}

namespace {

/// "268,431,360" of 268431360.
std::string grouped(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

}  // namespace

extern "C" {

/// Starts the book of the input called name, its characters converted as the session says.
void kw_book_begin(WebSession* session, const char* name)
{
    session->result.output.clear();
    session->result.message.clear();
    session->text = TextStream{};
    session->text.name = name;
    cp1252_start(session->text.characters, session->convert_characters);
    session->book = BookText{};
}

/// Takes the next bytes of the text; no bytes mean the end of the text.
void kw_book_feed(WebSession* session, const unsigned char* bytes, double size)
{
    TextStream& text = session->text;
    const auto count = static_cast<std::size_t>(size);
    text.converted.clear();
    if (count == 0)
        cp1252_finish(text.characters, text.converted);
    else
        cp1252_feed(text.characters, bytes, count, text.converted);
    // Kept as they are, the bytes are taken where they lie.
    if (text.characters.convert)
        book_text_feed(session->book, text.converted.data(), text.converted.size());
    else
        book_text_feed(session->book, bytes, count);
}

/// The whole database of the book into the output: the session's header
/// fields, a Doc header of compression 2 and reading position 0, and the
/// text compressed record by record. web_refused, with the message set, for
/// a text longer than a book holds.
int kw_book_end(WebSession* session)
{
    BookText& book = session->book;
    session->result.output.clear();
    if (book.size > doc_max_text) {
        session->result.message = shown_name(session->text.name.c_str()) + ": the text is " + grouped(book.size) +
                                  " bytes, more than the " + grouped(doc_max_text) +
                                  " that an eBook holds in its 65,534 records of 4096 bytes; make a book of "
                                  "each part of it.";
        book = BookText{};
        return web_refused;
    }
    DocRecords records;
    make_doc_records(book.bytes.data(), book.bytes.size(), records);
    book = BookText{};
    FieldWriter& writer = begin_fields(*session);
    write_header(writer, session->choices.settings.header, session->choices.date);
    RecordListCursor list;
    const auto count = static_cast<std::uint32_t>(records.lengths.size());
    while (!write_record_list(writer, records.lengths.data(), count, list))
        take_fields(*session);
    take_fields(*session);
    std::vector<unsigned char>& output = session->result.output;
    output.insert(output.end(), records.bytes.begin(), records.bytes.end());
    return web_ok;
}

}  // extern "C"
