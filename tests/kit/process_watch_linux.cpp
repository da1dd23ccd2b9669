// The kit's process handling on Linux: PR_SET_PDEATHSIG and pidfd_open.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/kit/process_watch_posix.h"

namespace quern::kit {

void DieWithParent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

int OpenExitHandle(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace quern::kit
