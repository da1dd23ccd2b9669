/*
 * Plays the receiver's side of a trace and checks that the host sends what the trace holds. next_
 * is the event awaited and offset_ the bytes of it already matched, so the host's writes may be
 * cut differently from the events. Feed first settles the line setting, then TakeBytes matches
 * bytes, and each finished host event releases the answers recorded after it. The first difference
 * is kept in failed_ and stops the replay.
 */
#include "sim/trace_replay.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace quern::sim {
namespace {

using Kind = TraceEvent::Kind;

// Lower case, to compare equal with the digest text the trace parser accepts.
std::string HexDigest(const std::array<uint8_t, kSha256Size>& digest) {
  std::string text;
  for (uint8_t b : digest) text += Sprintf("%02x", b);
  return text;
}

std::string LineText(uint32_t baud, int32_t parity) {
  return Sprintf("line %u %s", baud, ParityName(parity));
}

}  // namespace

TraceReplayer::TraceReplayer(Trace trace, double speed) : trace_(std::move(trace)), speed_(speed) {}

bool TraceReplayer::Matches(const TraceLine& line, const HostSetting& host) const {
  if (line.baud != host.baud) return false;
  if (host.parity_exact) return line.parity == host.parity;
  // Without an exact parity only odd or not odd can be told, so a recorded "even" matches a host
  // seen as none.
  return (line.parity == kParityOdd) == (host.parity == kParityOdd);
}

bool TraceReplayer::Hears(const HostSetting& host) const {
  return !failed_ && have_line_ && Matches(line_, host);
}

std::string TraceReplayer::State() const {
  if (failed_) return "replay failed";
  if (Over()) return "replay at its end";
  return Sprintf("replaying event %zu of %zu", next_ + 1, trace_.events.size());
}

// Opens, closes and silences left over ask nothing of the host, so a replay with only these ahead
// is over. A half-matched host event still counts as ahead, because next_ stays on it.
bool TraceReplayer::Over() const {
  if (failed_ || vanished_) return true;
  for (size_t i = next_; i < trace_.events.size(); ++i) {
    Kind k = trace_.events[i].kind;
    if (k != Kind::kOpen && k != Kind::kClose && k != Kind::kSilence) return false;
  }
  return true;
}

void TraceReplayer::SkipMarkers() {
  while (next_ < trace_.events.size()) {
    Kind k = trace_.events[next_].kind;
    if (k != Kind::kOpen && k != Kind::kClose && k != Kind::kSilence) return;
    ++next_;
  }
}

void TraceReplayer::Fail(const std::string& expected, const std::string& got,
                         const std::string& detail) {
  // Keeps the first difference. The message numbers the event from next_, so callers must not
  // advance it before calling.
  if (failed_) return;
  failed_ = Error::Protocol(Sprintf("replay: event %zu: expected %s, got %s%s", next_ + 1,
                                    expected.c_str(), got.c_str(), detail.c_str()));
}

// Queues what the receiver did up to the next host or line event, which is left for the host to
// match. Delays count from now and add up before they are cut to milliseconds: two answers at
// +1500 each, at speed 1, come after 1 and 3 ms. Markers are passed over, but their time counts.
void TraceReplayer::AnswerFollowing(std::vector<Answer>& out) {
  double delay_us = 0;
  while (next_ < trace_.events.size()) {
    const TraceEvent& e = trace_.events[next_];
    if (e.kind == Kind::kHost || e.kind == Kind::kLine) return;
    delay_us += static_cast<double>(e.delta_us) * speed_;
    ++next_;
    const int64_t delay_ms = static_cast<int64_t>(delay_us / 1000);
    if (e.kind == Kind::kReceiver) out.push_back({delay_ms, e.bytes, false});
    if (e.kind == Kind::kVanish) {
      out.push_back({delay_ms, {}, true});
      vanished_ = true;
      return;
    }
  }
}

// Matches host bytes from `at` against the next host event; false after a
// difference.
bool TraceReplayer::TakeBytes(std::span<const uint8_t> bytes, size_t& at, std::vector<Answer>& out) {
  SkipMarkers();
  const std::string got = "host " + HexBytes(bytes.subspan(at));
  if (next_ >= trace_.events.size()) {
    Fail("the end of the trace", got);
    return false;
  }
  const TraceEvent& e = trace_.events[next_];
  if (e.kind != Kind::kHost) {
    // Cuts off the "+N " in front, as timing plays no part in the comparison.
    Fail(PrintEvent(e).substr(PrintEvent(e).find(' ') + 1), got);
    return false;
  }
  // Stops at the end of the event or of the write, whichever is nearer: with 4 of 6 bytes matched
  // and 5 more sent, 2 are taken here and 3 are left for the next event.
  const size_t take = std::min(e.size() - offset_, bytes.size() - at);
  std::span<const uint8_t> piece = bytes.subspan(at, take);
  if (e.hashed) {
    // Left-out bytes cannot be compared one by one, so a difference shows only once the event is
    // complete.
    hash_.Update(piece);
  } else {
    auto diff = std::mismatch(piece.begin(), piece.end(), e.bytes.begin() + offset_);
    if (diff.first != piece.end()) {
      // Counted from 0 at the start of the event, not of this write: offset 4 and a difference at
      // piece[1] give byte 5.
      const size_t k = offset_ + static_cast<size_t>(diff.first - piece.begin());
      Fail("host " + HexBytes(e.bytes), "host " + HexBytes(std::span<const uint8_t>(e.bytes).first(offset_)) + (offset_ ? " " : "") + HexBytes(piece),
           Sprintf("; byte %zu differs: expected %02X, got %02X", k, *diff.second, *diff.first));
      return false;
    }
  }
  offset_ += take;
  at += take;
  if (offset_ < e.size()) return true;
  if (e.hashed) {
    std::string digest = HexDigest(hash_.Finish());
    // A fresh hash, so that the next left-out event starts from nothing.
    hash_ = Sha256();
    if (digest != e.sha256) {
      Fail(Sprintf("host %zu sha256 %s", e.length, e.sha256.c_str()),
           Sprintf("host %zu sha256 %s", e.length, digest.c_str()));
      return false;
    }
  }
  offset_ = 0;
  // Has to come before AnswerFollowing, which would otherwise stop at once on this same host
  // event.
  ++next_;
  AnswerFollowing(out);
  return true;
}

std::vector<Answer> TraceReplayer::Feed(std::span<const uint8_t> bytes, const HostSetting& host,
                                        int64_t) {
  std::vector<Answer> out;
  if (failed_ || bytes.empty()) return out;
  if (next_ == 0) AnswerFollowing(out);  // a receiver that speaks first
  if (!have_line_ || !Matches(line_, host)) {
    SkipMarkers();
    const std::string got = LineText(host.baud, host.parity);
    if (next_ >= trace_.events.size()) {
      Fail("the end of the trace", got);
      return out;
    }
    const TraceEvent& e = trace_.events[next_];
    // A setting may change only where the trace has a line event. Halfway through a host event
    // next_ still points at that event, so a change there is a difference.
    if (e.kind != Kind::kLine || !Matches(e.line, host) || offset_ != 0) {
      Fail(PrintEvent(e).substr(PrintEvent(e).find(' ') + 1), got);
      return out;
    }
    line_ = e.line;
    have_line_ = true;
    ++next_;
  }
  size_t at = 0;
  // Stops at the first difference; answers released before it are still returned.
  while (at < bytes.size() && TakeBytes(bytes, at, out)) {
  }
  return out;
}

}  // namespace quern::sim
