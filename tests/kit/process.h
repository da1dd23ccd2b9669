// The test kit's processes: starting the programs under test, feeding and
// reading them, and ending them, with every wait bounded so that a stuck
// program cannot hang a test. The only place where tests and benchmarks start
// processes (with measured_run.h).
//
// Implemented for POSIX systems (process_posix.cpp, with process_watch_*.cpp
// for what a system offers to watch a child); the tests that run programs
// are the ones that need pseudo-terminals, which Windows does not have.
#ifndef QUERN_TESTS_KIT_PROCESS_H_
#define QUERN_TESTS_KIT_PROCESS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quern::kit {

struct SpawnOptions {
  std::vector<std::string> argv;  // program path first (Argv)
  std::string cwd;                // empty: the test's own
  std::string stdin_path;         // empty: the null device
  std::string stdout_path;        // empty: a pipe, read through Child
  std::string stderr_path;        // empty: the null device
  // The program writes its errors to the caller's standard error (which a
  // benchmark shows); stderr_path is then unused.
  bool stderr_inherited = false;
  // Variables set in the program's environment, over the test's own.
  std::vector<std::pair<std::string, std::string>> env;
  // When set, the file size limit in the child (bytes), with the signal of
  // an over-long write ignored, so such a write fails with EFBIG instead of
  // killing the program.
  std::optional<long long> file_size_limit;
  // The program starts with the interrupt signal ignored, as a script's
  // background job does.
  bool sigint_ignored = false;
  // The program runs on a new pseudo-terminal, its controlling terminal and
  // all three standard streams; the paths above are then unused, output is
  // what the terminal shows, and Type() sends keys.
  bool on_new_terminal = false;
};

// The argument list of a program started with these arguments: its path,
// then `args`.
inline std::vector<std::string> Argv(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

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
  // Forks a copy of the test process that runs `body` and exits with what it
  // returns, for what must happen in a process of its own (a signal that
  // kills it, a user it changes to). Output stays the test's; the child
  // shares nothing else with the test but what it inherits.
  static Result<std::unique_ptr<Child>> Fork(const std::function<int()>& body);
  // Kills (SIGKILL) and reaps the child if it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The terminal's master side (on_new_terminal), -1 otherwise.
  int terminal() const { return on_terminal_ ? out_fd_ : -1; }
  // Types `keys` on the terminal (on_new_terminal). False when it fails.
  bool Type(const std::string& keys);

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
  // Sends a signal (SIGTERM, SIGINT, SIGKILL; a no-op once reaped).
  void Signal(int sig);
  // The process id (for /proc); -1 when there is none.
  int pid() const { return pid_; }

 private:
  Child() = default;
  // Reads what the pipe has within timeout_ms; false at its end.
  bool Pump(int timeout_ms);

  int pid_ = -1;
  bool on_terminal_ = false;
  bool out_ended_ = false;  // the terminal's other side is closed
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

// The path of the program `name` as the shell would find it on PATH; empty
// when there is none.
std::string FindProgram(const std::string& name);

// Runs a program to its end with stdout and stderr captured (through files
// in `scratch_dir`), its standard input `input` when given (else
// options.stdin_path). A program still running after timeout_ms is killed
// and reported as timed_out.
struct Ran {
  ExitInfo exit;
  bool timed_out = false;
  std::string out;
  std::string err;
};
Result<Ran> RunToEnd(SpawnOptions options, const std::string& scratch_dir, int timeout_ms,
                     const std::optional<std::string>& input = std::nullopt);

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_PROCESS_H_
