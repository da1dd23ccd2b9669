// What the fault suite's process handling asks of the system, one file per
// system: process_watch_linux.cpp (PR_SET_PDEATHSIG, pidfd, inotify) and
// process_watch_posix.cpp (none of these: the harness then looks every few
// milliseconds, and a test killed from outside may leave its programs).
#ifndef QUERN_CMD_QUERN_FAULTS_PROCESS_WATCH_H_
#define QUERN_CMD_QUERN_FAULTS_PROCESS_WATCH_H_

#include <sys/types.h>

#include <memory>
#include <string>

namespace quern::faults {

// In a child between fork and exec (async-signal-safe): has the system kill
// the child when the test process dies. Does nothing where it cannot.
void DieWithParent();

// A descriptor that poll() reports readable once `pid` has ended, owned by
// the caller; -1 where the system has none (the caller then polls waitpid).
int OpenExitHandle(pid_t pid);

// Watches one file for writes.
class FileWatch {
 public:
  // Null when the file cannot be watched.
  static std::unique_ptr<FileWatch> Start(const std::string& path);
  virtual ~FileWatch() = default;
  // Returns when the file may have changed, or after at most ms milliseconds.
  virtual void WaitForChange(int ms) = 0;
};

}  // namespace quern::faults

#endif  // QUERN_CMD_QUERN_FAULTS_PROCESS_WATCH_H_
