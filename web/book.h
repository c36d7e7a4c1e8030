// The page's eBooks: a text on its way to a Doc book, its line ends made the device's one LF.
#ifndef KESTREL_WEB_BOOK_H
#define KESTREL_WEB_BOOK_H

#include <cstddef>
#include <cstdint>
#include <vector>

/// The book's text as it gathers, chunk after chunk.
struct BookText {
    std::vector<unsigned char> bytes;
    /// The text's length, counted on past what a book holds, where gathering stops.
    std::uint64_t size = 0;
    /// The CR or LF just passed, which the other would pair with; 0 for none.
    unsigned char line_end = 0;
};

/// Appends the bytes with every line end kestrel's text mode knows (CR, LF,
/// CR LF and LF CR, pairs taken from the left) as one LF.
void book_text_feed(BookText& book, const unsigned char* bytes, std::size_t size);

#endif
