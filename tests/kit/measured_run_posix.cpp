// Measured runs on POSIX systems: the launcher is a forked copy of the
// caller that reads argument lists from one pipe, spawns each program,
// reaps it with wait4() and writes how it ended and its ru_maxrss back on
// another.
#include "tests/kit/measured_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "tests/kit/process_posix.h"

// Not declared by every system's headers.
extern char** environ;

namespace quern::kit {
namespace {

// The launcher's answer to one request.
struct Answer {
  int32_t spawn_error;  // posix_spawnp's error, 0 when the program started
  int32_t status;       // wait4's status
  int64_t peak_bytes;
};

// ru_maxrss counts bytes on macOS, kibibytes on Linux and the BSDs.
int64_t PeakBytes(const rusage& ru) {
#if defined(__APPLE__)
  return static_cast<int64_t>(ru.ru_maxrss);
#else
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
#endif
}

bool WriteAll(int fd, const void* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::write(fd, static_cast<const char*>(p) + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

bool ReadAll(int fd, void* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::read(fd, static_cast<char*>(p) + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

// The launcher's loop: a request is the arguments' total size, then each
// argument with a NUL after it. Ends when the caller closes its pipe.
void Serve(int in, int out) {
  size_t size;
  while (ReadAll(in, &size, sizeof size)) {
    std::string command(size, '\0');
    if (!ReadAll(in, command.data(), size)) return;
    std::vector<char*> args;
    for (size_t at = 0; at < size; at = command.find('\0', at) + 1) args.push_back(&command[at]);
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    Answer answer{0, 0, 0};
    pid_t pid;
    answer.spawn_error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (answer.spawn_error == 0) {
      int status = 0;
      struct rusage ru {};
      if (::wait4(pid, &status, 0, &ru) == pid) {
        answer.status = status;
        answer.peak_bytes = PeakBytes(ru);
      } else {
        answer.spawn_error = errno;
      }
    }
    if (!WriteAll(out, &answer, sizeof answer)) return;
  }
}

}  // namespace

Result<std::unique_ptr<MeasuredRunner>> MeasuredRunner::Start() {
  int to[2], from[2];
  if (::pipe(to) != 0) return Fail(SysError("pipe", errno));
  if (::pipe(from) != 0) {
    Error e = SysError("pipe", errno);
    ::close(to[0]);
    ::close(to[1]);
    return Fail(e);
  }
  // The programs the launcher starts inherit none of them.
  for (int fd : {to[0], to[1], from[0], from[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto launcher = Child::Fork([&] {
    ::close(to[1]);
    ::close(from[0]);
    Serve(to[0], from[1]);
    return 0;
  });
  ::close(to[0]);
  ::close(from[1]);
  if (!launcher) {
    ::close(to[1]);
    ::close(from[0]);
    return Fail(launcher.error());
  }
  std::unique_ptr<MeasuredRunner> runner(new MeasuredRunner());
  runner->launcher_ = std::move(*launcher);
  runner->to_ = to[1];
  runner->from_ = from[0];
  return runner;
}

MeasuredRunner::~MeasuredRunner() {
  if (to_ >= 0) ::close(to_);  // the launcher's end of requests
  if (launcher_) launcher_->Wait(5000);
  if (from_ >= 0) ::close(from_);
}

Result<MeasuredRun> MeasuredRunner::Run(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& a : argv) command += a + '\0';
  const size_t size = command.size();
  Answer answer;
  if (!WriteAll(to_, &size, sizeof size) || !WriteAll(to_, command.data(), size) ||
      !ReadAll(from_, &answer, sizeof answer)) {
    return Fail(Error::Plain("the launcher of measured runs has ended"));
  }
  if (answer.spawn_error != 0) return Fail(SysError(argv[0].c_str(), answer.spawn_error));
  MeasuredRun run;
  run.exit = ExitFromWaitStatus(answer.status);
  run.peak_rss_bytes = answer.peak_bytes;
  return run;
}

}  // namespace quern::kit
