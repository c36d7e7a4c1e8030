// The page's memos: files turned into one Memo Pad database through pim/'s writer, as kestrel-make memos makes it.
#include <cstring>
#include <string>

#include "base/shown_name.h"
#include "pim/memo_writer.h"
#include "text/device_text.h"
#include "web/entry.h"

namespace kestrel {

namespace {

/// A memo's outcomes the script tells apart from web_ok and web_refused: an
/// empty file was skipped; a text in no Unicode form is to be read again
/// with its characters kept.
constexpr int web_skipped = 3;
constexpr int web_read_again = 4;

}  // namespace

}  // namespace kestrel

using namespace kestrel;

extern "C" {

/// Starts a database of memos: pmem for the Memos application's, split and
/// keep_empty as kestrel-make's --split and --keep-empty.
void kw_memos_begin(WebSession* session, int pmem, int split, int keep_empty)
{
    session->result.output.clear();
    session->result.message.clear();
    MemoSession& memos = session->memos;
    memos = MemoSession{};
    memos.variant = pmem != 0 ? kestrel::MemoVariant::memos_pmem : kestrel::MemoVariant::memo_pad;
    memos.split = split != 0;
    memos.keep_empty = keep_empty != 0;
}

/// The category of the next file's memo: the folder it was chosen in, empty
/// for Unfiled. web_refused, with the message set, when it does not fit.
int kw_memo_category(WebSession* session, const char* category)
{
    MemoSession& memos = session->memos;
    session->result.message.clear();
    memos.category = 0;
    if (category[0] != '\0') {
        const std::string bytes = kestrel::device_name(category, session->convert_characters);
        if (bytes.size() > kestrel::memo_category_name_bytes) {
            session->result.message = "the category " + shown_name(category) + " takes " +
                                      std::to_string(bytes.size()) +
                                      " bytes on the device; a category's name takes at most 15.";
            return web_refused;
        }
        memos.category = kestrel::category_slot(memos.names, bytes);
        if (memos.category < 0) {
            session->result.message =
                shown_name(category) + " would be a 16th category; Memo Pad has 15 besides Unfiled.";
            return web_refused;
        }
    }
    return web_ok;
}

/// Starts the memo of the file shown as name, its characters converted as the session says.
void kw_memo_begin(WebSession* session, const char* name)
{
    MemoSession& memos = session->memos;
    session->result.message.clear();
    memos.file = name;
    kestrel::device_text_begin(memos.text, session->convert_characters, ~std::uint64_t{0});
    // What the text was is asked of the session's text, as for a text database.
    session->text = TextStream{};
}

/// Takes the next bytes of the file; no bytes mean its end.
void kw_memo_feed(WebSession* session, const unsigned char* bytes, double size)
{
    MemoSession& memos = session->memos;
    const auto count = static_cast<std::size_t>(size);
    if (count == 0)
        kestrel::device_text_finish(memos.text);
    else
        kestrel::device_text_feed(memos.text, bytes, count);
    session->text.characters = memos.text.characters;
}

/// The file's memo, or memos where split: web_ok; web_skipped for an empty
/// file, web_refused for one that is no text or too long, with the message
/// set; web_read_again for a text whose bytes are to be kept, as kestrel-make reads it.
int kw_memo_end(WebSession* session)
{
    MemoSession& memos = session->memos;
    if (kestrel::device_text_kept_as_it_is(memos.text))
        return web_read_again;
    memos.replaced += memos.text.characters.replaced;
    std::uint64_t record_size = 0;
    const kestrel::MemoOutcome outcome = kestrel::add_memo(std::move(memos.text.bytes), memos.category, memos.split,
                                                           memos.keep_empty, memos.memos, record_size);
    memos.text = kestrel::DeviceText{};
    if (outcome == kestrel::MemoOutcome::made)
        return web_ok;
    session->result.message = shown_name(memos.file.c_str()) + ": " + kestrel::memo_outcome_words(outcome, record_size);
    return outcome == kestrel::MemoOutcome::skipped_empty ? web_skipped : web_refused;
}

/// How many memos the files made so far.
double kw_memos_count(WebSession* session)
{
    return static_cast<double>(session->memos.memos.size());
}

/// The whole database into the output, named as the page's name field says
/// (MemoDB, or MemosDB-PMem, when it is empty), dated as kw_configure set;
/// the message says that installing it replaces every memo. web_refused,
/// with the message set, when the name does not fit or the memos are too many.
int kw_memos_end(WebSession* session, const char* name, const char* file_name)
{
    MemoSession& memos = session->memos;
    session->result.output.clear();
    HeaderFields header = kestrel::memo_header(memos.variant);
    if (name[0] != '\0') {
        const std::string bytes = kestrel::device_name(name, session->convert_characters);
        if (bytes.size() > kestrel::device_name_bytes) {
            session->result.message = "the name " + shown_name(name) + " takes " + std::to_string(bytes.size()) +
                                      " bytes on the device; a database's name takes 1 to 31.";
            return web_refused;
        }
        std::memset(header.name, 0, sizeof header.name);
        std::memcpy(header.name, bytes.data(), bytes.size());
    }
    if (memos.memos.size() > max_record_count) {
        session->result.message = "the files make " + std::to_string(memos.memos.size()) +
                                  " memos, more than the 65,535 records a database holds.";
        return web_refused;
    }
    kestrel::write_memo_database(memos.variant, header, session->choices.date, kestrel::memo_categories(memos.names),
                                 memos.memos, session->result.output);
    session->result.message = kestrel::memo_replacement_words(memos.variant, file_name);
    return web_ok;
}

/// Characters of the files that had nothing like them on the device and became '?'.
double kw_memos_replaced(WebSession* session)
{
    return static_cast<double>(session->memos.replaced);
}

}  // extern "C"
