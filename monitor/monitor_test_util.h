// Helpers shared by the monitor and transfer unit tests: packet builders, a
// fixture with a Monitor over a scripted FakeLine, and a tiny in-test monitor
// that answers memory requests from a byte map.
#ifndef QUERN_MONITOR_MONITOR_TEST_UTIL_H_
#define QUERN_MONITOR_MONITOR_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/output.h"
#include "base/sleeper.h"
#include "monitor/monitor.h"
#include "monitor/receiver.h"
#include "serial/fake_serial_port.h"

namespace quern::testing_util {

using Bytes = std::vector<uint8_t>;

// A framed packet: STX status command length data checksum ETX.
inline Bytes Packet(uint8_t status, uint8_t command, std::span<const uint8_t> data) {
  Bytes p;
  p.reserve(data.size() + 6);
  for (uint8_t b : {STX, status, command, static_cast<uint8_t>(data.size())}) p.push_back(b);
  for (uint8_t b : data) p.push_back(b);
  uint8_t sum = 0;
  for (size_t i = 1; i < p.size(); ++i) sum = static_cast<uint8_t>(sum + p[i]);
  p.push_back(sum);
  p.push_back(ETX);
  return p;
}

inline Bytes Be32(uint32_t v) {
  const auto b = BE32Bytes(v);
  return Bytes(b.begin(), b.end());
}

// The monitor's answer to a read: 0x92, the address, the bytes.
inline Bytes ReadReply(uint32_t addr, const Bytes& bytes, uint8_t status = 0,
                       uint8_t command = MonCmdReadMemAck) {
  Bytes data = Be32(addr);
  data.insert(data.end(), bytes.begin(), bytes.end());
  return Packet(status, command, data);
}

inline Bytes ReadRequest(uint32_t addr, uint8_t count) {
  Bytes data = Be32(addr);
  data.push_back(count);
  return Packet(0, MonCmdReadMem, data);
}

inline Bytes WriteRequest(uint32_t addr, std::span<const uint8_t> bytes) {
  const auto a = AddrLowHalfFirstBytes(addr);
  Bytes data(a.begin(), a.end());
  data.insert(data.end(), bytes.begin(), bytes.end());
  return Packet(0, MonCmdWriteMem, data);
}

// A Monitor over a FakeLine, connected at 38400 none-8-1 and put in monitor
// mode. `Sent()` gives the writes made after set-up.
class MonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    line.QueueNothing();     // the connect's clearing zeros
    line.QueueReply({ACK});  // its ENQ
    auto r = Receiver::Connect("/dev/fake", 38400, 8, 1, "none", false, opener, out);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    mon = NewMonitor(std::move(*r), out, sleeper);
    mon->inMonitor = true;
    base_ = line.writes().size();
    opensBase_ = line.opens().size();
    out.Clear();
  }

  std::vector<Bytes> Sent() const {
    return {line.writes().begin() + static_cast<std::ptrdiff_t>(base_), line.writes().end()};
  }
  std::vector<PortConfig> Opens() const {
    return {line.opens().begin() + static_cast<std::ptrdiff_t>(opensBase_), line.opens().end()};
  }

  FakeLine line;
  FakeOpener opener{line};
  StringOutput out;
  FakeSleeper sleeper;
  std::unique_ptr<Monitor> mon;

 private:
  size_t base_ = 0;
  size_t opensBase_ = 0;
};

// Plays a boot monitor on a FakeLine: ACKs ENQ, write (0x80), jump (0x89)
// and rate (0x86) requests, answers reads (0x82) from `memory` (unset bytes
// read as 0), ignores the reset. Records every memory write in order.
// `nakWrite` makes the write request with that index (0-based, counting
// every write request) answered with a NAK byte instead. A read at an
// address in `readOverrides` answers exactly those bytes.
// With `normalMode` set it plays the normal firmware first: the probe gets a
// reply that is not 0x92, the two queries get `runtimeConfig` and `options`,
// and the mode change (0x87) switches it to the monitor.
struct TinyMonitor {
  struct MemWrite {
    uint32_t addr;
    Bytes bytes;
    friend bool operator==(const MemWrite&, const MemWrite&) = default;
  };

  void Attach(FakeLine& line) {
    line.SetResponder([this](std::span<const uint8_t> w, FakeLine& l) { Answer(w, l); });
  }

  void Answer(std::span<const uint8_t> w, FakeLine& l) {
    if (w.size() == 1 && w[0] == ENQ) return l.Inject({ACK});
    if (w.size() < 6 || w[0] != STX) return;
    const uint8_t cmd = w[2];
    std::span<const uint8_t> data = w.subspan(4, w[3]);
    if (normalMode) {
      switch (cmd) {
        case NrmCmdGetSerial: return l.Inject(Packet(0, NrmCmdRSerial, runtimeConfig));
        case NrmCmdGetOpt: return l.Inject(Packet(0, NrmCmdRetOpt, options));
        case NrmCmdModeChange:
          normalMode = false;
          return l.Inject({ACK});
        default: return l.Inject(Packet(0, 0x83, {}));
      }
    }
    switch (cmd) {
      case MonCmdWriteMem: {
        const int index = writeCount++;
        if (index == nakWrite || (failFrom >= 0 && index >= failFrom)) return l.Inject({0x15});
        uint32_t addr = LoadAddrLowHalfFirst(data.data());
        Bytes bytes(data.begin() + 4, data.end());
        for (size_t i = 0; i < bytes.size(); ++i) memory[addr + static_cast<uint32_t>(i)] = bytes[i];
        writes.push_back({addr, std::move(bytes)});
        return l.Inject({ACK});
      }
      case MonCmdReadMem: {
        uint32_t addr = LoadBE32(data.data());
        if (auto o = readOverrides.find(addr); o != readOverrides.end()) {
          return l.Inject(ReadReply(addr, o->second));
        }
        Bytes bytes(data[4]);
        for (size_t i = 0; i < bytes.size(); ++i) {
          auto it = memory.find(addr + static_cast<uint32_t>(i));
          bytes[i] = it == memory.end() ? 0 : it->second;
        }
        return l.Inject(ReadReply(addr, bytes));
      }
      case MonCmdReset:
        ++resets;
        return;
      default:
        return l.Inject({ACK});
    }
  }

  void Store(uint32_t addr, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) memory[addr + static_cast<uint32_t>(i)] = bytes[i];
  }

  std::map<uint32_t, uint8_t> memory;
  std::map<uint32_t, Bytes> readOverrides;
  bool normalMode = false;
  Bytes runtimeConfig = Bytes(45, 0);
  Bytes options = Bytes(45, 0);
  std::vector<MemWrite> writes;
  int writeCount = 0;
  int nakWrite = -1;
  int failFrom = -1;  // every write request from this index on is NAKed
  int resets = 0;
};

}  // namespace quern::testing_util

#endif  // QUERN_MONITOR_MONITOR_TEST_UTIL_H_
