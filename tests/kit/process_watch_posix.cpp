// The kit's process handling on POSIX systems without Linux's calls:
// no parent-death signal, no exit handle, and a file watch that looks again
// after a short sleep.
#include <unistd.h>

#include <algorithm>

#include "tests/kit/process_watch_posix.h"

namespace quern::kit {

void DieWithParent() {}

int OpenExitHandle(pid_t) { return -1; }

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
