// What the heal of an output found of a rewrite that did not finish, for the front end to say.
#ifndef KESTREL_OS_HEAL_NOTICE_H
#define KESTREL_OS_HEAL_NOTICE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrel {

enum class HealFinding {
    /// Nothing was found, or what was found was put right.
    none,
    /// A backup whose file has changed since its run died: both are left alone and the run goes on.
    changed,
    /// The file carries the mark of an unfinished rewrite of another file: a copy of that one.
    copy,
    /// The unfinished rewrite is another user's, whose own run heals it.
    others,
    /// A step of the heal failed, so what the file holds cannot be told.
    cannot_tell,
    /// The file system tells no file from one made later on the same inode: the backup is left for the user.
    no_identity,
};

/// The step of the heal that failed, for cannot_tell.
enum class HealStep {
    read_mark,
    open_backup,
    lock,
    read_backup,
    put_back,
};

struct HealNotice {
    HealFinding finding = HealFinding::none;
    HealStep step = HealStep::open_backup;
    /// The backup's full path; empty where none is known.
    std::string backup;
    /// The user whose run left the unfinished rewrite.
    unsigned long owner = 0;
    /// errno of the step that failed.
    int error = 0;
    /// Where the old bytes begin in the backup, a multiple of 4096, for the command that restores them.
    std::uint64_t old_at = 0;
    /// The file still carries the mark, which the commands clear too.
    bool marked = false;
};

/// The finding stops the run before anything changes.
inline bool heal_refuses(const HealNotice& notice)
{
    return notice.finding != HealFinding::none && notice.finding != HealFinding::changed;
}

/// Says on err, each line after lead, what the heal of the output at path
/// found; true when that stops the run, with nothing changed.
bool say_heal(std::FILE* err, const char* lead, const std::string& path, const HealNotice& heal);

/// The extended attribute that marks a file whose rewrite in place has begun and not finished.
constexpr char rewrite_mark_name[] = "user.kestrel.rewrite";

}  // namespace kestrel

#endif
