// kestrel-dump's view of Doc eBooks: what showing, JSON, checking and --text add for a book.
#ifndef KESTREL_DUMP_EBOOK_VIEW_H
#define KESTREL_DUMP_EBOOK_VIEW_H

#include <cstddef>

#include "dump/output.h"
#include "dump/unpack.h"
#include "pdb/pdb_reader.h"

namespace kestrel {

/// Whether the database is a Doc eBook (type TEXt, record 0 a Doc header).
bool shows_as_doc_book(const DatabaseImage& db);

/// Whether the database is a Doc eBook whose header counts more text records
/// than there are: its text, as --text writes it, is not the whole book.
bool doc_text_cut_short(const DatabaseImage& db);

/// The lines that say the database is a Doc eBook and give its header and
/// what its records hold; nothing for any other database.
void write_doc_show(const DatabaseImage& db, const DumpOutput& out);

/// The "doc" member of the JSON object, two spaces in and followed by a
/// comma and a line end; nothing for a database that is no Doc eBook.
void write_doc_json(const DatabaseImage& db, const DumpOutput& out);

/// Calls found with the words of each thing a Doc reader would refuse or
/// show cut: in a Doc eBook, what its header and records hold; in any other
/// database of type TEXt, that no Doc reader opens it.
void find_doc_problems(const DatabaseImage& db, void (*found)(const char* words, void* context),
                       void* context);

/// For a Doc eBook, whether --text cannot write its text, and then why: a
/// text record that cannot be read or does not decode.
bool doc_text_misfit(const DatabaseImage& db, char (&why)[misfit_size]);

/// For --text of a Doc eBook: whether its text cannot be written, and then
/// why, with nothing written; else the text, record by record, and a warning
/// in messages when the header counts more text records than there are.
bool write_doc_text(const DatabaseImage& db, const DumpOutput& out, const DumpOutput& messages,
                    char (&why)[misfit_size]);

}  // namespace kestrel

#endif
