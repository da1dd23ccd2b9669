/*
 * Streams an image's .X bytes into ReplaceFile, whose result is returned unchanged.
 */
#include "cmd/quern/save_file.h"

#include "base/file.h"

namespace quern {

Status SaveDotXFile(DotXFile& image, const std::string& path) {
  return ReplaceFile(path, [&image](ByteWriter& file) { return image.WriteDotX(file); });
}

}  // namespace quern
