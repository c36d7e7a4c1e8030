// The page's export of an inspected database of a built-in application: the same files as kestrel-dump --export,
// kept in the module for the script to zip or save.
#include <string>
#include <vector>

#include "dump/export.h"
#include "dump/pim_view.h"
#include "pim/records.h"
#include "web/entry.h"

namespace kestrel {

namespace {

bool begin_file(const std::string& name, void* context)
{
    auto& files = *static_cast<std::vector<ExportedFile>*>(context);
    files.push_back(ExportedFile{name, {}});
    return true;
}

bool write_file(const unsigned char* bytes, std::size_t size, void* context)
{
    auto& files = *static_cast<std::vector<ExportedFile>*>(context);
    files.back().bytes.insert(files.back().bytes.end(), bytes, bytes + size);
    return true;
}

bool end_file(void*)
{
    return true;
}

kestrel::DeviceCharset charset_of(int number)
{
    return number == 2 ? kestrel::DeviceCharset::shift_jis
                       : number == 1 ? kestrel::DeviceCharset::cp1252 : kestrel::DeviceCharset::palm_latin;
}

}  // namespace

}  // namespace kestrel

using namespace kestrel;

extern "C" {

/// The inspected database's application: 0 none, 1 memos, 2 contacts, 3 a calendar, 4 tasks; -1 for
/// Contacts, which is recognised but not exported.
int kw_inspect_application(WebSession* session)
{
    if (!session->inspected.is_database)
        return 0;
    const kestrel::PimApplication application = kestrel::pim_application(session->inspected.db.header);
    switch (application) {
    case kestrel::PimApplication::memo:
    case kestrel::PimApplication::memos: return 1;
    case kestrel::PimApplication::address: return 2;
    case kestrel::PimApplication::datebook:
    case kestrel::PimApplication::calendar: return 3;
    case kestrel::PimApplication::todo:
    case kestrel::PimApplication::tasks: return 4;
    case kestrel::PimApplication::contacts: return -1;
    case kestrel::PimApplication::none: break;
    }
    return 0;
}

/// Exports the inspected database, whose file is called name, its strings in
/// charset (0 Palm Latin, 1 Windows-1252, 2 Shift-JIS): the number of files
/// made, -1 when it is no database of an application that exports. Its names
/// are unique among those since kw_export_names_clear. What the export met
/// goes to the message, a line each, and the hint when the text reads as Japanese.
int kw_inspect_export(WebSession* session, const char* name, int charset)
{
    session->result = WebResult{};
    session->exported.clear();
    if (kw_inspect_application(session) <= 0)
        return -1;
    kestrel::ExportSettings settings;
    settings.charset = charset_of(charset);
    std::vector<kestrel::PimProblem> problems;
    const kestrel::ExportTarget target{begin_file, write_file, end_file, &session->exported};
    // Named as the command line names the files of one run.
    const kestrel::PimApplication application = kestrel::pim_application(session->inspected.db.header);
    const std::string base = kestrel::export_base_name(name);
    const std::string output = kestrel::export_output_name(application, base);
    const std::string extension = output.substr(base.size());
    const std::string unique = kestrel::unique_name(base, extension, session->export_names);
    kestrel::export_database(session->inspected.db, unique.substr(0, unique.size() - extension.size()), settings,
                             target, problems);
    for (const kestrel::PimProblem& problem : problems)
        session->result.message += "record " + std::to_string(problem.record) + ": " + problem.what + ".\n";
    if (settings.charset != kestrel::DeviceCharset::shift_jis) {
        // The hint kestrel-dump gives, in the page's words: its choice is Shift-JIS.
        kestrel::ShiftJisScore score;
        bool japanese_country = false;
        kestrel::score_pim_strings(session->inspected.db, score, japanese_country);
        if (kestrel::looks_like_shift_jis(score, japanese_country))
            session->result.message += "The text reads as Japanese: Shift-JIS may be meant.\n";
    }
    return static_cast<int>(session->exported.size());
}

const char* kw_export_name(WebSession* session, int index)
{
    return session->exported[static_cast<std::size_t>(index)].name.c_str();
}

const unsigned char* kw_export_data(WebSession* session, int index)
{
    return session->exported[static_cast<std::size_t>(index)].bytes.data();
}

double kw_export_size(WebSession* session, int index)
{
    return static_cast<double>(session->exported[static_cast<std::size_t>(index)].bytes.size());
}

void kw_export_clear(WebSession* session)
{
    session->exported = {};
}

/// Starts the names afresh: before the first file of an "Export all", and before a single export.
void kw_export_names_clear(WebSession* session)
{
    session->export_names.clear();
}

}  // extern "C"
