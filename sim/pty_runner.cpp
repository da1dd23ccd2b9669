/*
 * Runs a simulated receiver behind a Linux pseudo-terminal, with one background thread doing all
 * the terminal reads and writes. Start creates the pty and Attach borrows one; both end in Launch,
 * which makes the wake pipe and then starts Loop. Each pass of Loop feeds arrived input to the
 * engine, queues the answers by due time, writes those that are due, advances the engine's clock,
 * and sleeps in ppoll until the next deadline, host bytes or a wake byte. The mutex guards the
 * engine alone, since the queues are locals of Loop.
 */
#include "sim/pty_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/strings.h"
#include "serial/termios2_linux.h"

namespace quern::sim {
namespace {

using Clock = std::chrono::steady_clock;

Error SysError(const char* call, int err) {
  return Error::Plain(Sprintf("%s: %s", call, std::strerror(err)));
}

// Wire time of n bytes in microseconds.
int64_t WireUs(size_t n, uint32_t baud, bool parity) {
  if (baud == 0) return 0;
  // Multiplies before dividing, in 64 bits, to keep the precision: 265 bytes with parity at 38400
  // give 265 * 11 * 1,000,000 / 38400 = 75,911 us, the fraction dropped.
  return static_cast<int64_t>(n) * (parity ? 11 : 10) * 1'000'000 / baud;
}

struct Pending {
  int64_t due_us;
  std::vector<uint8_t> bytes;
  HostSetting host;  // inputs only
};

}  // namespace

Result<std::unique_ptr<PtyRunner>> PtyRunner::Start(SimReceiver& sim, PtyOptions options) {
  std::unique_ptr<PtyRunner> r(new PtyRunner(sim, options));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail(SysError("posix_openpt", errno));
  r->master_ = master;
  // Set before the next step can fail, so that the destructor closes the master on every early
  // return below.
  r->own_master_ = true;
  if (::grantpt(master) != 0) return Fail(SysError("grantpt", errno));
  if (::unlockpt(master) != 0) return Fail(SysError("unlockpt", errno));
  char name[128];
  if (int err = ::ptsname_r(master, name, sizeof name); err != 0) {
    return Fail(SysError("ptsname", err));
  }
  r->slave_path_ = name;
  // Held open for the runner's life: a pty whose slave is closed by everyone
  // hangs up, and the host closes and reopens it for every setting change.
  r->slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (r->slave_ < 0) return Fail(SysError(Sprintf("open %s", name).c_str(), errno));
  // Raw until the host sets it up, so nothing is echoed or translated.
  termios2::LineSettings raw;
  if (int err = termios2::ApplyRaw(r->slave_, raw); err != 0) {
    return Fail(SysError(Sprintf("configure %s", name).c_str(), err));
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
  // The pipe must exist before the thread does, because Loop polls its read end. If this fails, no
  // thread is joinable and Stop returns at once.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("pipe", errno));
  thread_ = std::thread([this] { Loop(); });
  return {};
}

PtyRunner::~PtyRunner() {
  // The thread must be joined before the descriptors it polls are closed.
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
  // f runs on the caller's thread and holds up the loop meanwhile. It must not call Inspect, as
  // the mutex is not recursive, nor Stop, which could join a thread waiting for this lock.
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
  // Reads the engine, so callers must hold mu_.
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
        // Paced example at 38400 without parity: a request complete at 10,000 us with a 5 ms delay
        // gives 15,000, plus 260 for a one-byte answer, so 15,260. A second such answer starts
        // there and is due at 15,520.
        if (options_.pace) {
          due = std::max(due, out_free_us) + WireUs(a.bytes.size(), in.host.baud,
                                                     in.host.parity == kParityOdd);
          out_free_us = due;
        }
        // Keeps due times from decreasing, so checking only the front of the queue is enough.
        if (!outputs.empty()) due = std::max(due, outputs.back().due_us);
        outputs.push_back({due, std::move(a.bytes), {}});
      }
      note_changes();
    }
    while (!outputs.empty() && outputs.front().due_us <= now) {
      const auto& bytes = outputs.front().bytes;
      trace("sim: " + HexBytes(bytes));
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the host cannot take it: the bytes are lost
        done += static_cast<size_t>(n);
      }
      outputs.pop_front();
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
    if (!outputs.empty()) wait_us = std::min(wait_us, outputs.front().due_us - now);
    // The extra millisecond makes up for now / 1000 rounding down: for an event at 5 ms and now =
    // 4,200 us the wait is 1,800 us, ending at 6 ms, past the event. A negative value sets no
    // deadline.
    if (next_event_ms >= 0) wait_us = std::min(wait_us, next_event_ms * 1000 + 1000 - now);
    // Overdue work gives a negative wait, which ppoll would reject with EINVAL, ending the loop.
    wait_us = std::max<int64_t>(wait_us, 0);
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    timespec ts{static_cast<time_t>(wait_us / 1'000'000), static_cast<long>(wait_us % 1'000'000) * 1000};
    int ready = ::ppoll(fds, 2, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      trace(Sprintf("poll: %s", std::strerror(errno)));
      return;
    }
    // Checked before host input, so a stop wins; whatever is still queued is dropped.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      uint8_t buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        termios2::Observed seen;
        // If the setting cannot be read, the chunk keeps the one seen last.
        HostSetting host = last_host;
        if (termios2::Read(master_, &seen) == 0) host = HostSetting::FromPty(seen.ospeed, seen.parodd);
        last_host = host;
        int64_t at = now_us();
        if (options_.pace) {
          at = std::max(at, in_free_us) + WireUs(static_cast<size_t>(n), host.baud, host.parity == kParityOdd);
          in_free_us = at;
        }
        inputs.push_back({at, std::vector<uint8_t>(buf, buf + n), host});
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Nobody holds the slave open (only after Attach): wait for the host.
      ::usleep(10'000);
    }
  }
}

}  // namespace quern::sim
