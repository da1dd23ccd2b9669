// Spawning the programs under test, reading what they print, and ending them,
// with every wait bounded so that a stuck program cannot hang the suite.
#ifndef QUERN_CMD_QUERN_FAULTS_CHILD_PROCESS_H_
#define QUERN_CMD_QUERN_FAULTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quern::faults {

struct SpawnOptions {
  std::vector<std::string> argv;  // program path first
  std::string cwd;                // empty: the test's own
  std::string stdin_path;         // empty: /dev/null
  std::string stdout_path;        // empty: a pipe, read through Child
  std::string stderr_path;        // empty: /dev/null
  // When set, RLIMIT_FSIZE in the child (bytes), with SIGXFSZ ignored, so an
  // over-long write fails with EFBIG instead of killing the program.
  std::optional<long long> file_size_limit;
};

// How a child ended.
struct ExitInfo {
  bool exited = false;   // by exit(); else by a signal
  int code = -1;         // exit status when exited
  int signal = 0;        // the signal otherwise
  std::string Describe() const;  // "exit 1", "signal 9"
};

class Child {
 public:
  // Forks and execs. Errors name the failing call.
  static Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& options);
  // Kills (SIGKILL) and reaps the child if it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Reads the stdout pipe until `text` has appeared in all output read so
  // far at or after `from`, or timeout_ms passed, or the pipe ended. Gives
  // the position of `text`, or nothing.
  std::optional<size_t> WaitForOutput(const std::string& text, int timeout_ms, size_t from = 0);
  // The first line of output, without its newline, or nothing after
  // timeout_ms or at the end of the pipe.
  std::optional<std::string> ReadFirstLine(int timeout_ms);
  // Everything read from the stdout pipe so far.
  const std::string& output() const { return output_; }

  // Waits up to timeout_ms for the child to end (draining the stdout pipe
  // meanwhile); nothing when it still runs.
  std::optional<ExitInfo> Wait(int timeout_ms);
  // Sends a signal (no-op once reaped).
  void Signal(int sig);

 private:
  Child() = default;
  // Reads what the pipe has within timeout_ms; false at its end.
  bool Pump(int timeout_ms);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // an exit handle to poll() (Linux: a pidfd), or -1
  int out_fd_ = -1;
  bool reaped_ = false;
  ExitInfo exit_;
  std::string output_;
};

// Waits until the file holds `text`, watching it for changes; false after
// timeout_ms. The file must exist.
bool WaitForFileText(const std::string& path, const std::string& text, int timeout_ms);

// The end of a long program output, carriage returns shown as line ends, for
// failure messages.
std::string Tail(const std::string& text, size_t max_bytes = 1500);

// Runs a program to its end with stdout and stderr captured (through files
// in `scratch_dir`). A program still running after timeout_ms is killed and
// reported as timed_out.
struct Ran {
  ExitInfo exit;
  bool timed_out = false;
  std::string out;
  std::string err;
};
Result<Ran> RunToEnd(SpawnOptions options, const std::string& scratch_dir, int timeout_ms);

}  // namespace quern::faults

#endif  // QUERN_CMD_QUERN_FAULTS_CHILD_PROCESS_H_
