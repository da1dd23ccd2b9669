// Writing a captured image to its ".X" file without ever losing what the
// file held before.
#ifndef QUERN_CMD_QUERN_SAVE_FILE_H_
#define QUERN_CMD_QUERN_SAVE_FILE_H_

#include <string>

#include "base/error.h"
#include "dotx/dotx.h"

namespace quern {

// Writes the image (WriteDotX, which updates its checksum words) to a new
// temporary file ".NAME.XXXXXX" in the target's folder, with the permission
// bits 0666 less the process's creation mask, syncs it and renames it over
// `path`. A symbolic link at `path` is followed: its target is replaced.
// On any failure the temporary file is removed and whatever `path` was
// stays exactly as it was. Errors name the operation, the file and the
// system's reason, e.g. "create out.X: Permission denied".
Status SaveDotXFile(DotXFile& image, const std::string& path);

}  // namespace quern

#endif  // QUERN_CMD_QUERN_SAVE_FILE_H_
