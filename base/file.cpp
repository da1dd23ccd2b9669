// The parts of the file seam that every system shares.
#include "base/file.h"

namespace quern {

Status ReplaceFile(const std::string& path, const std::function<Status(ByteWriter&)>& write) {
  auto replacement = StartFileReplacement(path);
  if (!replacement) return Fail(replacement.error());
  if (auto written = write(**replacement); !written) return written;
  return (*replacement)->Commit();
}

}  // namespace quern
