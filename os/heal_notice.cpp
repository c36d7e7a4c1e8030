// What the heal of an output found, in the words each program says it with.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/shown_name.h"
#include "os/heal_notice.h"

namespace kestrel {
namespace {

std::string shown(const std::string& name)
{
    return shown_name(name.c_str());
}

/// A name as a shell reads it back: shown, inside single quotes.
std::string quoted(const std::string& name)
{
    // Nothing can be escaped inside single quotes, so each quote in the name closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string words = "'";
    for (const char c : shown(name)) {
        if (c == '\'')
            words += "'\\''";
        else
            words += c;
    }
    return words + "'";
}

}  // namespace

// The first switch prints the whole message for each finding but cannot_tell, which falls out to
// the second switch and is worded by the step that failed. The results have to agree with
// heal_refuses: false for none and changed, true for the rest.
bool say_heal(std::FILE* err, const char* lead, const std::string& path, const HealNotice& heal)
{
    const std::string target = shown(path);
    const std::string backup = shown(heal.backup);
    // Used only in the messages for a failed step; the other findings leave it unprinted.
    const char* const reason = std::strerror(heal.error);
    switch (heal.finding) {
    case HealFinding::none:
        return false;
    case HealFinding::changed:
        std::fprintf(err, "%s"
                     "Output file %s has changed since a run that was rewriting it died; "
                     "its old bytes are kept in %s.\n", lead,
                     target.c_str(), backup.c_str());
        return false;
    // The sentence names the file as shown, while the command takes the quoted form, so that it
    // can be pasted into a shell.
    case HealFinding::copy:
        std::fprintf(err, "%s"
                     "Output file %s is a copy of a file whose rewrite did not finish, and is left as it is; "
                     "if it holds what it should, clear the mark with: setfattr -x %s %s\n", lead,
                     target.c_str(), rewrite_mark_name, quoted(path).c_str());
        return true;
    case HealFinding::others:
        std::fprintf(err, "%s"
                     "Output file %s has an unfinished rewrite by uid %lu, whose own run of kestrel on it heals it; "
                     "the file is unchanged.\n", lead,
                     target.c_str(), heal.owner);
        return true;
    case HealFinding::no_identity: {
        // Added to the end of both commands below when the file still carries the mark; otherwise
        // empty, so that they end at rm and setfattr is not run on a file without the attribute.
        const std::string clear =
            heal.marked ? std::string(" && setfattr -x ") + rewrite_mark_name + " " +
                              quoted(path)
                        : "";
        // dd counts skip in blocks of bs, so the byte offset is divided by 4096: old_at 8192 gives
        // skip=2. An offset that was no multiple would round down and copy bytes from before the
        // old ones. The && keeps the backup until dd has succeeded.
        std::fprintf(err, "%s"
                     "Output file %s has a backup %s from a run that died rewriting it, but its file system cannot "
                     "tell it from a later file; both are left as they are. To put the old bytes back: dd if=%s "
                     "of=%s bs=4096 skip=%" PRIu64 " && rm %s%s. To drop them: rm %s%s\n", lead,
                     target.c_str(), backup.c_str(), quoted(heal.backup).c_str(),
                     quoted(path).c_str(), heal.old_at / 4096, quoted(heal.backup).c_str(),
                     clear.c_str(), quoted(heal.backup).c_str(), clear.c_str());
        return true;
    }
    case HealFinding::cannot_tell:
        break;
    }
    // Every argument is a plain C string, so the compiler cannot notice two that are swapped. The
    // order follows each sentence: open_backup and read_backup name the backup first, lock and
    // put_back the output file.
    switch (heal.step) {
    case HealStep::read_mark:
        std::fprintf(err, "%sCannot read the rewrite mark of output file %s: %s; the file is unchanged.\n", lead,
                     target.c_str(), reason);
        break;
    case HealStep::open_backup:
        std::fprintf(err, "%s"
                     "Cannot open %s, the backup of output file %s from a run that died rewriting it: %s; "
                     "both are left as they are.\n", lead,
                     backup.c_str(), target.c_str(), reason);
        break;
    case HealStep::lock:
        std::fprintf(err, "%s"
                     "Cannot lock output file %s to put back its old bytes from %s: %s; both are left as they are.\n", lead,
                     target.c_str(), backup.c_str(), reason);
        break;
    case HealStep::read_backup:
        std::fprintf(err, "%s"
                     "Cannot read %s, the backup of output file %s from a run that died rewriting it: %s; "
                     "both are left as they are.\n", lead,
                     backup.c_str(), target.c_str(), reason);
        break;
    case HealStep::put_back:
        std::fprintf(err, "%s"
                     "Cannot put the old bytes of output file %s back from %s: %s; both are left as they are.\n", lead,
                     target.c_str(), backup.c_str(), reason);
        break;
    }
    // Reached only for cannot_tell: whichever step failed, the run stops.
    return true;
}

}  // namespace kestrel
