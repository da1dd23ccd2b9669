// The kit's processes on POSIX systems: fork and exec, pipes, and a
// pseudo-terminal for a program that needs one.
#include "tests/kit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file.h"
#include "base/io.h"
#include "base/strings.h"
#include "tests/kit/file_watch.h"
#include "tests/kit/process_posix.h"
#include "tests/kit/process_watch_posix.h"

// Not declared by every system's headers.
extern char** environ;

namespace quern::kit {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait for ever": 3 ms past the
// deadline gives 0. Less than a whole millisecond left also gives 0, which the loops below take as
// expired.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// In the child after fork: only async-signal-safe calls, then exec. On a
// new terminal, `terminal` is its slave's path; otherwise `pipe_write` is
// the write end of the stdout pipe (or -1).
[[noreturn]] void ExecChild(const SpawnOptions& o, char* const* argv, char* const* envp,
                            int pipe_write, const char* terminal) {
  // Failed set-up ends the child with status 126 and a failed execve with 127, so the parent
  // learns of either through Wait(), not from Spawn(). When open() returns `target` itself,
  // closing it would close the stream just made.
  auto redirect = [](const std::string& path, int flags, int target) {
    int fd = ::open(path.empty() ? "/dev/null" : path.c_str(), flags, 0600);
    if (fd < 0 || ::dup2(fd, target) < 0) _exit(126);
    if (fd != target) ::close(fd);
  };
  if (terminal != nullptr) {
    // A session of its own whose controlling terminal is the new one, as
    // forkpty() makes (which lives in a different header and library on
    // each system).
    ::setsid();
    int s = ::open(terminal, O_RDWR);
    if (s < 0 || ::ioctl(s, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (::dup2(s, fd) < 0) _exit(126);
    }
    // A descriptor of 0 to 2 is itself one of the three streams and must stay open.
    if (s > STDERR_FILENO) ::close(s);
  } else {
    redirect(o.stdin_path, O_RDONLY, STDIN_FILENO);
    if (o.stdout_path.empty()) {
      if (::dup2(pipe_write, STDOUT_FILENO) < 0) _exit(126);
    } else {
      redirect(o.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
    }
    if (!o.stderr_inherited) redirect(o.stderr_path, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
    if (pipe_write >= 0 && pipe_write != STDOUT_FILENO) ::close(pipe_write);
  }
  // Comes after the redirections, so relative stream paths are resolved in the test's folder,
  // while a relative argv[0] is resolved in the new one.
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(126);
  // An ignored signal stays ignored across exec.
  ::signal(SIGINT, o.sigint_ignored ? SIG_IGN : SIG_DFL);
  if (o.file_size_limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both set, so an unprivileged program cannot raise its limit again.
    rlimit limit{static_cast<rlim_t>(*o.file_size_limit), static_cast<rlim_t>(*o.file_size_limit)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  // A test killed by its time-out must not leave its programs running.
  DieWithParent();
  // The test runner may block signals; the program must start clean.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  // Reached only when execve failed. It does not search PATH, so argv[0] has to be a path;
  // FindProgram() can supply one.
  _exit(127);
}

// The environment of the child: the test's own with options.env over it.
std::vector<std::string> ChildEnvironment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** e = ::environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The "=" is part of the comparison: setting HOME replaces "HOME=/root" but leaves
    // "HOMEPAGE=x" alone.
    for (const auto& [name, value] : options.env) replaced |= entry.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// The array execve wants, ended by a null pointer. It points into `strings`, which must outlive it
// and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Exit status 3 gives exited, code 3, signal 0; death by SIGKILL gives code -1, signal 9.
ExitInfo ExitFromWaitStatus(int status) {
  ExitInfo exit;
  exit.exited = WIFEXITED(status);
  exit.code = exit.exited ? WEXITSTATUS(status) : -1;
  exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return exit;
}

// Callers build the error before they clean up, since a close() in between could change errno.
Error SysError(const char* call, int error) {
  return Error::Plain(Sprintf("%s: %s", call, std::strerror(error)));
}

std::string ExitInfo::Describe() const {
  return exited ? Sprintf("exit %d", code) : Sprintf("signal %d", signal);
}

// Arguments and environment are laid out before the fork, because allocating memory in the child
// is not async-signal-safe.
Result<std::unique_ptr<Child>> Child::Spawn(const SpawnOptions& options) {
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv = Pointers(args);
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> envp = Pointers(env);

  int fds[2] = {-1, -1};
  std::string terminal;
  if (options.on_new_terminal) {
    // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal.
    fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fds[0] < 0) return Fail(SysError("posix_openpt", errno));
    // The slave can be opened only after grantpt() and unlockpt(). ptsname() may return a shared
    // buffer, hence the copy into `terminal`.
    const char* name = (::grantpt(fds[0]) == 0 && ::unlockpt(fds[0]) == 0) ? ::ptsname(fds[0]) : nullptr;
    if (name == nullptr) {
      Error e = SysError("ptsname", errno);
      ::close(fds[0]);
      return Fail(e);
    }
    terminal = name;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  } else if (options.stdout_path.empty()) {
    // Both ends are closed on exec: a write end inherited by some other program would keep this
    // pipe from ending.
    if (::pipe(fds) != 0) return Fail(SysError("pipe", errno));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  }
  std::unique_ptr<Child> child(new Child());
  child->pid_ = ::fork();
  if (child->pid_ < 0) {
    Error e = SysError("fork", errno);
    // out_fd_ is not set yet, so the Child's destructor would not close these.
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(e);
  }
  if (child->pid_ == 0) {
    ExecChild(options, argv.data(), envp.data(), fds[1],
              options.on_new_terminal ? terminal.c_str() : nullptr);
  }
  // The parent's copy of the write end must go, or reads would never see the end of the pipe after
  // the program exits.
  if (fds[1] >= 0) ::close(fds[1]);
  child->out_fd_ = fds[0];
  child->on_terminal_ = options.on_new_terminal;
  // The child is not reaped yet, so its pid cannot have passed to another process.
  child->pidfd_ = OpenExitHandle(child->pid_);
  return child;
}

// out_fd_ stays -1: output() remains empty and Wait() watches for the exit alone.
Result<std::unique_ptr<Child>> Child::Fork(const std::function<int()>& body) {
  std::unique_ptr<Child> child(new Child());
  child->pid_ = ::fork();
  if (child->pid_ < 0) return Fail(SysError("fork", errno));
  // _exit() skips exit handlers and stdio flushing, so the copy does not write out the test's
  // buffered output a second time. A body that prints through stdio must flush it itself.
  if (child->pid_ == 0) ::_exit(body());
  child->pidfd_ = OpenExitHandle(child->pid_);
  return child;
}

// A short write counts as failure, though some of the keys may have been typed by then.
bool Child::Type(const std::string& keys) {
  return on_terminal_ && out_fd_ >= 0 &&
         ::write(out_fd_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reads at most one buffer of 4096 bytes. True only means that the stream has not ended, even if
// nothing came in time, so callers keep their own deadline.
bool Child::Pump(int timeout_ms) {
  if (out_fd_ < 0 || out_ended_) return false;
  pollfd p{out_fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  // A terminal's master reads EIO once the program has closed its side; it
  // stays open, for a look at the terminal's settings.
  if (n <= 0 && on_terminal_) {
    out_ended_ = true;
    return false;
  }
  if (n <= 0) {
    ::close(out_fd_);
    // Keeps Wait() from polling the closed descriptor and the destructor from closing it again.
    out_fd_ = -1;
    return false;
  }
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

// Searches the collected output, not the latest read, so a text split over two reads is found.
// Positions count from the start of output(): pass the last one plus the text's length to wait for
// the next occurrence. With timeout_ms 0 nothing new is read.
std::optional<size_t> Child::WaitForOutput(const std::string& text, int timeout_ms, size_t from) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t at = output_.find(text, from);
    if (at != std::string::npos) return at;
    int left = MsLeft(deadline);
    if (left == 0 || !Pump(left)) {
      at = output_.find(text, from);
      return at == std::string::npos ? std::nullopt : std::optional<size_t>(at);
    }
  }
}

std::optional<std::string> Child::ReadFirstLine(int timeout_ms) {
  auto at = WaitForOutput("\n", timeout_ms);
  if (!at) return std::nullopt;
  return output_.substr(0, *at);
}

std::optional<ExitInfo> Child::Wait(int timeout_ms) {
  // The status can be collected only once, so later calls get the saved one.
  if (reaped_) return exit_;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    if (pidfd_ >= 0) {
      pollfd fds[2] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
      // Without an open stream only the exit handle is polled, and fds[1].revents keeps its
      // initial 0.
      int ready = ::poll(fds, out_fd_ >= 0 && !out_ended_ ? 2 : 1, MsLeft(deadline));
      // A program that fills the pipe blocks until somebody reads, and would then never exit.
      if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP))) Pump(0);
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        // The handle is readable, so the child has ended and this does not block.
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        break;
      }
    } else {
      // No exit handle on this system: look every few milliseconds.
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0) return std::nullopt;
      // Pump() serves as the pause, at most 5 ms and less near the deadline. With no stream it
      // returns false at once, and usleep() pauses instead.
      if (!Pump(std::min(MsLeft(deadline), 5))) ::usleep(5000);
    }
    // Tested after the look at the child, so Wait(0) still notices one that has ended.
    if (MsLeft(deadline) == 0) return std::nullopt;
  }
  while (Pump(0)) {
  }
  reaped_ = true;
  exit_ = ExitFromWaitStatus(status);
  return exit_;
}

void Child::Signal(int sig) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

bool WaitForFileText(const std::string& path, const std::string& text, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Started before the first read, so that changes made after that read fall within the watch.
  auto watch = FileWatch::Start(path);
  bool found = false;
  if (watch) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string seen;
    while (fd >= 0) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
      if (seen.find(text) != std::string::npos) {
        found = true;
        break;
      }
      // Keep only what a match could still start in.
      if (seen.size() > text.size()) seen.erase(0, seen.size() - text.size());
      int left = MsLeft(deadline);
      if (left == 0) break;
      watch->WaitForChange(left);
    }
    if (fd >= 0) ::close(fd);
  }
  return found;
}

