// New files that have no name until they are complete, one file per system:
// unnamed_file_linux.cpp (O_TMPFILE, named with linkat through /proc) and
// unnamed_file_posix.cpp (every other POSIX system, and the portable build
// that stands in for them on Linux: there are none, so the file replacement
// names its temporary file at once). Used by file_posix.cpp.
//
// A file without a name is dropped by the kernel when its last descriptor
// closes, also when the process is killed (SIGKILL) in the middle of
// writing it: nothing is left beside the file it was to replace.
#ifndef QUERN_BASE_UNNAMED_FILE_H_
#define QUERN_BASE_UNNAMED_FILE_H_

#include <sys/types.h>

#include <expected>
#include <string>

namespace quern::unnamed_file {

// Opens a new regular file without a name in `folder` ("" for the working
// folder; a final slash is allowed) for writing, close-on-exec, with the
// permission bits `mode` less the creation mask. Returns its descriptor, or
// an errno value: ENOTSUP where the system or the folder's file system makes
// no such files (the caller then names its file at once); any other is the
// reason why no file can be made there (ENOENT, EACCES, EROFS, ...).
std::expected<int, int> Open(const std::string& folder, mode_t mode);

// Gives the file open on `fd` (from Open) the name `name`, in the folder it
// was opened in; `name` must not exist yet (EEXIST). Returns 0 or an errno
// value.
int Link(int fd, const std::string& name);

}  // namespace quern::unnamed_file

#endif  // QUERN_BASE_UNNAMED_FILE_H_
