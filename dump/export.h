// The data of the built-in applications' databases as files a desktop reads: memos as text files, contacts as
// vCard 3.0, appointments and tasks as iCalendar, made from a database in memory.
//
// A caller first asks for the names alone (plan_export), checks them, then
// exports: each file comes to the target as its name, then its bytes in pieces,
// then its end, so that a front end writes them to disk and a page zips them.
#ifndef KESTREL_DUMP_EXPORT_H
#define KESTREL_DUMP_EXPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pdb/pdb_reader.h"
#include "pim/problem.h"
#include "pim/records.h"
#include "text/device_charset.h"

namespace kestrel {

struct ExportSettings {
    DeviceCharset charset = DeviceCharset::palm_latin;
    /// Every DTSTAMP, seconds since 1970 (SOURCE_DATE_EPOCH); without it the
    /// database's modification time, so that an export is reproducible.
    bool stamp_given = false;
    std::int64_t stamp = 0;
};

/// Where the files go. Names are relative, folders separated by '/'.
struct ExportTarget {
    bool (*begin)(const std::string& name, void* context);
    bool (*write)(const unsigned char* bytes, std::size_t size, void* context);
    bool (*end)(void* context);
    void* context;
};

enum class Exportable { yes, unknown, not_offered };
Exportable exportable(PimApplication application);

/// The one name the export of a database takes in its folder: base for
/// memos (a folder), base.vcf for contacts, base.ics for a calendar or tasks.
std::string export_output_name(PimApplication application, const std::string& base);

/// Writes the export of db under the name base. False when the target
/// refused bytes. problems gets what the export met: a category naming an
/// empty slot, an appointment that shows on no day and is left out.
bool export_database(const DatabaseImage& db, const std::string& base, const ExportSettings& settings,
                     const ExportTarget& target, std::vector<PimProblem>& problems);

/// A file name from UTF-8 text: characters no system takes in a name, and
/// controls, as '_', whitespace collapsed, spaces and dots trimmed, names
/// Windows reserves prefixed, at most 80 characters and 240 bytes; fallback when nothing is left.
std::string sanitized_name(const std::string& utf8, const std::string& fallback);
/// The form two names that a case-insensitive system takes as one share.
std::string name_key(const std::string& name);
/// stem + extension, or "stem (2)" + extension and on, the first whose key is not in taken; its key is added.
std::string unique_name(const std::string& stem, const std::string& extension, std::vector<std::string>& taken);
/// A database file's name without its folders and its .pdb, sanitised.
std::string export_base_name(const std::string& path);

// ---- the lines of vCard and iCalendar, for their tests

/// A content line ended by CRLF, folded before 75 octets with CRLF and a space, never inside a character.
void put_content_line(const std::string& line, std::string& out);
/// A TEXT value: backslash, comma, semicolon and line ends escaped.
std::string escape_text(const std::string& utf8);

}  // namespace kestrel

#endif
