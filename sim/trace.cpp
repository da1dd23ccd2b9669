/*
 * Turns traces into text and back, and replaces written firmware by its digest. ParseTrace walks
 * the text line by line through the parts first line, header, events and end, handing each line's
 * fields to ParseHeaderLine or ParseEventLine; the first error ends the parse and names its line.
 * PrintTrace writes the same parts in the same order. Both directions take the event names from
 * one table, so a new kind needs an entry there as well as its own handling of arguments.
 */
#include "sim/trace.h"

#include <charconv>
#include <utility>

#include "base/sha256.h"
#include "base/strings.h"

namespace quern::sim {
namespace {

constexpr std::string_view kMagic = "quern-trace";

struct KindName {
  TraceEvent::Kind kind;
  std::string_view name;
};
constexpr KindName kKindNames[] = {
    {TraceEvent::Kind::kOpen, "open"},       {TraceEvent::Kind::kClose, "close"},
    {TraceEvent::Kind::kLine, "line"},       {TraceEvent::Kind::kHost, "host"},
    {TraceEvent::Kind::kReceiver, "recv"},   {TraceEvent::Kind::kSilence, "silence"},
    {TraceEvent::Kind::kVanish, "vanish"},
};

std::string_view KindText(TraceEvent::Kind kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  // Reached only by a value outside the enum, as the table has a name for each kind; the parser
  // would refuse this text.
  return "?";
}

// Splits at every single space and keeps empty fields, so a doubled or trailing space shows up as
// an error later: "recv  06" gives "recv", "" and "06". The result has at least one field, even
// for an empty line, which is why callers may read f[0] unchecked. The views point into the
// caller's text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  // The <= lets a line that ends in a space yield its last, empty field.
  while (at <= line.size()) {
    size_t space = line.find(' ', at);
    if (space == std::string_view::npos) space = line.size();
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

template <typename T>
bool Number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used up: "12x" stops at the x and is refused, as is a number too large
  // for T.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Takes digits of one case only, because the format fixes upper case for bytes and lower case for
// digests. Returns -1 for anything else.
int HexDigit(char c, bool upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (HexDigit(c, false) < 0) return false;
  }
  return true;
}

Error LineError(size_t line, const std::string& what) {
  return Error::Format(Sprintf("trace line %zu: %s", line, what.c_str()));
}

// Reads one header line into h. The keys in seen are views into the trace text, so that text must
// outlive the vector; ParseTrace keeps both for its whole run.
Status ParseHeaderLine(std::vector<std::string_view> f, size_t n, TraceHeader& h,
                       std::vector<std::string_view>& seen) {
  const std::string_view key = f[0];
  for (std::string_view k : seen) {
    if (k == key) return Fail(LineError(n, "repeated header " + Quote(std::string(key))));
  }
  seen.push_back(key);
  // Puts a value that holds spaces back together: "program quern-sim 1.0.0" was split into three
  // fields and gives "quern-sim 1.0.0".
  auto rest = [&] {
    std::string text;
    for (size_t i = 1; i < f.size(); ++i) {
      if (i > 1) text += ' ';
      text += f[i];
    }
    return text;
  };
  if (key == "program" || key == "date" || key == "adapter") {
    // The key followed by a single space has two fields, the second empty, so the joined text is
    // tested too.
    if (f.size() < 2 || rest().empty()) return Fail(LineError(n, std::string(key) + " without a value"));
    (key == "program" ? h.program : key == "date" ? h.date : h.adapter) = rest();
  } else if (key == "receiver") {
    if (f.size() != 4) return Fail(LineError(n, "want receiver FAMILY SERIAL FIRMWARE"));
    h.receiver_family = f[1];
    h.receiver_serial = f[2];
    h.receiver_firmware = f[3];
  } else if (key == "firmware") {
    if (f.size() != 2 || f[1] != "omitted") return Fail(LineError(n, "want firmware omitted"));
    h.firmware_omitted = true;
  } else {
    return Fail(LineError(n, "unknown header " + Quote(std::string(key))));
  }
  return {};
}

Status ParseBytes(std::span<const std::string_view> fields, size_t n, std::vector<uint8_t>& out) {
  for (std::string_view hex : fields) {
    // A field of any other length counts as a bad digit, which keeps hex[0] and hex[1] within the
    // field. "3F" gives 3 and 15, joined as 3 << 4 | 15 = 63.
    int hi = hex.size() == 2 ? HexDigit(hex[0], true) : -1;
    int lo = hex.size() == 2 ? HexDigit(hex[1], true) : -1;
    if (hi < 0 || lo < 0) return Fail(LineError(n, "bad hex byte " + Quote(std::string(hex))));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return {};
}

Result<TraceEvent> ParseEventLine(const std::vector<std::string_view>& f, size_t n) {
  TraceEvent e;
  // The number parser accepts a minus sign for a signed type, so "+-5" has to be refused by hand;
  // time never runs backwards in a trace.
  if (f[0].size() < 2 || f[0][0] != '+' || f[0][1] == '-' || !Number(f[0].substr(1), e.delta_us)) {
    return Fail(LineError(n, "want +MICROSECONDS first, not " + Quote(std::string(f[0]))));
  }
  if (f.size() < 2) return Fail(LineError(n, "event without a kind"));
  bool known = false;
  for (const KindName& k : kKindNames) {
    if (k.name == f[1]) e.kind = k.kind, known = true;
  }
  if (!known) return Fail(LineError(n, "unknown event " + Quote(std::string(f[1]))));
  std::span<const std::string_view> args(f.begin() + 2, f.end());
  switch (e.kind) {
    case TraceEvent::Kind::kLine: {
      if (args.size() != 4) return Fail(LineError(n, "want line RATE PARITY DATA STOP"));
      // An unknown parity name comes back as -1 and is caught by the range test below.
      e.line.parity = ParseParityName(args[1]);
      if (!Number(args[0], e.line.baud) || e.line.baud == 0 || e.line.parity < 0 ||
          !Number(args[2], e.line.data_bits) || e.line.data_bits < 5 || e.line.data_bits > 8 ||
          !Number(args[3], e.line.stop_bits) || e.line.stop_bits < 1 || e.line.stop_bits > 2) {
        return Fail(LineError(n, "bad line setting"));
      }
      return e;
    }
    case TraceEvent::Kind::kHost:
    case TraceEvent::Kind::kReceiver:
      // The hashed form cannot be mistaken for plain bytes, since "sha256" is not a two-digit
      // field. It exists for host events only; after "recv" the same words fail as bad hex.
      if (e.kind == TraceEvent::Kind::kHost && args.size() == 3 && args[1] == "sha256") {
        if (!Number(args[0], e.length) || !IsSha256(args[2])) {
          return Fail(LineError(n, "want host COUNT sha256 DIGEST"));
        }
        e.hashed = true;
        e.sha256 = args[2];
        return e;
      }
      if (args.empty()) return Fail(LineError(n, "no bytes"));
      if (auto ok = ParseBytes(args, n, e.bytes); !ok) return Fail(ok.error());
      return e;
    // The remaining kinds are bare markers and take no arguments.
    default:
      if (!args.empty()) return Fail(LineError(n, "unexpected " + Quote(std::string(args[0]))));
      return e;
  }
}

// Recognizes a write packet by its frame: 02 first, 80 as the third byte, 03 last, at least 6
// bytes. The second byte may be anything. "02 00 88 00 88 03" has the frame but 88 in third place,
// so it stays as it is.
bool IsWritePacket(std::span<const uint8_t> b) {
  return b.size() >= 6 && b[0] == 0x02 && b[2] == 0x80 && b.back() == 0x03;
}

}  // namespace

// Any value other than 1 or 2 prints as "none", so -1 from ParseParityName must be caught before
// it gets here.
const char* ParityName(int32_t parity) {
  return parity == 1 ? "odd" : parity == 2 ? "even" : "none";
}

int32_t ParseParityName(std::string_view name) {
  if (name == "none") return 0;
  if (name == "odd") return 1;
  if (name == "even") return 2;
  return -1;
}

std::string PrintEvent(const TraceEvent& e) {
  std::string text = Sprintf("+%lld ", static_cast<long long>(e.delta_us));
  text += KindText(e.kind);
  if (e.kind == TraceEvent::Kind::kLine) {
    text += Sprintf(" %u %s %u %u", e.line.baud, ParityName(e.line.parity), e.line.data_bits,
                    e.line.stop_bits);
  } else if (e.hashed) {
    text += Sprintf(" %zu sha256 %s", e.length, e.sha256.c_str());
  } else if (e.kind == TraceEvent::Kind::kHost || e.kind == TraceEvent::Kind::kReceiver) {
    text += ' ';
    text += HexBytes(e.bytes);
  }
  return text;
}

std::string PrintTrace(const Trace& trace) {
  const TraceHeader& h = trace.header;
  std::string text = Sprintf("%s %d\n", std::string(kMagic).c_str(), h.version);
  text += "program " + h.program + "\n";
  text += "date " + h.date + "\n";
  // Optional lines are left out when empty, since the parser refuses a key without a value.
  if (!h.adapter.empty()) text += "adapter " + h.adapter + "\n";
  if (!h.receiver_family.empty()) {
    text += "receiver " + h.receiver_family + " " + h.receiver_serial + " " + h.receiver_firmware + "\n";
  }
  if (h.firmware_omitted) text += "firmware omitted\n";
  text += "events\n";
  for (const TraceEvent& e : trace.events) text += PrintEvent(e) + "\n";
  text += "end\n";
  return text;
}

Result<Trace> ParseTrace(std::string_view text) {
  Trace trace;
  enum { kFirst, kHeader, kEvents, kEnd } part = kFirst;
  std::vector<std::string_view> seen;
  size_t n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    // Each line needs its newline, so even a final "end" without one counts as cut short.
    if (eol == std::string_view::npos) return Fail(Error::Format("trace: cut short (no end line)"));
    std::string_view line = text.substr(at, eol - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // edited on Windows
    at = eol + 1;
    ++n;
    // Comes before the skipping of blanks and comments: the format line has to be the very first.
    if (part == kFirst) {
      auto f = Fields(line);
      int version = 0;
      if (f.size() != 2 || f[0] != kMagic || !Number(f[1], version)) {
        return Fail(LineError(n, "not a trace (want \"quern-trace 1\")"));
      }
      if (version != kTraceVersion) return Fail(LineError(n, Sprintf("format version %d, want 1", version)));
      part = kHeader;
      continue;
    }
    // Skipped lines are already counted in n, so messages give the line as an editor shows it.
    // Blanks and comments remain allowed after "end".
    if (line.empty() || line[0] == '#') continue;
    if (part == kEnd) return Fail(LineError(n, "text after the end line"));
    auto f = Fields(line);
    if (part == kHeader) {
      // Compared before the header parser sees the line, which would refuse "events" as an unknown
      // key.
      if (line == "events") {
        if (trace.header.program.empty() || trace.header.date.empty()) {
          return Fail(LineError(n, "the header needs program and date"));
        }
        part = kEvents;
      } else if (auto ok = ParseHeaderLine(f, n, trace.header, seen); !ok) {
        return Fail(ok.error());
      }
      continue;
    }
    if (line == "end") {
      part = kEnd;
      continue;
    }
    auto event = ParseEventLine(f, n);
    if (!event) return Fail(event.error());
    trace.events.push_back(std::move(*event));
  }
  if (part != kEnd) return Fail(Error::Format("trace: cut short (no end line)"));
  return trace;
}

Trace OmitFirmware(Trace trace) {
  trace.header.firmware_omitted = true;
  for (TraceEvent& e : trace.events) {
    // Events already hashed are passed over, so omitting twice gives the same trace as omitting
    // once.
    if (e.kind != TraceEvent::Kind::kHost || e.hashed || !IsWritePacket(e.bytes)) continue;
    e.hashed = true;
    // Count and digest must be taken before the bytes are cleared. size() then still gives the
    // same number, now from length.
    e.length = e.bytes.size();
    e.sha256 = Sha256Hex(e.bytes);
    e.bytes.clear();
  }
  return trace;
}

}  // namespace quern::sim
