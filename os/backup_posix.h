// The named backup that keeps the bytes a rewrite in place overwrites, and the heal of a file a dead run left, on POSIX systems, for os/ alone.
//
// Calling sequence: heal_target once a file's road is chosen (under its lock
// for a rewrite in place); to rewrite it, header_for the new length,
// mark_target with no backup yet, make_backup, mark_target with the backup's
// path, the rewrite, put_old_bytes_back on failure, and close_backup,
// removing the backup once the file is rewritten or restored, then
// unmark_target.
#ifndef KESTREL_OS_BACKUP_POSIX_H
#define KESTREL_OS_BACKUP_POSIX_H

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "os/sink_posix.h"

namespace kestrel {

struct BackupHeader {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned long owner = 0;
    /// The file's birth time or inode generation as its name shows it; empty where the system keeps neither.
    char birth[48] = {};
    std::uint64_t old_length = 0;
    std::uint64_t new_length = 0;
    /// Where the checksums begin (just past the line) and where the old bytes do.
    std::uint64_t checksums_at = 0;
    std::uint64_t old_at = 0;
};

/// Where a backup lives: its directory and name, to remove it at the end.
struct Backup {
    int fd = -1;
    int directory_fd = -1;
    char name[128] = {};
    /// The place and the name, as the mark on the file gives it.
    std::string path;
    BackupHeader header;
};

enum class HealResult {
    nothing,
    healed,
    /// A backup of this file is there but the file changed since: both left alone.
    kept,
    /// The run must change nothing: the sink's heal notice says why.
    refused,
};

bool copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::uint64_t length,
                bool watch_signals);
void close_backup(Backup& backup, bool remove);
/// A named backup that has reached the disk, in the first place that takes
/// it whole; false when none does, with places_tried naming where it was
/// tried. Signals are let through while it is made; from the moment it has
/// its name they are held, as they are while the file changes, and previous
/// is the mask to restore: a signal in between would leave it behind.
bool make_backup(Backup& backup, const BackupHeader& header, int database_fd, int target_fd, sigset_t& previous);
/// False when the file's identity cannot be read.
bool header_for(int target_fd, const struct stat& target, std::uint64_t new_length, BackupHeader& header);
/// Sets the file back to the backup's old bytes in an order whose every step
/// the heal accepts, and syncs it.
bool put_old_bytes_back(int target_fd, int backup_fd, const BackupHeader& header);
/// Takes the file's lock, saying once when it has waited about a second.
bool take_lock(int fd);
/// Puts right what a run that died rewriting the target left, or says in
/// the sink's heal notice why it will not; locked: the run holds the file's
/// lock already, else it is taken once something is found.
HealResult heal_target(Sink& sink, bool locked);
/// The file's lock could not be taken, with error: true, the sink's heal
/// notice saying so, when a dead run may have left something to put right.
bool refuse_for_lock(Sink& sink, int error);
/// Marks the file as being rewritten in place, its backup at backup_path: 0, or errno.
int mark_target(int target_fd, const BackupHeader& header, const std::string& backup_path);
/// Clears the mark, once the backup is gone.
void unmark_target(int target_fd);

}  // namespace kestrel

#endif
