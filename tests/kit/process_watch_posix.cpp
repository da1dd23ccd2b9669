// The kit's process handling on POSIX systems without Linux's calls: no
// parent-death signal, no exit handle.
#include "tests/kit/process_watch_posix.h"

namespace quern::kit {

void DieWithParent() {}

int OpenExitHandle(pid_t) { return -1; }

}  // namespace quern::kit
