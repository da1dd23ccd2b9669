#include "sim/pty_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/strings.h"
#include "serial/line_settings.h"
#include "sim/line_model.h"

namespace quern::sim {
namespace {

using Clock = std::chrono::steady_clock;

Error SysError(const char* call, int err) {
  return Error::Plain(Sprintf("%s: %s", call, std::strerror(err)));
}

// Wire time of n bytes in microseconds, by the line model. A pty shows odd
// parity only (PARODD); its data bits are always 8.
int64_t WireUs(size_t n, uint32_t baud, bool parity) {
  return WireTimeUs(n, WireFormat{baud, kReceiverDataBits, kReceiverStopBits, parity ? kParityOdd : kParityNone});
}

struct Pending {
  int64_t due_us;
  std::vector<uint8_t> bytes;
  HostSetting host;  // inputs only
  size_t sent = 0;   // outputs only: the bytes the host has taken so far
};

// Sets close-on-exec and, when asked, non-blocking mode on a descriptor.
bool SetFlags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (!nonblocking) return true;
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Result<std::unique_ptr<PtyRunner>> PtyRunner::Start(SimReceiver& sim, PtyOptions options) {
  std::unique_ptr<PtyRunner> r(new PtyRunner(sim, options));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return Fail(SysError("posix_openpt", errno));
  r->master_ = master;
  r->own_master_ = true;
  if (!SetFlags(master, false)) return Fail(SysError("fcntl", errno));
  if (::grantpt(master) != 0) return Fail(SysError("grantpt", errno));
  if (::unlockpt(master) != 0) return Fail(SysError("unlockpt", errno));
  const char* name = ::ptsname(master);
  if (name == nullptr) return Fail(SysError("ptsname", errno));
  r->slave_path_ = name;
  // Held open for the runner's life: a pty whose slave is closed by everyone
  // hangs up, and the host closes and reopens it for every setting change.
  r->slave_ = ::open(r->slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (r->slave_ < 0) return Fail(SysError(Sprintf("open %s", r->slave_path_.c_str()).c_str(), errno));
  // Raw until the host sets it up, so nothing is echoed or translated.
  if (auto ok = line::ApplyRaw(r->slave_, line::Settings{}); !ok) {
    return Fail(Error::Plain(
        Sprintf("configure %s: %s", r->slave_path_.c_str(), ok.error().text().c_str())));
  }
  if (auto ok = r->Launch(); !ok) return Fail(ok.error());
  return r;
}

Result<std::unique_ptr<PtyRunner>> PtyRunner::Attach(SimReceiver& sim, int master_fd,
                                                     PtyOptions options) {
  std::unique_ptr<PtyRunner> r(new PtyRunner(sim, options));
  r->master_ = master_fd;
  if (auto ok = r->Launch(); !ok) return Fail(ok.error());
  return r;
}

Status PtyRunner::Launch() {
  // The master never blocks the loop: a host that stops reading must not keep
  // the runner from seeing its wake pipe.
  if (!SetFlags(master_, true)) return Fail(SysError("fcntl", errno));
  if (::pipe(wake_) != 0) return Fail(SysError("pipe", errno));
  if (!SetFlags(wake_[0], true) || !SetFlags(wake_[1], true)) return Fail(SysError("fcntl", errno));
  thread_ = std::thread([this] { Loop(); });
  return {};
}

PtyRunner::~PtyRunner() {
  Stop();
  for (int fd : {wake_[0], wake_[1], slave_}) {
    if (fd >= 0) ::close(fd);
  }
  if (own_master_ && master_ >= 0) ::close(master_);
}

void PtyRunner::Stop() {
  if (!thread_.joinable()) return;
  const char byte = 'q';
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void PtyRunner::Inspect(const std::function<void(SimReceiver&)>& f) {
  std::lock_guard<std::mutex> lock(mu_);
  f(sim_);
}

void PtyRunner::Loop() {
  const auto start = Clock::now();
  auto now_us = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  };
  auto trace = [&](const std::string& line) {
    if (options_.trace) options_.trace->Write("quern-sim: " + line + "\n");
  };
  std::deque<Pending> inputs;   // read from the host, not yet fed
  std::deque<Pending> outputs;  // answers, in order of their due times
  int64_t in_free_us = 0;       // when each direction of the line is free again
  int64_t out_free_us = 0;
  HostSetting last_host{};
  Mode last_mode;
  LineSetting last_listen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_mode = sim_.mode();
    last_listen = sim_.listen();
  }
  auto note_changes = [&] {
    if (sim_.mode() != last_mode || sim_.listen() != last_listen) {
      last_mode = sim_.mode();
      last_listen = sim_.listen();
      if (last_mode == Mode::kResetting) {
        trace("resetting");
      } else {
        trace(Sprintf("%s listening at %s", ModeName(last_mode), SettingName(last_listen).c_str()));
      }
    }
  };

  for (;;) {
    int64_t now = now_us();
    // Feed what has arrived, write what is due.
    while (!inputs.empty() && inputs.front().due_us <= now) {
      Pending in = std::move(inputs.front());
      inputs.pop_front();
      std::lock_guard<std::mutex> lock(mu_);
      bool heard = sim_.Hears(in.host);
      trace(Sprintf("host [%u%s]%s: %s", in.host.baud, in.host.parity == kParityOdd ? " odd" : "",
                    heard ? "" : " (not heard)", HexBytes(in.bytes).c_str()));
      std::vector<Answer> answers = sim_.Feed(in.bytes, in.host, in.due_us / 1000);
      for (Answer& a : answers) {
        int64_t due = in.due_us + a.delay_ms * 1000;
        if (options_.pace) {
          due = std::max(due, out_free_us) + WireUs(a.bytes.size(), in.host.baud,
                                                     in.host.parity == kParityOdd);
          out_free_us = due;
        }
        if (!outputs.empty()) due = std::max(due, outputs.back().due_us);
        outputs.push_back({due, std::move(a.bytes), {}, 0});
      }
      note_changes();
    }
    // Hand over what is due; what the host has no room for waits for room.
    bool blocked = false;
    while (!outputs.empty() && outputs.front().due_us <= now) {
      Pending& out = outputs.front();
      if (out.sent == 0) trace("sim: " + HexBytes(out.bytes));
      ssize_t n = ::write(master_, out.bytes.data() + out.sent, out.bytes.size() - out.sent);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        blocked = true;
        break;
      }
      if (n < 0) {
        outputs.pop_front();  // nobody can take it (no slave open): the bytes are lost
        continue;
      }
      out.sent += static_cast<size_t>(n);
      if (out.sent == out.bytes.size()) outputs.pop_front();
    }
    int64_t next_event_ms;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sim_.AdvanceTo(now / 1000);
      note_changes();
      next_event_ms = sim_.NextEventMs();
    }

