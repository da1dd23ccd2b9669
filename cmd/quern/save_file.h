// Writing a captured image to its ".X" file without ever losing what the
// file held before.
#ifndef QUERN_CMD_QUERN_SAVE_FILE_H_
#define QUERN_CMD_QUERN_SAVE_FILE_H_

#include <string>

#include "base/error.h"
#include "dotx/dotx.h"

namespace quern {

// Writes the image (WriteDotX, which updates its checksum words) in place
// of the file `path` through ReplaceFile (base/file.h): the old file stays
// exactly as it was unless the whole new one is written and synced, and a
// symbolic link at `path` is followed, even when it dangles. A replaced file
// keeps its mode (and owner where the process may set it); a new one gets
// the permission bits 0666 less the process's creation mask; a device or
// FIFO is written directly. Errors name
// the operation, the file and the system's reason, e.g.
// "create out.X: Permission denied".
Status SaveDotXFile(DotXFile& image, const std::string& path);

}  // namespace quern

#endif  // QUERN_CMD_QUERN_SAVE_FILE_H_
