// The console's dump, download and fill commands.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/strings.h"
#include "cmd/quern/console.h"
#include "cmd/quern/console_numbers.h"

namespace quern {
namespace {

// Turns the fields of a typed command into reads and writes of target memory through a Monitor,
// and writes the results and complaints to an Output. Dumps and fills get their address and count
// from ParseAddressCount, which also caps the transfer size, while downloads go through Download,
// which fills a buffer through a converter supplied by the caller and sends it in one write.
// Values are most significant byte first in both directions. Usage and parse errors are printed
// and end the command with a plain false; only a failed read in ulCmd goes back as an error.
constexpr size_t kDumpLineBytes = 16;
// The text column starts here for every element size: a full line of bytes takes 9 + 16 * 3 = 57
// columns, one of longs 9 + 4 * 9 = 45.
constexpr int kDumpColumns = 60;

// Gives the singular, to which the headings add an "s". Any size other than 1 or 2 counts as a
// long.
const char* DataType(int chunk) {
  switch (chunk) {
    case 1: return "byte";
    case 2: return "word";
    default: return "long";
  }
}

// Needs 8 readable bytes at p. The bits go through an integer so that the result does not depend
// on the host's byte order: 3f f0 followed by six zero bytes gives 1.0.
double DoubleAt(const uint8_t* p) {
  uint64_t bits = LoadBE64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The parsed address and count of a dump or fill, or nothing when a message
// was printed instead.
struct AddressCount {
  uint32_t addr;
  uint32_t count;
};

// Reads cmd[1] and cmd[2] unchecked, so callers first make sure that there are at least three
// fields. The address is hexadecimal but the count is decimal: "10" as a count means ten elements,
// not sixteen.
std::optional<AddressCount> ParseAddressCount(const Fields& cmd, uint64_t element_size,
                                              Output& out) {
  ParsedNum addr = parseNum(cmd[1], 16);
  if (!addr.ok) {
    out.Write("invalid address: '" + cmd[1] + "'\n");
    return std::nullopt;
  }
  ParsedNum count = parseNum(cmd[2], 10);
  if (!count.ok) {
    out.Write("invalid count: '" + cmd[2] + "'\n");
    return std::nullopt;
  }
  // Multiplied in 64 bits, because a count of 536870912 doubles is 4294967296 bytes, which would
  // wrap to 0 in 32 bits and pass the limit.
  if (uint64_t{count.value} * element_size > kMaxConsoleTransferBytes) {
    out.Write("count too large: '" + cmd[2] + "'\n");
    return std::nullopt;
  }
  return AddressCount{addr.value, count.value};
}

// A download: the address (hexadecimal) in cmd[1], then the values, each
// turned into `size` bytes by `put`, which is false for a bad value. Nothing
// is written unless every value is good; `invalid` begins the message for
// a bad one, which the value's text ends, and `announce`, when set, prints what is
// about to be written once the address is good.
Result<bool> Download(Monitor& mon, const Fields& cmd, size_t size, const std::string& invalid,
                      const std::function<bool(const std::string&, uint8_t*)>& put,
                      const std::function<void(uint32_t addr, size_t values)>& announce,
                      Output& out) {
  ParsedNum addr = parseNum(cmd[1], 16);
  if (!addr.ok) {
    out.Write("invalid address: '" + cmd[1] + "'\n");
    return false;
  }
  // The command name and the address are not values. Callers guarantee at least three fields; with
  // fewer than two the subtraction would wrap around.
  const size_t values = cmd.size() - 2;
  if (announce) announce(addr.value, values);
  std::vector<uint8_t> bytes(values * size);
  for (size_t v = 0; v < values; ++v) {
    // Value v has its own slot at v * size, so with 4-byte elements the third value starts at byte
    // 8.
    if (!put(cmd[v + 2], &bytes[v * size])) {
      out.Write(invalid + cmd[v + 2] + "\n");
      return false;
    }
  }
  auto written = mon.WriteMemory(addr.value, std::span<const uint8_t>(bytes));
  if (!written) out.Printf("failed: %s\n", written.error().text().c_str());
  return false;
}

// Stores the low `size` bytes of `value`, most significant byte first.
void PutBE(uint64_t value, size_t size, uint8_t* bytes) {
  // Higher bits are dropped: 0x12345678 with size 2 is stored as 56 78.
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * (size - 1 - k)));
}

}  // namespace

// Builds one line: the address, the elements in hexadecimal, then the same bytes as text. Bytes at
// the end that don't fill an element appear only in the text, so ulCmd passes whole elements.
std::string DumpLine(uint32_t addr, std::span<const uint8_t> bytes, int chunk) {
  std::string line = Sprintf("%08x ", addr);
  for (size_t k = 0; k + static_cast<size_t>(chunk) <= bytes.size();
       k += static_cast<size_t>(chunk)) {
    // The width is two digits per byte, which keeps leading zeros: the word 0x000a prints as 000a.
    line += Sprintf(" %0*x", chunk * 2, static_cast<uint32_t>(LoadBE(&bytes[k], static_cast<size_t>(chunk))));
  }
  // Pads on the right up to the text column, so that the text of a short last line stays aligned
  // with the lines above.
  line = Sprintf("%-*s", kDumpColumns, line.c_str());
  for (uint8_t b : bytes) line.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
  line.push_back('\n');
  return line;
}