    int64_t wait_us = 200'000;
    if (!inputs.empty()) wait_us = std::min(wait_us, inputs.front().due_us - now);
    if (!outputs.empty() && !blocked) wait_us = std::min(wait_us, outputs.front().due_us - now);
    if (next_event_ms >= 0) wait_us = std::min(wait_us, next_event_ms * 1000 + 1000 - now);
    wait_us = std::max<int64_t>(wait_us, 0);
    // select(), not poll(): some systems' poll() does not take terminals.
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(master_, &readable);
    FD_SET(wake_[0], &readable);
    if (blocked) FD_SET(master_, &writable);
    timeval tv{static_cast<time_t>(wait_us / 1'000'000), static_cast<suseconds_t>(wait_us % 1'000'000)};
    int ready = ::select(std::max(master_, wake_[0]) + 1, &readable, &writable, nullptr, &tv);
    if (ready < 0) {
      if (errno == EINTR) continue;
      trace(Sprintf("select: %s", std::strerror(errno)));
      return;
    }
    if (FD_ISSET(wake_[0], &readable)) return;
    if (FD_ISSET(master_, &readable)) {
      uint8_t buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        HostSetting host = last_host;
        if (auto seen = line::Observe(master_)) host = HostSetting::FromPty(seen->ospeed, seen->parodd);
        last_host = host;
        int64_t at = now_us();
        if (options_.pace) {
          at = std::max(at, in_free_us) + WireUs(static_cast<size_t>(n), host.baud, host.parity == kParityOdd);
          in_free_us = at;
        }
        inputs.push_back({at, std::vector<uint8_t>(buf, buf + n), host, 0});
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Nobody holds the slave open (only after Attach): wait for the host.
        ::usleep(10'000);
      }
    }
  }
}

}  // namespace quern::sim
