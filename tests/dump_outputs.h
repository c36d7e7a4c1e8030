// Every output of kestrel-dump's jobs for a database in one text, so that two ways of reading the same file compare.
#ifndef KESTREL_TESTS_DUMP_OUTPUTS_H
#define KESTREL_TESTS_DUMP_OUTPUTS_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "dump/check.h"
#include "dump/show.h"
#include "dump/unpack.h"
#include "pdb/pdb_reader.h"

namespace kestrel {
namespace dump_outputs {

struct Gathered {
    const unsigned char* image = nullptr;
    std::size_t size = 0;
    const std::string* file = nullptr;
    std::string text;
};

inline bool gather(const unsigned char* bytes, std::size_t count, void* context)
{
    auto& gathered = *static_cast<Gathered*>(context);
    // A record written out in place is what the system copies from the file.
    if (bytes >= gathered.image && bytes < gathered.image + gathered.size)
        gathered.text.append(gathered.file->data() + (bytes - gathered.image), count);
    else
        gathered.text.append(reinterpret_cast<const char*>(bytes), count);
    return true;
}

/// Showing, JSON, checking as each mode, unpacking in each mode (records 0
/// and 1), --text in UTF-8 from each character set and its Shift-JIS score:
/// each headed by what it is, the statuses among them. file holds the bytes
/// the database was opened from, whatever its image holds past the record list.
inline std::string every_output(const DatabaseImage& db, const std::string& file)
{
    Gathered gathered;
    gathered.image = db.bytes;
    gathered.size = db.size;
    gathered.file = &file;
    const DumpOutput out{gather, &gathered};
    const auto head = [&](const std::string& what) { gathered.text += "\n== " + what + "\n"; };
    head("show");
    write_show(db, out);
    head("json");
    write_json(db, "f.pdb", out);
    std::vector<Problem> problems;
    for (const DumpMode as : {mode_check, mode_binary, mode_raw, mode_text}) {
        head("check as " + std::string(mode_option(as)));
        write_check(db, as, "f.pdb", "f.pdb", problems, out);
    }
    for (const DumpMode mode : {mode_extract, mode_binary, mode_raw, mode_text}) {
        for (const std::size_t record : {0, 1}) {
            DumpSettings settings;
            settings.mode = mode;
            settings.record = record;
            head(std::string(mode_option(mode)) + " " + std::to_string(record));
            const int status = write_unpacked(db, settings, out, out);
            head("status " + std::to_string(status));
        }
    }
    for (const DeviceCharset charset :
         {DeviceCharset::palm_latin, DeviceCharset::cp1252, DeviceCharset::shift_jis}) {
        DumpSettings settings;
        settings.mode = mode_text;
        settings.utf8 = true;
        settings.charset = charset;
        head("--text --utf8");
        const int status = write_unpacked(db, settings, out, out);
        head("status " + std::to_string(status));
    }
    ShiftJisScore score;
    score_database_text(db, score);
    head("score " + std::to_string(score.high) + " " + std::to_string(score.valid) + " " +
         std::to_string(score.kana));
    return gathered.text;
}

/// A reader as kestrel-dump's for a mapped file: each read fills its window
/// from the start asked for, so that bytes kept from an earlier read go stale.
struct Window {
    const std::string* file = nullptr;
    std::vector<unsigned char> bytes;
    /// A read past the window or the file, which a job must never ask for.
    bool asked_too_much = false;
    ImageReader reader{};
};

inline const unsigned char* read_window(void* context, std::size_t start, std::size_t length)
{
    auto& window = *static_cast<Window*>(context);
    if (length > window.bytes.size() || start > window.file->size() || length > window.file->size() - start) {
        window.asked_too_much = true;
        return window.bytes.data();
    }
    const std::size_t count = std::min(window.bytes.size(), window.file->size() - start);
    std::memset(window.bytes.data(), 0xDD, window.bytes.size());
    std::memcpy(window.bytes.data(), window.file->data() + start, count);
    return window.bytes.data();
}

/// The file's header and record list, and past them bytes that mean nothing:
/// a job that read a record in place rather than through the reader shows.
inline std::vector<unsigned char> image_without_records(const std::string& file, std::size_t list_end)
{
    std::vector<unsigned char> image(file.size(), 0xEE);
    std::memcpy(image.data(), file.data(), std::min(list_end, file.size()));
    return image;
}

}  // namespace dump_outputs
}  // namespace kestrel

#endif
