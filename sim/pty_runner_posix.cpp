#include "sim/pty_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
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
  bool hang_up = false;  // outputs only: close the line instead
};

// Sets close-on-exec and, when asked, non-blocking mode on a descriptor.
bool SetFlags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (!nonblocking) return true;
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Result<std::unique_ptr<PtyRunner>> PtyRunner::Start(LineEngine& engine, PtyOptions options) {
  std::unique_ptr<PtyRunner> r(new PtyRunner(engine, options));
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

Result<std::unique_ptr<PtyRunner>> PtyRunner::Attach(LineEngine& engine, int master_fd,
                                                     PtyOptions options) {
  std::unique_ptr<PtyRunner> r(new PtyRunner(engine, options));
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
  f(dynamic_cast<SimReceiver&>(engine_));
}

struct PtyRunner::LoopState {
  Clock::time_point start = Clock::now();
  std::deque<Pending> inputs;   // read from the host, not yet fed
  std::deque<Pending> outputs;  // answers, in order of their due times
  int64_t in_free_us = 0;       // when each direction of the line is free again
  int64_t out_free_us = 0;
  HostSetting last_host{};
  std::string last_state;
  bool blocked = false;  // the host has no room for more
  bool let_go = false;   // the engine is over: the slave is released
  bool ended = false;    // the loop ends by itself (on_end is due)
  bool watch_setting = false;  // the engine wants each setting seen

  int64_t NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  }
};

void PtyRunner::Trace(const std::string& line) {
  if (options_.trace) options_.trace->Write("quern-sim: " + line + "\n");
}

// Under the lock.
void PtyRunner::NoteChanges(LoopState& s) {
  std::string state = engine_.State();
  if (state != s.last_state) {
    s.last_state = state;
    Trace(state);
  }
}

// Feeds what has arrived to the engine and queues its answers.
void PtyRunner::FeedDue(LoopState& s, int64_t now) {
  while (!s.inputs.empty() && s.inputs.front().due_us <= now) {
    Pending in = std::move(s.inputs.front());
    s.inputs.pop_front();
    std::lock_guard<std::mutex> lock(mu_);
    bool heard = engine_.Hears(in.host);
    Trace(Sprintf("host [%u%s]%s: %s", in.host.baud, in.host.parity == kParityOdd ? " odd" : "",
                  heard ? "" : " (not heard)", HexBytes(in.bytes).c_str()));
    if (options_.record) options_.record->Host(in.bytes, in.host, in.due_us);
    std::vector<Answer> answers = engine_.Feed(in.bytes, in.host, in.due_us / 1000);
    for (Answer& a : answers) {
      int64_t due = in.due_us + a.delay_ms * 1000;
      if (options_.pace) {
        due = std::max(due, s.out_free_us) +
              WireUs(a.bytes.size(), in.host.baud, in.host.parity == kParityOdd);
        s.out_free_us = due;
      }
      if (!s.outputs.empty()) due = std::max(due, s.outputs.back().due_us);
      Pending out{due, std::move(a.bytes), {}, 0};
      out.hang_up = a.hang_up;
      s.outputs.push_back(std::move(out));
    }
    NoteChanges(s);
  }
}

// Hands over what is due; what the host has no room for waits for room.
// False when the line was hung up.
bool PtyRunner::HandOverDue(LoopState& s, int64_t now) {
  s.blocked = false;
  while (!s.outputs.empty() && s.outputs.front().due_us <= now) {
    Pending& out = s.outputs.front();
    if (out.hang_up) {
      Trace("hanging up");
      std::lock_guard<std::mutex> lock(mu_);
      if (options_.record) options_.record->Vanish(s.NowUs());
      return false;
    }
    if (out.sent == 0) Trace("sim: " + HexBytes(out.bytes));
    ssize_t n = ::write(master_, out.bytes.data() + out.sent, out.bytes.size() - out.sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      s.blocked = true;
      break;
    }
    if (n < 0) {
      s.outputs.pop_front();  // nobody can take it (no slave open): the bytes are lost
      continue;
    }
    if (options_.record) {
      std::lock_guard<std::mutex> lock(mu_);
      options_.record->Receiver(std::span<const uint8_t>(out.bytes).subspan(out.sent, static_cast<size_t>(n)),
                                s.NowUs());
    }
    out.sent += static_cast<size_t>(n);
    if (out.sent == out.bytes.size()) s.outputs.pop_front();
  }
  return true;
}

