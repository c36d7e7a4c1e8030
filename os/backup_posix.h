// The named backup that keeps the bytes a rewrite in place overwrites, and the heal of a file a dead run left, on POSIX systems, for os/ alone.
//
// Calling sequence: heal_target before a file is planned for rewriting; to
// rewrite it, header_for the new length, make_backup, the rewrite, and
// close_backup, removing the backup once the file is rewritten or restored.
#ifndef KESTREL_OS_BACKUP_POSIX_H
#define KESTREL_OS_BACKUP_POSIX_H

#include <sys/stat.h>

#include <cstdint>

#include "os/sink_posix.h"

struct BackupHeader {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned long owner = 0;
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
    char name[96] = {};
    /// Where the old bytes begin in it.
    std::uint64_t old_at = 0;
};

enum class HealResult {
    nothing,
    healed,
    /// A backup of this file is there but the file changed since: both left alone.
    kept,
};

bool copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::uint64_t length,
                bool watch_signals);
void close_backup(Backup& backup, bool remove);
bool make_backup(Backup& backup, const BackupHeader& header, const struct stat& target, int database_fd,
                 int target_fd);
BackupHeader header_for(const struct stat& target, std::uint64_t new_length);
HealResult heal_target(Sink& sink);

#endif
