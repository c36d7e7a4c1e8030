// The records of the built-in applications as kestrel-dump shows, lists as JSON and checks them.
//
// open_pim_view reads the database's application info once; the record
// functions then take one record at a time.
#ifndef KESTREL_DUMP_PIM_VIEW_H
#define KESTREL_DUMP_PIM_VIEW_H

#include <cstddef>
#include <string>

#include "dump/output.h"
#include "pdb/pdb_reader.h"
#include "pim/records.h"
#include "text/device_charset.h"

namespace kestrel {

struct PimView {
    PimApplication application = PimApplication::none;
    DeviceCharset charset = DeviceCharset::palm_latin;
    PimInfo info;
};

/// False for a database of no known application.
bool open_pim_view(const DatabaseImage& db, DeviceCharset charset, PimView& view);

/// The application's name line of the header, "application        Memo Pad".
void show_pim_application(const PimView& view, const DumpOutput& out);
/// After a record's line of the list: its category name and a one-line summary.
void show_pim_record(const PimView& view, const DatabaseImage& db, std::size_t index, const DumpOutput& out);
/// Inside a record's JSON object: ", \"memo\": {...}", the typed fields under the key of its kind.
void json_pim_record(const PimView& view, const DatabaseImage& db, std::size_t index, const DumpOutput& out);

/// How the strings of the database's records read as Shift-JIS, and whether
/// an Address Book's country is Japan, for the hint that --charset=shift-jis may be meant.
void score_pim_strings(const DatabaseImage& db, ShiftJisScore& score, bool& japanese_country);

/// What a device refuses or shows wrong in the application's info and
/// records, each as words for a line of --check.
void find_pim_problems(const DatabaseImage& db, void (*problem)(const char* words, void* context), void* context);
/// A line that is no problem of the file: what --check says of a database
/// kestrel-dump recognises but does not export; empty for the rest.
const char* pim_check_remark(const DatabaseImage& db);

}  // namespace kestrel

#endif
