// Unpacking a database: a record, the file a binary database embeds, or the lines of a text one.
#ifndef KESTREL_DUMP_UNPACK_H
#define KESTREL_DUMP_UNPACK_H

#include <cstddef>

#include "dump/command_line.h"
#include "dump/output.h"
#include "pdb/pdb_reader.h"
#include "text/device_charset.h"

namespace kestrel {

/// The option that names a mode, "--binary" for mode_binary.
const char* mode_option(DumpMode mode);

constexpr std::size_t misfit_size = 256;

/// What a database is, for the rules it is judged and unpacked by: the text
/// rules of --text and --check --text are those of a plain database; a Doc
/// eBook's text is its records decoded.
enum DatabaseKind { database_plain, database_doc_book };
DatabaseKind database_kind(const DatabaseImage& db);

/// Whether the jobs of a database with this header read its records in
/// place, byte by byte: a Doc book's (type TEXt) and a built-in
/// application's. Such a database is held whole, never opened with a reader;
/// its records are small.
bool decoded_whole(const DatabaseHeader& header);

/// Whether a record of the database cannot be located, and then why, naming the first.
bool record_unlocatable(const DatabaseImage& db, char (&why)[misfit_size]);

/// The bytes --text keeps of a record: those before its first zero byte, all
/// of them when it holds none.
std::size_t text_kept(const DatabaseImage& db, const BlockSpan& span);
/// A record is text when its first zero byte is its last, as kestrel -a ends a line.
bool record_is_text(const DatabaseImage& db, const BlockSpan& span);
/// The same of a record whose text_kept is kept.
bool record_is_text(const BlockSpan& span, std::size_t kept);
/// The words that name the modes keeping every byte of a database whose record
/// index is not text, after a semicolon: "--raw writes its one record", ...
const char* modes_keeping_every_byte(const DatabaseImage& db, std::size_t index);

/// Whether the database is not what mode (mode_extract of record, mode_binary,
/// mode_raw or mode_text) unpacks, and then why, as a sentence.
bool mode_misfit(const DatabaseImage& db, DumpMode mode, std::size_t record, char (&why)[misfit_size]);

/// The modes that write record bytes (--extract, --binary, --raw, --text).
/// Nothing is written when the database does not hold what was asked for; the
/// status says what went wrong, with the message in messages. A record goes
/// to out as a pointer into db.bytes, so that a front end may copy it from the
/// file instead, as it must with a reader; the lines of a text database come
/// in small pieces, read.
int write_unpacked(const DatabaseImage& db, const DumpSettings& settings, const DumpOutput& out,
                   const DumpOutput& messages);

/// Scores as Shift-JIS the text --text writes of the database (a text
/// database's lines, a Doc book's text), where it writes any.
void score_database_text(const DatabaseImage& db, kestrel::ShiftJisScore& score);

}  // namespace kestrel

#endif
