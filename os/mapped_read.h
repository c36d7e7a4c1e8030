// Reading a mapped input whose pages another process may take away by cutting the file short.
#ifndef KESTREL_OS_MAPPED_READ_H
#define KESTREL_OS_MAPPED_READ_H

namespace kestrel {

/// Runs read(context) over a mapping. A touch of a page that has vanished
/// (POSIX systems raise SIGBUS for it) ends read there, and the call returns
/// false. read is left by a jump: at any touch of the mapping it holds no
/// lock, no stream and no object with a destructor. On Windows, which refuses
/// to cut short a mapped file, nothing vanishes and the call returns true.
bool read_mapping(void (*read)(void* context), void* context);

/// As run_parts (os/parallel.h), each part guarded as read_mapping guards its
/// read: false when a page vanished under any part, once every part is done.
bool read_mapping_in_parts(void (*work)(void* part), void* const* parts, int count);

}  // namespace kestrel

#endif
