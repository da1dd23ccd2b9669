// The operating system's serial port on every POSIX system: file calls and
// flock here; the line settings (line_settings.h) and the wait for input and
// low-latency request (port_system.h) from the system's own files.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "serial/serial_port.h"
#include "serial/line_settings.h"
#include "serial/port_system.h"
#include "serial/port_common.h"

namespace quern {

namespace {

using Clock = std::chrono::steady_clock;

Error SysError(const char* op, const std::string& device, int err) {
  return Error::Plain(Sprintf("%s %s: %s", op, device.c_str(), std::strerror(err)));
}

// How a terminal whose device went away (a USB adapter unplugged, the other
// end of a pseudo-terminal closed) answers reads, writes and drains.
bool DeviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

class TermiosPort : public SerialPort, private port_common::InputDrain {
 public:
  // `lock_fd` is -1 when the lock is held on `fd` itself, else an earlier
  // descriptor of the same device that holds it (see TermiosOpener::Reopen).
  TermiosPort(int fd, PortConfig config, int lock_fd = -1)
      : fd_(fd), lock_fd_(lock_fd), config_(std::move(config)) {}
  ~TermiosPort() override {
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  TermiosPort(const TermiosPort&) = delete;
  TermiosPort& operator=(const TermiosPort&) = delete;

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    if (fd_ < 0) return Fail(Closed());
    if (buffer.empty()) return size_t{0};
    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.inter_char_timeout_ms);
    for (;;) {
      auto ready = WaitForInput(MsLeft(deadline));
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(Error::Eof());
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<size_t>(n);
      // Input was signalled, yet there is none: the device hung up.
      if (n == 0) return Fail(Gone("read"));
      if (errno != EINTR && errno != EAGAIN) return Fail(Sys("read", errno));
      if (MsLeft(deadline) == 0) return Fail(Error::Eof());
    }
  }

  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    if (fd_ < 0) return Fail(Closed());
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return Fail(Sys("write", n < 0 ? errno : EIO));  // 0 bytes taken: the device is gone
    }
    return done;
  }

  Status Flush() override {
    if (fd_ < 0) return Fail(Closed());
    while (::tcdrain(fd_) != 0) {
      if (errno != EINTR) return Fail(Sys("flush", errno));
    }
    return {};
  }

  Result<std::vector<uint8_t>> DiscardInput(int quiet_ms) override {
    if (fd_ < 0) return Fail(Closed());
    return port_common::DiscardUntilQuiet(*this, quiet_ms);
  }

  Status Close() override {
    if (fd_ < 0) return Fail(Closed());
    int fd = fd_;
    fd_ = -1;
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
    if (::close(fd) != 0 && errno != EINTR) return Fail(Sys("close", errno));
    return {};
  }

  const std::string& device() const { return config_.device; }

  std::string OpenNote() const override { return open_note_; }
  void set_open_note(std::string note) { open_note_ = std::move(note); }

  // Gives up this port for a reopen of the same device: the descriptor that
  // holds the lock is handed over, every other one is closed. -1 when closed.
  int ReleaseForReopen() {
    if (fd_ < 0) return -1;
    int keep = lock_fd_ >= 0 ? lock_fd_ : fd_;
    if (lock_fd_ >= 0) ::close(fd_);
    fd_ = -1;
    lock_fd_ = -1;
    return keep;
  }

 private:
  // The system's text, or "device disconnected" for a device that went away.
  Error Sys(const char* op, int err) const {
    return DeviceGone(err) ? Gone(op) : SysError(op, config_.device, err);
  }
  Error Gone(const char* op) const { return port_common::Disconnected(op, config_.device); }
  Error Closed() const { return port_common::PortClosed(config_.device); }

  // The one wait for input, behind the read rule and the discarding: up to
  // ms milliseconds; true when read() has something to say.
  Result<bool> WaitForInput(int ms) {
    auto ready = port_system::WaitForInput(fd_, ms);
    if (!ready) return Fail(Sys("read", ready.error()));
    return *ready;
  }

  // What is waiting now: VMIN = VTIME = 0, so read() returns at once.
  Status TakeWaiting(std::vector<uint8_t>* dropped) override {
    uint8_t chunk[port_common::kDiscardChunk];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        dropped->insert(dropped->end(), chunk, chunk + n);
        continue;
      }
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      // A device that went away has nothing waiting; the next read says so.
      if (DeviceGone(errno)) return {};
      return Fail(Sys("read", errno));
    }
  }

  Result<bool> TakeArriving(int ms, std::vector<uint8_t>* dropped) override {
    auto ready = WaitForInput(ms);
    if (!ready) return Fail(ready.error());
    if (!*ready) return true;
    size_t before = dropped->size();
    if (auto ok = TakeWaiting(dropped); !ok) return Fail(ok.error());
    // Input signalled but none there: the device hung up.
    return dropped->size() > before;
  }

  int fd_;
  int lock_fd_;
  PortConfig config_;
  std::string open_note_;
};

