#include "cmd/web/line_trace.h"

#include <time.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/web_imports.h"
#include "cmd/web/web_api.h"
#include "serial/page_line_watch.h"
#include "serial/page_port.h"
#include "sim/trace.h"
#include "sim/trace_recorder.h"

namespace quern::web {
namespace {

int64_t NowUs() { return static_cast<int64_t>(now_ms() * 1000); }

// The page's clock (milliseconds since 1970) as the trace's date.
std::string Date() {
  time_t seconds = static_cast<time_t>(now_ms() / 1000);
  struct tm utc;
  char text[32] = "unknown";
  if (gmtime_r(&seconds, &utc) != nullptr) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Silence is a read that waited this long for nothing (quern waits a second);
// shorter empty reads are the discard's.
constexpr int32_t kSilenceReadMs = 500;

class LineTrace : public PageLineWatcher {
 public:
  LineTrace() {
    sim::TraceHeader header;
    header.program = "quern-web " QUERN_VERSION;
    header.date = Date();
    recorder_ = std::make_unique<sim::TraceRecorder>(header, kParityNone, NowUs(),
                                                     sim::TraceRecorder::Side::kHost);
    SetPageLineWatcher(this);
  }

  void Opened(uint32_t baud, uint32_t, uint32_t, int32_t parity, int32_t result) override {
    if (!Room(0)) return;
    if (result == PagePortCalls::kPageGone) recorder_->Vanish(NowUs());
    if (result < 0) return;
    host_ = {baud, parity, true};
    recorder_->Opened(NowUs());
  }
  void Wrote(std::span<const uint8_t> bytes, int32_t result) override {
    if (!Room(bytes.size())) return;
    if (result >= 0) recorder_->Host(bytes, host_, NowUs());
    if (result == PagePortCalls::kPageGone) recorder_->Vanish(NowUs());
  }
  void Read(std::span<const uint8_t> bytes, int32_t result, int32_t timeout_ms) override {
    if (!Room(bytes.size())) return;
    if (result > 0) recorder_->Receiver(bytes, NowUs());
    if (result == 0 && timeout_ms >= kSilenceReadMs) recorder_->Silence(NowUs());
    if (result == PagePortCalls::kPageGone) recorder_->Vanish(NowUs());
  }
  void Closed(int32_t result) override {
    if (Room(0) && result >= 0) recorder_->Closed(NowUs());
  }

  // What the page knows of the line's two ends, for the header: 0 the
  // adapter's USB identity, 1 the receiver's family, 2 its serial number, 3
  // its firmware version. A field keeps to its line (and a receiver's
  // field to one word): other bytes become "_".
  void Identity(int32_t which, std::string_view text) {
    std::string clean;
    for (unsigned char c : text) {
      bool ok = (c > 0x20 && c < 0x7f) || (c == ' ' && which == 0);
      clean += ok ? static_cast<char>(c) : '_';
    }
    if (which >= 0 && which < 4) identity_[which] = clean;
  }

  std::string Text(bool with_firmware) const {
    sim::Trace trace = recorder_->Finish(NowUs());
    trace.header.adapter = identity_[0];
    // A receiver whose family is known, the other fields "unknown" if not.
    if (!identity_[1].empty()) {
      trace.header.receiver_family = identity_[1];
      trace.header.receiver_serial = identity_[2].empty() ? "unknown" : identity_[2];
      trace.header.receiver_firmware = identity_[3].empty() ? "unknown" : identity_[3];
    }
    if (!with_firmware) trace = sim::OmitFirmware(std::move(trace));
    return sim::PrintTrace(trace);
  }

 private:
  bool Room(size_t bytes) {
    recorded_ += bytes;
    return recorded_ <= kMaxLineTraceBytes;
  }

  std::unique_ptr<sim::TraceRecorder> recorder_;
  sim::HostSetting host_;
  size_t recorded_ = 0;
  std::string identity_[4];
};

LineTrace& TheLineTrace() {
  static LineTrace trace;
  return trace;
}

// Watching from the module's start, before the first call on the port.
[[maybe_unused]] const bool g_started = (TheLineTrace(), true);

std::string g_text;

}  // namespace

extern "C" {

void line_trace_identity(int32_t which, const char* text, int32_t length) {
  TheLineTrace().Identity(which, std::string_view(text, length > 0 ? static_cast<size_t>(length) : 0));
}

int32_t line_trace(int32_t with_firmware) {
  g_text = TheLineTrace().Text(with_firmware != 0);
  return static_cast<int32_t>(g_text.size());
}

const char* line_trace_text() { return g_text.data(); }

}  // extern "C"

}  // namespace quern::web