// How long the loop may sleep: until the next input, output or engine event.
int64_t PtyRunner::WaitUs(const LoopState& s, int64_t now) {
  int64_t next_event_ms;
  {
    std::lock_guard<std::mutex> lock(mu_);
    engine_.AdvanceTo(now / 1000);
    next_event_ms = engine_.NextEventMs();
  }
  int64_t wait_us = 200'000;
  if (!s.inputs.empty()) wait_us = std::min(wait_us, s.inputs.front().due_us - now);
  if (!s.outputs.empty() && !s.blocked) wait_us = std::min(wait_us, s.outputs.front().due_us - now);
  if (next_event_ms >= 0) wait_us = std::min(wait_us, next_event_ms * 1000 + 1000 - now);
  if (s.watch_setting) wait_us = std::min(wait_us, LineEngine::kSettingPollMs * 1000);
  return std::max<int64_t>(wait_us, 0);
}

// Reads a chunk from the host, with the setting it was sent at.
void PtyRunner::ReadHost(LoopState& s) {
  uint8_t buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) {
    HostSetting host = s.last_host;
    if (auto seen = line::Observe(master_)) host = HostSetting::FromPty(seen->ospeed, seen->parodd);
    s.last_host = host;
    int64_t at = s.NowUs();
    if (options_.pace) {
      at = std::max(at, s.in_free_us) + WireUs(static_cast<size_t>(n), host.baud, host.parity == kParityOdd);
      s.in_free_us = at;
    }
    s.inputs.push_back({at, std::vector<uint8_t>(buf, buf + n), host, 0});
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // Nobody holds the slave open: the host has let go (after Over), or
    // (only after Attach) has not opened it yet.
    if (s.let_go) {
      s.ended = true;
      return;
    }
    ::usleep(10'000);
  }
}

// Waits for the host, the wake pipe or the time-out. False ends the loop.
bool PtyRunner::WaitAndRead(LoopState& s, int64_t wait_us) {
  // select(), not poll(): some systems' poll() does not take terminals.
  fd_set readable;
  fd_set writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_SET(master_, &readable);
  FD_SET(wake_[0], &readable);
  if (s.blocked) FD_SET(master_, &writable);
  int engine_fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    engine_fd = engine_.ReadableFd();
  }
  if (engine_fd >= 0) FD_SET(engine_fd, &readable);
  timeval tv{static_cast<time_t>(wait_us / 1'000'000), static_cast<suseconds_t>(wait_us % 1'000'000)};
  int ready = ::select(std::max({master_, wake_[0], engine_fd}) + 1, &readable, &writable, nullptr, &tv);
  if (ready < 0) {
    if (errno == EINTR) return true;
    Trace(Sprintf("select: %s", std::strerror(errno)));
    return false;
  }
  if (FD_ISSET(wake_[0], &readable)) return false;
  if (engine_fd >= 0 && FD_ISSET(engine_fd, &readable)) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Answer& a : engine_.OnReadable()) {
      Pending out{s.NowUs(), std::move(a.bytes), {}, 0};
      out.hang_up = a.hang_up;
      s.outputs.push_back(std::move(out));
    }
  }
  if (FD_ISSET(master_, &readable)) ReadHost(s);
  return !s.ended;
}

void PtyRunner::Loop() {
  LoopState s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.last_state = engine_.State();
    s.watch_setting = engine_.WatchesSetting();
  }
  for (;;) {
    int64_t now = s.NowUs();
    FeedDue(s, now);
    if (!HandOverDue(s, now)) {
      HangUp();
      break;
    }
    bool over;
    {
      std::lock_guard<std::mutex> lock(mu_);
      NoteChanges(s);
      over = engine_.Over();
    }
    if (over && s.outputs.empty() && !s.let_go) {
      s.let_go = true;
      if (slave_ >= 0) ::close(slave_);
      slave_ = -1;
    }
    if (!WaitAndRead(s, WaitUs(s, now))) break;
    if (s.watch_setting) WatchSetting(s);
  }
  if (s.ended || master_ < 0) {
    if (options_.on_end) options_.on_end();
  }
}

// Tells the engine of a setting the host changed, bytes or not.
void PtyRunner::WatchSetting(LoopState& s) {
  auto seen = line::Observe(master_);
  if (!seen) return;
  HostSetting host = HostSetting::FromPty(seen->ospeed, seen->parodd);
  if (host.baud == s.last_host.baud && host.parity == s.last_host.parity) return;
  s.last_host = host;
  std::lock_guard<std::mutex> lock(mu_);
  engine_.SettingSeen(host);
}

void PtyRunner::HangUp() {
  for (int* fd : {&slave_, &master_}) {
    if (*fd >= 0 && (fd != &master_ || own_master_)) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace quern::sim