std::string Tail(const std::string& text, size_t max_bytes) {
  // The limit leaves out the dots: 2000 bytes become 1503 by default.
  std::string tail = text.size() > max_bytes ? "..." + text.substr(text.size() - max_bytes) : text;
  for (char& c : tail) {
    if (c == '\r') c = '\n';
  }
  return tail;
}

std::string FindProgram(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // `<=` admits an empty last entry: "/usr/bin:" also tries "./name", as an empty entry means the
  // current folder.
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// Output goes to files, so no amount of it can block the program. Process id and serial number
// keep the files of different runs apart.
Result<Ran> RunToEnd(SpawnOptions options, const std::string& scratch_dir, int timeout_ms,
                     const std::optional<std::string>& input) {
  static int serial = 0;
  std::string base = Sprintf("%s/.run%d-%d", scratch_dir.c_str(), static_cast<int>(::getpid()), ++serial);
  options.stdout_path = base + ".out";
  options.stderr_path = base + ".err";
  if (input) {
    options.stdin_path = base + ".in";
    auto written = ReplaceFile(options.stdin_path, [&](ByteWriter& w) {
      return w.Write(std::span(reinterpret_cast<const uint8_t*>(input->data()), input->size()));
    });
    if (!written) return Fail(written.error());
  }
  auto child = Child::Spawn(options);
  if (!child) return Fail(child.error());
  Ran ran;
  auto exit = (*child)->Wait(timeout_ms);
  if (!exit) {
    ran.timed_out = true;
    (*child)->Signal(SIGKILL);
    // Reaps the killed program before its files are read. Should this fail too, ran.exit keeps its
    // defaults.
    exit = (*child)->Wait(10000);
  }
  if (exit) ran.exit = *exit;
  auto text = [](const std::string& path) {
    // A file that cannot be read counts as empty output.
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  };
  ran.out = text(options.stdout_path);
  ran.err = text(options.stderr_path);
  ::unlink(options.stdout_path.c_str());
  ::unlink(options.stderr_path.c_str());
  // Only a file made here is removed, not a caller's own stdin_path.
  if (input) ::unlink(options.stdin_path.c_str());
  return ran;
}

}  // namespace quern::kit
