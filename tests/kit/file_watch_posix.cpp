// A file watch on POSIX systems without a change notice that the kit uses:
// it looks again after a short sleep.
#include <unistd.h>

#include <algorithm>

#include "tests/kit/file_watch.h"

namespace quern::kit {
namespace {

class SleepWatch : public FileWatch {
 public:
  void WaitForChange(int ms) override { ::usleep(static_cast<useconds_t>(std::min(ms, 10)) * 1000); }
};

}  // namespace

std::unique_ptr<FileWatch> FileWatch::Start(const std::string&) {
  return std::make_unique<SleepWatch>();
}

}  // namespace quern::kit

namespace quern::kit {

int FilesBeingWritten(int, const std::string& folder) {
  return static_cast<int>(TemporaryNames(folder).size());
}

bool NewFilesHaveNoName() { return false; }

}  // namespace quern::kit
