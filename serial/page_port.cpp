/*
 * Adapts the page's port calls to SerialPort: negative codes become error lines, and a read that
 * returns 0 becomes EOF. The opener and its port share one flag, port_open_: the port's
 * constructor sets it, Close clears it, and Open refuses while it is set. The port writes that
 * flag through a reference, so the opener must outlive the ports it makes.
 */
#include "serial/page_port.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "serial/port_common.h"

namespace quern {

namespace {


Error CallError(PagePortCalls& calls, const char* op, const std::string& device, int32_t code) {
  if (code == PagePortCalls::kPageGone) return port_common::Disconnected(op, device);
  std::string reason;
  if (code == PagePortCalls::kPageCancelled) {
    reason = "cancelled";
  } else {
    reason = calls.LastError();
    if (reason.empty()) reason = "failed";
  }
  return Error::Plain(Sprintf("%s %s: %s", op, device.c_str(), reason.c_str()));
}

}  // namespace

class PagePort : public SerialPort {
 public:
  PagePort(PagePortOpener& opener, PortConfig config)
      : opener_(opener), calls_(opener.calls_), config_(std::move(config)) {
    // Set here rather than in Open, so a refused setting or a failed page open leaves the opener
    // free for the next try.
    opener_.port_open_ = true;
  }
  ~PagePort() override {
    // The check matters when a closed port is destroyed after its successor has opened: without
    // it, this would close the successor's page port and clear its flag.
    if (open_) (void)Close();
  }
  PagePort(const PagePort&) = delete;
  PagePort& operator=(const PagePort&) = delete;

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    if (!open_) return Fail(Closed());
    // An empty read must not reach the page, where a returned 0 would be reported as EOF.
    if (buffer.empty()) return size_t{0};
    int32_t n = calls_.Read(Capped(buffer), config_.inter_char_timeout_ms);
    if (n < 0) return Fail(CallError(calls_, "read", config_.device, n));
    if (n == 0) return Fail(Error::Eof());
    return static_cast<size_t>(n);
  }

  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    if (!open_) return Fail(Closed());
    size_t done = 0;
    while (done < bytes.size()) {
      auto part = bytes.subspan(done, std::min<size_t>(bytes.size() - done, kMaxCall));
      int32_t n = calls_.Write(part);
      if (n < 0) return Fail(CallError(calls_, "write", config_.device, n));
      // Without this, a 0 would leave done unchanged and the loop could go on for ever.
      if (n == 0) return Fail(Error::Plain(Sprintf("write %s: no byte taken", Dev())));
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // The page's write returns once the bytes are handed to the port.
  Status Flush() override {
    if (!open_) return Fail(Closed());
    return {};
  }

  Result<std::vector<uint8_t>> DiscardInput(int quiet_ms) override {
    if (!open_) return Fail(Closed());
    Drain drain(*this);
    return port_common::DiscardUntilQuiet(drain, quiet_ms);
  }

  Status Close() override {
    if (!open_) return Fail(Closed());
    // Both flags fall before the page is called, so even a failed close leaves this port closed
    // and the opener able to open again, as Reopen needs when it ignores that failure.
    open_ = false;
    opener_.port_open_ = false;
    int32_t rc = calls_.Close();
    if (rc < 0) return Fail(CallError(calls_, "close", config_.device, rc));
    return {};
  }

 private:
  // One call moves at most this many bytes (the imports take 32-bit sizes).
  static constexpr size_t kMaxCall = 1 << 30;

  // The discard's view of the page's port: reads of what is there, and the
  // page's clock.
  class Drain : public port_common::InputDrain {
   public:
    explicit Drain(PagePort& port) : port_(port) {}
    Status TakeWaiting(std::vector<uint8_t>* dropped) override {
      for (;;) {
        auto n = Take(0, dropped);
        if (!n) return Fail(n.error());
        if (*n == 0) return {};
      }
    }
    Result<bool> TakeArriving(int ms, std::vector<uint8_t>* dropped) override {
      auto n = Take(ms, dropped);
      if (!n) return Fail(n.error());
      // True even after silence: a vanished port comes back from Take as an error, and the caller
      // tells silence by dropped not growing.
      return true;
    }
    int64_t NowMs() override { return port_.opener_.now_ms_(); }

   private:
    Result<int32_t> Take(int ms, std::vector<uint8_t>* dropped) {
      uint8_t chunk[port_common::kDiscardChunk];
      int32_t n = port_.calls_.Read(chunk, ms);
      if (n < 0) return Fail(CallError(port_.calls_, "read", port_.config_.device, n));
      dropped->insert(dropped->end(), chunk, chunk + n);
      return n;
    }
    PagePort& port_;
  };

  const char* Dev() const { return config_.device.c_str(); }
  Error Closed() const { return port_common::PortClosed(config_.device); }
  // The cap of 2^30 keeps a read's count within the int32_t that the page returns.
  static std::span<uint8_t> Capped(std::span<uint8_t> buffer) {
    return buffer.first(std::min(buffer.size(), kMaxCall));
  }

  PagePortOpener& opener_;
  PagePortCalls& calls_;
  PortConfig config_;
  bool open_ = true;
};

Result<std::unique_ptr<SerialPort>> PagePortOpener::Open(const PortConfig& config) {
  if (port_open_) {
    return Fail(Error::Plain(Sprintf("open %s: port in use", config.device.c_str())));
  }
  if (auto ok = port_common::CheckConfig(config); !ok) return Fail(ok.error());
  int32_t rc = calls_.Open(config.baud, config.data_bits, config.stop_bits, config.parity);
  if (rc < 0) return Fail(CallError(calls_, "open", config.device, rc));
  return std::make_unique<PagePort>(*this, config);
}

}  // namespace quern