Result<bool> ulCmd(Monitor& mon, const Fields& cmd, int chunk, Output& out) {
  if (cmd.size() < 3) {
    out.Write(cmd[0] + " address count\n");
    return false;
  }
  auto ac = ParseAddressCount(cmd, static_cast<uint64_t>(chunk), out);
  if (!ac) return false;
  // ParseAddressCount has already held this product to kMaxConsoleTransferBytes.
  const size_t wanted = size_t{ac->count} * static_cast<size_t>(chunk);
  auto data = mon.ReadMemory(ac->addr, static_cast<int32_t>(wanted));
  if (!data) return Fail(data.error());
  out.Printf("upload %s data from target memory\n", DataType(chunk));
  out.Printf("start address: %08x number of %ss: %u\n", ac->addr, DataType(chunk), ac->count);
  // Only whole elements that actually came are shown.
  size_t n = std::min(data->size(), wanted);
  // A short read of 10 bytes shown as longs leaves 8, that is two elements.
  n -= n % static_cast<size_t>(chunk);
  for (size_t i = 0; i < n; i += kDumpLineBytes) {
    size_t len = std::min(kDumpLineBytes, n - i);
    // Each line carries its own address: 20 bytes from 00001000 give a line of 16 there and one of
    // 4 at 00001010.
    out.Write(DumpLine(ac->addr + static_cast<uint32_t>(i),
                       std::span<const uint8_t>(data->data() + i, len), chunk));
  }
  return false;
}

Result<bool> handleUCommand(Monitor& mon, const Fields& cmd, Output& out) {
  return ulCmd(mon, cmd, 1, out);
}
Result<bool> handleUWCommand(Monitor& mon, const Fields& cmd, Output& out) {
  return ulCmd(mon, cmd, 2, out);
}
Result<bool> handleULCommand(Monitor& mon, const Fields& cmd, Output& out) {
  return ulCmd(mon, cmd, 4, out);
}

Result<bool> handleUDCommand(Monitor& mon, const Fields& cmd, Output& out) {
  if (cmd.size() < 3) {
    out.Write("u address count\n");
    return false;
  }
  auto ac = ParseAddressCount(cmd, 8, out);
  if (!ac) return false;
  const size_t wanted = size_t{ac->count} * 8;
  auto data = mon.ReadMemory(ac->addr, static_cast<int32_t>(wanted));
  if (!data) {
    out.Printf("read failed: %s\n", data.error().text().c_str());
    return false;
  }
  out.Write("upload doubles from target memory\n");
  out.Printf("start address: %08x number of doubles: %u\n", ac->addr, ac->count);
  // The division drops an incomplete double at the end: 20 bytes give 2.
  size_t n = std::min(data->size(), wanted) / 8;
  for (size_t k = 0; k < n; ++k) {
    uint32_t addr = ac->addr + static_cast<uint32_t>(8 * k);
    out.Write(FormatSignedAddress(addr) + "  " + FormatDouble23(DoubleAt(&(*data)[8 * k])) +
              "\n");
  }
  return false;
}

Result<bool> dlCmd(Monitor& mon, const Fields& cmd, int chunk, Output& out) {
  if (cmd.size() < 3) {
    out.Write(cmd[0] + " address v1 v2 v3 vn...\n");
    return false;
  }
  const size_t size = static_cast<size_t>(chunk);
  return Download(
      mon, cmd, size, "invalid value: ",
      [size](const std::string& text, uint8_t* bytes) {
        ParsedNum value = parseNum(text, 16);
        // Cut to the element size.
        if (value.ok) PutBE(value.value, size, bytes);
        // False makes Download print the offending text and stop before anything is written.
        return value.ok;
      },
      [&](uint32_t addr, size_t values) {
        out.Printf("download %s data to target memory\n", DataType(chunk));
        out.Printf("start address: %08x number of %ss: %zu\n", addr, DataType(chunk), values);
      },
      out);
}

Result<bool> handleDCommand(Monitor& mon, const Fields& cmd, Output& out) {
  return dlCmd(mon, cmd, 1, out);
}
Result<bool> handleDWCommand(Monitor& mon, const Fields& cmd, Output& out) {
  return dlCmd(mon, cmd, 2, out);
}
Result<bool> handleDLCommand(Monitor& mon, const Fields& cmd, Output& out) {
  return dlCmd(mon, cmd, 4, out);
}

Result<bool> handleDDCommand(Monitor& mon, const Fields& cmd, Output& out) {
  if (cmd.size() < 3) {
    out.Write("dd address d1 d2 d3 dn...\n");
    return false;
  }
  return Download(
      mon, cmd, 8, "invalid float: ",
      [](const std::string& text, uint8_t* bytes) {
        std::optional<double> value = ParseConsoleDouble(text);
        if (!value) return false;
        uint64_t bits;
        // The reverse of DoubleAt: the bit pattern is copied unchanged, and PutBE then sets the
        // byte order.
        std::memcpy(&bits, &*value, sizeof bits);
        PutBE(bits, 8, bytes);
        return true;
      },
      nullptr, out);
}

Result<bool> handleFCommand(Monitor& mon, const Fields& cmd, Output& out) {
  if (cmd.size() < 4) {
    out.Write("f address count byte\n");
    return false;
  }
  auto ac = ParseAddressCount(cmd, 1, out);
  if (!ac) return false;
  ParsedNum value = parseNum(cmd[3], 16);
  if (!value.ok) {
    out.Write("invalid byte: '" + cmd[3] + "'\n");
    return false;
  }
  // Only the low 8 bits of the value are kept, so 1ff fills with ff.
  std::vector<uint8_t> bytes(ac->count, static_cast<uint8_t>(value.value));
  auto written = mon.WriteMemory(ac->addr, std::span<const uint8_t>(bytes));
  if (!written) out.Printf("failed: %s\n", written.error().text().c_str());
  return false;
}

}  // namespace quern
