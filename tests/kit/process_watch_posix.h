// What the kit's POSIX processes ask of the system, one file per system:
// process_watch_linux.cpp (PR_SET_PDEATHSIG, pidfd) and
// process_watch_posix.cpp (neither: the kit then looks every few
// milliseconds, and a test killed from outside may leave its programs; the
// portable build, which stands in for macOS and the BSDs, uses it on Linux).
#ifndef QUERN_TESTS_KIT_PROCESS_WATCH_POSIX_H_
#define QUERN_TESTS_KIT_PROCESS_WATCH_POSIX_H_

#include <sys/types.h>

namespace quern::kit {

// In a child between fork and exec (async-signal-safe): has the system kill
// the child when the test process dies. Does nothing where it cannot.
void DieWithParent();

// A descriptor that poll() reports readable once `pid` has ended, owned by
// the caller; -1 where the system has none (the caller then polls waitpid).
int OpenExitHandle(pid_t pid);

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_PROCESS_WATCH_POSIX_H_
