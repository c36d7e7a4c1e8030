/*
 * Places a decoder in front of a DumpOutput: bytes written through as_output reach write_decoded,
 * which scores them and feeds the decoder, and the decoder's UTF-8 goes on through put_utf8_bytes.
 * The stages are linked by plain pointers, so the Utf8Output and the final output must stay in
 * place until finish_utf8_output has run.
 */
#include "dump/device_text.h"

#include <cinttypes>

namespace kestrel {

namespace {

bool put_utf8_bytes(const char* utf8, std::size_t size, void* context)
{
    const DumpOutput& out = *static_cast<const DumpOutput*>(context);
    return put_data(out, reinterpret_cast<const unsigned char*>(utf8), size);
}

// The score is taken from the bytes as stored, before decoding and whatever the character set.
bool write_decoded(const unsigned char* bytes, std::size_t count, void* context)
{
    Utf8Output& utf8 = *static_cast<Utf8Output*>(context);
    kestrel::score_shift_jis_piece(bytes, count, utf8.score);
    return kestrel::device_text_feed(utf8.stream, bytes, count);
}

}  // namespace

void start_utf8_output(Utf8Output& utf8, kestrel::DeviceCharset charset, const DumpOutput& out)
{
    utf8 = Utf8Output{};
    utf8.stream.charset = charset;
    utf8.stream.put = put_utf8_bytes;
    // The const_cast only fits the untyped context; put_utf8_bytes turns it back into a const
    // DumpOutput.
    utf8.stream.context = const_cast<DumpOutput*>(&out);
}

DumpOutput as_output(Utf8Output& utf8)
{
    return DumpOutput{write_decoded, &utf8};
}

bool finish_utf8_output(Utf8Output& utf8)
{
    kestrel::score_shift_jis_finish(utf8.score);
    return kestrel::device_text_finish(utf8.stream);
}

void put_charset_hint(CharsetHint& hint, kestrel::DeviceCharset charset, const kestrel::ShiftJisScore& score,
                      bool japanese_country, const char* shown, const DumpOutput& messages)
{
    if (hint.said || charset == kestrel::DeviceCharset::shift_jis ||
        !kestrel::looks_like_shift_jis(score, japanese_country))
        return;
    // Set only when the hint is really given, so files that do not qualify leave it for a later
    // one.
    hint.said = true;
    if (shown != nullptr)
        put_format(messages, "kestrel-dump: %s: its text reads as Japanese; --charset=shift-jis may be meant.\n",
                   shown);
    else
        put_text(messages, "kestrel-dump: the text reads as Japanese; --charset=shift-jis may be meant.\n");
}

void put_replaced_warning(kestrel::DeviceCharset charset, std::uint64_t replaced, const DumpOutput& messages)
{
    if (replaced == 0)
        return;
    put_format(messages, "kestrel-dump: warning: %" PRIu64 " byte%s that %s does not hold became U+FFFD.\n",
               replaced, replaced == 1 ? "" : "s", kestrel::device_charset_name(charset));
}

}  // namespace kestrel
