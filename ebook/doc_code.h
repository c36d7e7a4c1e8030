// The two bytes of a Doc copy code: how a distance and a length become them, and back.
#ifndef KESTREL_EBOOK_DOC_CODE_H
#define KESTREL_EBOOK_DOC_CODE_H

namespace kestrel {

constexpr unsigned doc_copy_least = 3;
constexpr unsigned doc_copy_most = 10;
constexpr unsigned doc_copy_farthest = 2047;

/// A copy of length bytes from distance back, as the code's two bytes read
/// as one big-endian number: 10, then 11 bits of distance, then 3 of length.
constexpr unsigned doc_copy_code(unsigned distance, unsigned length)
{
    return 0x8000u | distance << 3 | (length - doc_copy_least);
}

/// The distance and length of a code whose first byte is 0x80 to 0xBF.
struct DocCopy {
    unsigned distance;
    unsigned length;
};

constexpr DocCopy doc_copy_of(unsigned first, unsigned second)
{
    const unsigned code = first << 8 | second;
    return DocCopy{(code >> 3) & 0x7FFu, (code & 7u) + doc_copy_least};
}

}  // namespace kestrel

#endif
