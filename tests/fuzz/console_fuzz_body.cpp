/*
 * Runs fuzzed command lines through the real console loop and compares what each printed and what
 * it sent over the line with a prediction. FuzzConsoleLines splits the input, Model turns a line's
 * fields into an Expected, and Check aborts at the first difference. One Bench serves all lines of
 * an input, so a dump must show what earlier lines wrote; the prediction is therefore made from
 * the simulator's memory just before the line runs. Lines whose Expected has run false are
 * skipped.
 */
#include "tests/fuzz/console_fuzz_body.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/sleeper.h"
#include "base/strings.h"
#include "cmd/quern/console.h"
#include "cmd/quern/line_reader.h"
#include "monitor/monitor.h"
#include "monitor/receiver.h"
#include "monitor/wire_fuzz_model.h"
#include "serial/fake_serial_port.h"
#include "sim/fake_line_adapter.h"
#include "sim/sim_receiver.h"

namespace quern {
namespace {

// Aborts instead of returning a failure, so code after a call may rely on the condition, as
// EnterMonitor does when it dereferences rx.
void Check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "console fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

constexpr uint32_t kMemoryMask = 0xFFFFFF;  // the receiver's 24-bit bus
constexpr size_t kMaxRequestBytes = 244;

// --- The model ---------------------------------------------------------------

bool ModelSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Empty fields are dropped, so repeated, leading and trailing blanks leave no trace and a blank
// line gives an empty vector.
std::vector<std::string> ModelFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : line) {
    if (ModelSpace(c)) {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// A console number: "$" makes it hexadecimal, "!" decimal, else `base`;
// then one or more digits, at most 4294967295.
std::optional<uint32_t> ModelNumber(std::string s, int base) {
  // At most one prefix is removed: $1F is 31 in either base, $$1 fails because the second $ is no
  // digit, and a prefix alone fails as empty.
  if (!s.empty() && (s[0] == '$' || s[0] == '!')) {
    base = s[0] == '$' ? 16 : 10;
    s.erase(0, 1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Testing after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the field is.
    if (n > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

const char* TypeWord(int size) { return size == 1 ? "byte" : size == 2 ? "word" : "long"; }

// One dump line: the address, the elements in hex, padded to 60 columns, the
// bytes as text.
std::string ModelDumpLine(uint32_t addr, const std::vector<uint8_t>& bytes, int size) {
  std::string line = Sprintf("%08x ", addr);
  // The byte count must be a multiple of size, or the inner loop would index past the end; Model's
  // 16-byte steps and totals of count * size ensure it. Sixteen single bytes take 9 + 16 * 3 = 57
  // columns, so even the widest line gets some padding.
  for (size_t k = 0; k < bytes.size(); k += static_cast<size_t>(size)) {
    line += " ";
    for (int b = 0; b < size; ++b) line += Sprintf("%02x", bytes[k + static_cast<size_t>(b)]);
  }
  while (line.size() < 60) line.push_back(' ');
  for (uint8_t b : bytes) line.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
  return line + "\n";
}

// What a line should print and write. `run` is false for a line outside the
// model.
struct Expected {
  bool run = true;
  std::string output;
  std::map<uint32_t, uint8_t> writes;  // address (as sent) -> byte
};

Expected Model(const std::vector<std::string>& f, const sim::SimReceiver& sim) {
  Expected e;
  // A blank line is run too, and must print and write nothing.
  if (f.empty()) return e;
  std::string key = f[0];
  // The lowering is done on a copy: the usage messages of dumps and downloads echo f[0] as typed,
  // while the unknown-command message shows the lowered word.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const int dump = key == "u" ? 1 : key == "uw" ? 2 : key == "ul" ? 4 : 0;
  const int download = key == "d" ? 1 : key == "dw" ? 2 : key == "dl" ? 4 : 0;
  // Reads f[1] and f[2], so callers check the number of fields first. With both bad, the address
  // alone is reported. On a refusal the message is already in e.output, and the caller returns e
  // as it stands.
  auto address_count = [&](uint64_t size) -> std::optional<std::pair<uint32_t, uint32_t>> {
    auto addr = ModelNumber(f[1], 16);
    if (!addr) {
      e.output = "invalid address: '" + f[1] + "'\n";
      return std::nullopt;
    }
    auto count = ModelNumber(f[2], 10);
    if (!count) {
      e.output = "invalid count: '" + f[2] + "'\n";
      return std::nullopt;
    }
    // size is 64 bits wide, so the product cannot wrap. For ul, a count of 4194304 is exactly 16
    // MiB and gets no message, but is then not run; 4194305 gets the message.
    if (*count * size > 16u * 1024 * 1024) {
      e.output = "count too large: '" + f[2] + "'\n";
      return std::nullopt;
    }
    if (*count * size > kConsoleFuzzMaxBytes) e.run = false;
    return std::make_pair(*addr, *count);
  };
  if (dump) {
    if (f.size() < 3) {
      e.output = f[0] + " address count\n";
      return e;
    }
    auto ac = address_count(static_cast<uint64_t>(dump));
    if (!ac || !e.run) return e;
    const auto [addr, count] = *ac;
    e.output = Sprintf("upload %s data from target memory\n", TypeWord(dump));
    e.output += Sprintf("start address: %08x number of %ss: %u\n", addr, TypeWord(dump), count);
    const size_t total = size_t{count} * static_cast<size_t>(dump);
    for (size_t i = 0; i < total; i += 16) {
      std::vector<uint8_t> bytes;
      for (size_t k = i; k < std::min(total, i + 16); ++k) {
        // The address wraps at 24 bits for the read but is printed unwrapped: u fffff8 20 has a
        // second line headed 01000008 whose bytes come from address 8.
        bytes.push_back(sim.ReadMemory((addr + static_cast<uint32_t>(k)) & kMemoryMask, 1)[0]);
      }
      e.output += ModelDumpLine(addr + static_cast<uint32_t>(i), bytes, dump);
    }
    return e;
  }
  if (download) {
    if (f.size() < 3) {
      e.output = f[0] + " address v1 v2 v3 vn...\n";
      return e;
    }
    auto addr = ModelNumber(f[1], 16);
    if (!addr) {
      e.output = "invalid address: '" + f[1] + "'\n";
      return e;
    }
    e.output = Sprintf("download %s data to target memory\n", TypeWord(download));
    e.output += Sprintf("start address: %08x number of %ss: %zu\n", *addr, TypeWord(download),
                        f.size() - 2);
    uint32_t at = *addr;
    for (size_t v = 2; v < f.size(); ++v) {
      auto value = ModelNumber(f[v], 16);
      if (!value) {
        e.output += "invalid value: " + f[v] + "\n";
        // One bad value cancels the whole line: the values before it must not have been sent,
        // though the announcement still counts them all.
        e.writes.clear();
        return e;
      }
      // The high byte goes first, and bits beyond the element are lost: dw 100 1234 puts 12 at 100
      // and 34 at 101, and d 0 1ff writes ff.
      for (int b = download - 1; b >= 0; --b) e.writes[at++] = static_cast<uint8_t>(*value >> (8 * b));
    }
    return e;
  }
  if (key == "f") {
    if (f.size() < 4) {
      e.output = "f address count byte\n";
      return e;
    }
    auto ac = address_count(1);
    if (!ac || !e.run) return e;
    auto value = ModelNumber(f[3], 16);
    if (!value) {
      e.output = "invalid byte: '" + f[3] + "'\n";
      return e;
    }
    // A good fill prints nothing, and a count of 0 leaves writes empty.
    for (uint32_t k = 0; k < ac->second; ++k) e.writes[ac->first + k] = static_cast<uint8_t>(*value);
    return e;
  }
  // Without this list, these words would be predicted as unrecognized.
  for (const char* other : {"?", "q", "x", "r", "ud", "dd", "v", "o", "j"}) {
    if (key == other) {
      e.run = false;
      return e;
    }
  }
  e.output = "unrecognized command: " + key + "\n";
  return e;
}

// --- The receiver --------------------------------------------------------------

// Small code segments: a receiver made for every input costs little.
sim::SimConfig SmallReceiver() {
  sim::SimConfig config;
  config.code1_size = 0x400;
  config.code2_size = 0x400;
  return config;
}

// EnterMonitor connects these parts to one another, so they live on the heap, where their
// addresses stay put when ownership moves. mon is declared last and so is destroyed first, before
// the output and sleeper it was built with.
struct Bench {
  FakeLine line;
  sim::SimReceiver sim{SmallReceiver()};
  StringOutput out;
  FakeSleeper sleeper;
  std::unique_ptr<Monitor> mon;
};

std::unique_ptr<Bench> EnterMonitor() {
  auto b = std::make_unique<Bench>();
  sim::AttachToFakeLine(b->sim, b->line);
  FakeOpener opener(b->line);
  auto rx = Receiver::Connect("/dev/sim", 38400, 8, 1, "none", false, opener, b->out);
  // Arguments are evaluated before Check runs, so the error text is asked for only when there is
  // an error.
  Check(rx.has_value(), "the simulated receiver is not found", rx ? "" : rx.error().text());
  b->mon = std::make_unique<Monitor>(std::move(*rx), b->out, b->sleeper);
  Status st = b->mon->StartMonitor();
  Check(st.has_value(), "the simulated receiver's monitor is not entered", st ? "" : st.error().text());
  return b;
}

}  // namespace

std::string FuzzConsoleLines(std::span<const uint8_t> data) {
  std::vector<std::string> lines(1);
  for (uint8_t c : data) {
    // A 0 byte stays in its line: the console echoes a field whole.
    if (c == '\n') {
      // The newline after the last line allowed ends the input; what follows is dropped.
      if (lines.size() == kConsoleFuzzMaxLines) break;
      lines.emplace_back();
    } else {
      lines.back().push_back(static_cast<char>(c));
    }
  }
  std::unique_ptr<Bench> b;
  int run = 0;
  for (const std::string& text : lines) {
    const std::vector<std::string> fields = ModelFields(text);
    if (!b) b = EnterMonitor();
    const Expected want = Model(fields, b->sim);
    if (!want.run) continue;
    ++run;
    // The recorded writes accumulate from line to line, so this index marks where the requests of
    // this line begin.
    const size_t written_before = b->line.writes().size();
    b->out.Clear();
    ScriptedLineReader reader({text}, b->out, "> ");
    Status st = runMonitor(*b->mon, reader, b->out);
    Check(st.has_value(), "a console line failed", st ? text : st.error().text());
    // The first prompt takes the scripted line; the second finds the script at its end, and the
    // console says bye.
    const std::string expected = "\n> \n" + want.output + "\n> \nbye\n";
    Check(b->out.text() == expected, "the console's output differs from the model's",
          "line: " + text + "\nconsole:\n" + b->out.text() + "\nmodel:\n" + expected);

    // Joined into one stream, so decoding does not depend on how the bytes were divided among
    // writes.
    std::vector<uint8_t> sent;
    for (size_t w = written_before; w < b->line.writes().size(); ++w) {
      sent.insert(sent.end(), b->line.writes()[w].begin(), b->line.writes()[w].end());
    }
    int bad = 0;
    const auto packets = fuzz_model::DecodePackets(sent, &bad);
    Check(bad == 0, "a request with a bad checksum or no ETX", text);
    for (const auto& p : packets) {
      if (p.command == 0x80) Check(p.data.size() <= 4 + kMaxRequestBytes, "a write request too long", text);
      Check(p.command == 0x80 || p.command == 0x82, "a request that is neither a read nor a write", text);
    }
    // Comparing whole maps catches missing, extra and misplaced bytes alike. For dumps and refused
    // lines the expected map is empty, so any byte written fails here.
    Check(fuzz_model::WrittenMemory(packets) == want.writes,
          "the write requests differ from the model's", text);
  }
  return Sprintf("%d lines run", run);
}

}  // namespace quern
