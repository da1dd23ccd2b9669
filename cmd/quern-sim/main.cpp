// quern-sim: a simulated receiver on a new pseudo-terminal.
//
// Prints the terminal's path alone as the first line of standard output,
// answers on it until SIGINT or SIGTERM, then optionally saves the memory's
// code segments as a ".X" image. Exit status: 0 after a signal, 1 when the
// simulator cannot start or save, 2 for a command-line error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/output.h"
#include "base/strings.h"
#include "cmd/quern-sim/sim_options.h"
#include "dotx/dotx.h"
#include "sim/pty_runner.h"
#include "sim/sim_receiver.h"

namespace quern::sim {
namespace {

void Complain(const std::string& text) { std::fprintf(stderr, "quern-sim: %s\n", text.c_str()); }

Result<DotXFile> LoadImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Plain(Sprintf("open %s: %s", path.c_str(), std::strerror(errno))));
  FdReader reader(fd, path);
  auto image = ReadDotX(reader);
  ::close(fd);
  if (!image) return Fail(Error::Plain(Sprintf("read %s: %s", path.c_str(), image.error().text().c_str())));
  return image;
}

// Writes through a temporary file in the same folder and renames it, so the
// file named is never left half-written.
Status SaveImage(DotXFile image, const std::string& path) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(Error::Plain(Sprintf("create %s: %s", tmp.c_str(), std::strerror(errno))));
  FdWriter writer(fd, tmp);
  Status st = image.WriteDotX(writer);
  if (st && ::fsync(fd) != 0) st = Fail(Error::Plain(Sprintf("sync %s: %s", tmp.c_str(), std::strerror(errno))));
  if (::close(fd) != 0 && st) st = Fail(Error::Plain(Sprintf("close %s: %s", tmp.c_str(), std::strerror(errno))));
  if (st) {
    // mkstemp makes the file 0600; give it the usual permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(tmp.c_str(), 0666 & ~mask);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      st = Fail(Error::Plain(Sprintf("rename %s: %s", path.c_str(), std::strerror(errno))));
    }
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// Makes (or replaces) a symbolic link at `link` to `target`. An existing
// file that is not a symbolic link is left alone.
Status MakeLink(const std::string& target, const std::string& link) {
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      return Fail(Error::Plain(Sprintf("link %s: exists and is not a symbolic link", link.c_str())));
    }
    ::unlink(link.c_str());
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Fail(Error::Plain(Sprintf("link %s: %s", link.c_str(), std::strerror(errno))));
  }
  return {};
}

// Removes the link if it still points at `target`.
void RemoveLink(const std::string& target, const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) ::unlink(link.c_str());
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseSimOptions(args);
  if (!parsed) {
    Complain(parsed.error().text() + " (see quern-sim -h)");
    return 2;
  }
  SimOptions& opts = *parsed;
  if (opts.help) {
    std::fputs(SimUsage().c_str(), stdout);
    return 0;
  }

  // Signals are taken by sigwait below; the runner's thread inherits the mask.
  // A script's background job starts with SIGINT ignored: undo that.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SimReceiver sim(opts.config);
  if (!opts.firmware.empty()) {
    auto image = LoadImage(opts.firmware);
    if (!image) {
      Complain(image.error().text());
      return 1;
    }
    if (auto ok = sim.LoadFirmware(*image); !ok) {
      Complain(opts.firmware + ": " + ok.error().text());
      return 1;
    }
  }

  FileOutput trace(stderr);
  PtyOptions pty_options;
  pty_options.pace = opts.pace;
  pty_options.trace = opts.trace ? &trace : nullptr;
  auto runner = PtyRunner::Start(sim, pty_options);
  if (!runner) {
    Complain(runner.error().text());
    return 1;
  }
  const std::string path = (*runner)->slave_path();
  if (!opts.link.empty()) {
    if (auto ok = MakeLink(path, opts.link); !ok) {
      Complain(ok.error().text());
      return 1;
    }
  }
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  (*runner)->Stop();
  if (!opts.link.empty()) RemoveLink(path, opts.link);

  if (!opts.save.empty()) {
    if (auto ok = SaveImage(sim.SaveFirmware(), opts.save); !ok) {
      Complain(ok.error().text());
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace quern::sim

int main(int argc, char** argv) { return quern::sim::Run(argc, argv); }
