// The page's eBooks: the text through text/'s conversion and line ends, the book through ebook/'s writer.
#include <string>

#include "base/shown_name.h"
#include "ebook/doc_book.h"
#include "text/device_text.h"
#include "web/entry.h"

using namespace kestrel;

extern "C" {

/// Starts the book of the input called name, its characters converted as the session says.
void kw_book_begin(WebSession* session, const char* name)
{
    session->result.output.clear();
    session->result.message.clear();
    session->text = TextStream{};
    session->text.name = name;
    kestrel::device_text_begin(session->book, session->convert_characters, doc_max_text);
    session->wrapping = kestrel::Wrapping{};
}

/// Whether the next books have their wrapped lines joined into paragraphs.
void kw_book_paragraphs(WebSession* session, int on)
{
    session->paragraphs = on != 0;
}

/// Takes the next bytes of the text; no bytes mean the end of the text.
void kw_book_feed(WebSession* session, const unsigned char* bytes, double size)
{
    const auto count = static_cast<std::size_t>(size);
    if (count == 0)
        session->wrapping = kestrel::finish_book_text(session->book, session->paragraphs);
    else
        kestrel::device_text_feed(session->book, bytes, count);
    // What the text was is asked of the session's text, as for a text database.
    session->text.characters = session->book.characters;
}

/// The last book's text looked hard-wrapped: joining its lines may help.
int kw_book_wrapped(WebSession* session)
{
    return session->wrapping.hard_wrapped ? 1 : 0;
}

/// The whole database of the book into the output: the session's header
/// fields, a Doc header of compression 2 and reading position 0, and the
/// text compressed record by record. web_refused, with the message set, for
/// a text longer than a book holds.
int kw_book_end(WebSession* session)
{
    kestrel::DeviceText& book = session->book;
    session->result.output.clear();
    const bool made = book.size <= doc_max_text &&
                      kestrel::write_doc_database(session->choices.settings.header, session->choices.date,
                                                  book.bytes.data(), book.bytes.size(), false, session->result.output);
    if (!made)
        session->result.message = shown_name(session->text.name.c_str()) + ": " + kestrel::book_too_long_words(book.size);
    book = kestrel::DeviceText{};
    return made ? web_ok : web_refused;
}

}  // extern "C"