class TermiosOpener : public PortOpener {
 public:
  Result<std::unique_ptr<SerialPort>> Open(const PortConfig& config) override {
    return OpenLocked(config, -1);
  }

  // The old descriptor stays open, holding the lock, until the new port is
  // closed: closing it first would let another program take the device
  // between the two settings.
  Result<std::unique_ptr<SerialPort>> Reopen(std::unique_ptr<SerialPort> old,
                                             const PortConfig& config) override {
    auto* termios = dynamic_cast<TermiosPort*>(old.get());
    if (termios == nullptr || termios->device() != config.device) {
      return PortOpener::Reopen(std::move(old), config);
    }
    int lock_fd = termios->ReleaseForReopen();
    old.reset();
    return OpenLocked(config, lock_fd);
  }

 private:
  // Opens and configures the device. With lock_fd >= 0 the lock is already
  // held on that descriptor, which the new port takes over (and closes on
  // failure); otherwise the new descriptor is locked.
  Result<std::unique_ptr<SerialPort>> OpenLocked(const PortConfig& config, int lock_fd) {
    const std::string& dev = config.device;
    if (auto ok = port_common::CheckConfig(config); !ok) {
      if (lock_fd >= 0) ::close(lock_fd);
      return Fail(ok.error());
    }

    int fd;
    do {
      fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int err = errno;
      if (lock_fd >= 0) ::close(lock_fd);
      return Fail(SysError("open", dev, err));
    }
    // From here the port owns the descriptors and closes them on every failure.
    auto port = std::make_unique<TermiosPort>(fd, config, lock_fd);

    if (lock_fd < 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return Fail(Error::Plain(
            Sprintf("open %s: device is in use by another program", dev.c_str())));
      }
      return Fail(SysError("lock", dev, errno));
    }

    line::Settings settings;
    settings.baud = config.baud;
    settings.data_bits = config.data_bits;
    settings.stop_bits = config.stop_bits;
    settings.parity = config.parity;
    settings.rts_cts = config.rts_cts;
    if (auto ok = line::ApplyRaw(fd, settings); !ok) {
      return Fail(Error::Plain(Sprintf("configure %s: %s", dev.c_str(), ok.error().text().c_str())));
    }

    // USB adapters hold received bytes for their latency timer (FTDI: 16 ms)
    // unless asked not to; each record of a flash waits for a one-byte ACK.
    // Devices and systems without the request are passed over.
    if (int err = port_system::RequestLowLatency(fd); err != 0 && err != ENOTTY) {
      port->set_open_note(Sprintf("%s refused low latency: %s", dev.c_str(), std::strerror(err)));
    }

    // O_NONBLOCK only kept the open from waiting for carrier; writes block
    // from now on, and reads wait for input with VMIN = VTIME = 0.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return Fail(SysError("configure", dev, errno));
    }
    return std::unique_ptr<SerialPort>(std::move(port));
  }
};

}  // namespace

PortOpener& SystemPortOpener() {
  static TermiosOpener opener;
  return opener;
}

}  // namespace quern
