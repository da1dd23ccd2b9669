#include "monitor/monitor.h"

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "base/strings.h"

namespace quern {

namespace {

const char kNotInMonitor[] = "receiver not in monitor";

// Chip-select registers and the family test (see setChipSelects).
constexpr uint32_t kCsOptionReg = 0xFFFA58;
constexpr uint32_t kCsTestAddr = 0x100000;
constexpr std::array<uint8_t, 4> kCsTestPattern = {0x55, 0x55, 0xAA, 0xAA};

Status NotInMonitor() { return Fail(Error::Plain(kNotInMonitor)); }

}  // namespace

Monitor::Monitor(std::unique_ptr<Receiver> receiver, Output& out, Sleeper& sleeper)
    : receiver_(std::move(receiver)), out_(out), sleeper_(sleeper) {}

// A length of zero or less gives an empty result without any traffic. The result can also be
// shorter than asked for, because the byte count of a reply is not compared with the request;
// callers that need a full area check its size.
Result<std::vector<uint8_t>> Monitor::ReadMemory(uint32_t addr, int32_t length) {
  if (!inMonitor) return Fail(Error::Plain(kNotInMonitor));
  std::vector<uint8_t> result;
  if (length > 0) result.reserve(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; i += readWriteBlockSize) {
    int32_t chunk = std::min(length - i, readWriteBlockSize);
    // The command carries the length in a single byte, so readWriteBlockSize must not exceed 255.
    auto bytes = CmdReadMemory(addr + static_cast<uint32_t>(i), static_cast<uint8_t>(chunk));
    if (!bytes) return Fail(bytes.error());
    result.insert(result.end(), bytes->begin(), bytes->end());
    if (length - i <= readWriteBlockSize) break;  // keeps i from overflowing near INT32_MAX
  }
  return result;
}

Result<std::vector<uint8_t>> Monitor::CmdReadMemory(uint32_t addr, uint8_t length) {
  auto a = BE32Bytes(addr);
  const std::array<uint8_t, 5> request = {a[0], a[1], a[2], a[3], length};

  // One complete exchange with its checks, so that a malformed reply is retried in the same way as
  // a failed link.
  auto attempt = [&]() -> Result<std::vector<uint8_t>> {
    auto reply = receiver_->DoStxEtxCommand(MonCmdReadMem, request);
    if (!reply) return Fail(reply.error());
    if (reply->Command != MonCmdReadMemAck || reply->Status != 0) {
      return Fail(newProtocolError("unexpected response from read memory"));
    }
    std::span<const uint8_t> data = reply->Data;
    // The reply must start with the address; never look past its data.
    if (data.size() < 4) {
      return Fail(newProtocolError("short read memory reply: %zu bytes", data.size()));
    }
    uint32_t got = LoadBE32(data.data());
    // The reply repeats the address it answers, so an answer to some other request is refused
    // instead of being stored as this block.
    if (got != addr) {
      return Fail(newProtocolError("address mismatch in read reply. expected 0x%06X, received 0x%06X",
                                   addr, got));
    }
    // Drops the four address bytes and returns only the memory contents.
    return std::vector<uint8_t>(data.begin() + 4, data.end());
  };

  auto result = attempt();
  // The first try is already done, so this makes kChunkAttempts - 1 more at most. The last failure
  // is returned, not printed.
  for (int n = 1; n < kChunkAttempts && !result; ++n) {
    out_.Printf("CmdReadMemory: read failed: %s. Retrying.\n", result.error().text().c_str());
    result = attempt();
  }
  return result;
}

// Stops at the first block that fails; the blocks before it have already been written and stay so.
Status Monitor::WriteMemory(uint32_t addr, std::span<const uint8_t> data) {
  if (!inMonitor) return NotInMonitor();
  for (size_t i = 0; i < data.size(); i += readWriteBlockSize) {
    size_t chunk = std::min(data.size() - i, size_t{readWriteBlockSize});
    if (auto ok = CmdWriteMemory(addr + static_cast<uint32_t>(i), data.subspan(i, chunk)); !ok) {
      return ok;
    }
  }
  return {};
}

// Words go out high byte first, whatever the host's byte order: 0x1004 becomes 10 04.
Status Monitor::WriteMemory(uint32_t addr, std::span<const uint16_t> words) {
  std::vector<uint8_t> bytes;
  bytes.reserve(words.size() * 2);
  for (uint16_t w : words) {
    bytes.push_back(static_cast<uint8_t>(w >> 8));
    bytes.push_back(static_cast<uint8_t>(w));
  }
  return WriteMemory(addr, std::span<const uint8_t>(bytes));
}

Status Monitor::CmdWriteMemory(uint32_t addr, std::span<const uint8_t> data) {
  // WriteMemory never exceeds this limit; the check is for direct callers. It comes before any
  // traffic, so a refused write changes nothing.
  if (data.size() > static_cast<size_t>(readWriteBlockSize)) {
    return Fail(Error::Plain(Sprintf("write of %zu bytes exceeds the limit of %d", data.size(),
                                     readWriteBlockSize)));
  }
  // The monitor takes the address's low half first.
  const auto a = AddrLowHalfFirstBytes(addr);
  std::vector<uint8_t> request(a.begin(), a.end());
  request.insert(request.end(), data.begin(), data.end());

  Status result = receiver_->DoAckCommand(MonCmdWriteMem, request);
  for (int n = 1; n < kChunkAttempts && !result; ++n) {
    out_.Printf("CmdWriteMemory: write failed: %s. Retrying.\n", result.error().text().c_str());
    // Repeating is harmless even if the earlier write did arrive, as the same bytes go to the same
    // address.
    result = receiver_->DoAckCommand(MonCmdWriteMem, request);
  }
  return result;
}

Status Monitor::CmdJump(uint32_t addr) {
  if (!inMonitor) return NotInMonitor();
  // Sent once, unlike the block commands, and inMonitor is left as it is.
  return receiver_->DoAckCommand(MonCmdJmp, BE32Bytes(addr));
}

Status Monitor::CmdResetReceiver() {
  if (!inMonitor) return NotInMonitor();
  if (auto ok = receiver_->SendStxEtxRequest(MonCmdReset, {}); !ok) return ok;
  // Cleared as soon as the request is out, so later memory calls are refused even if changing the
  // line rate below fails.
  inMonitor = false;
  // The receiver restarts its normal firmware; give it time before the line
  // goes back to the user's setting.
  sleeper_.SleepMs(kResetWaitMs);
  return receiver_->useUserBaudRate();
}

void Monitor::Close() { receiver_->Close(); }

Status Monitor::StartMonitor() {
  // The link decides whether there is a receiver to bring in (a dummy link
  // has none); either way monitor mode is on after a success.
  if (auto ok = receiver_->EnterMonitor([this] { return enterMonitorMode(); }); !ok) return ok;
  inMonitor = true;
  return {};
}

Status Monitor::enterMonitorMode() {
  out_.Write("Starting monitor mode...\n");
  auto state = receiver_->ProbeReceiverState();
  if (!state) return Fail(state.error());

  foundInNormalMode = *state == ReceiverNormal;
  if (*state == ReceiverNormal) {
    auto config = CmdGetRuntimeConfig();
    if (!config) return Fail(config.error());
    out_.Printf("PPU Version = %.2f\n", config->BootRomVersion);
    // The options are not used; firmware without the query must still be
    // able to enter the monitor, so a failure is passed over.
    (void)CmdGetOptions();
    const std::array<uint8_t, 1> modeChange = {0x57};
    if (auto ok = receiver_->DoAckCommand(NrmCmdModeChange, modeChange); !ok) return ok;
    if (auto ok = receiver_->useSlowBaudRate(); !ok) return ok;
    if (auto ok = receiver_->waitForMonitor(); !ok) return ok;
  }

  // A monitor that answers the rate request with something other than an
  // ACK still switches; only silence or a link failure ends the entry.
  const std::array<uint8_t, 2> rate = {0x00, 0x0E};
  if (auto ok = receiver_->DoAckCommand(MonCmdBaudRate, rate); !ok && !ok.error().IsProtocol()) {
    return ok;
  }
  if (auto ok = receiver_->useFastBaudRate(); !ok) return ok;
  if (auto ok = receiver_->waitForMonitor(); !ok) return ok;

  // The chip selects go through the guarded memory operations.
  inMonitor = true;
  out_.Write("Setting chip selects...\n");
  if (auto ok = setChipSelects(); !ok) return ok;
  out_.Write("Monitor mode active.\n");
  return {};
}

// Tells the two hardware families apart by writing a pattern and reading it back, then loads the
// chip selects that fit. receiverType is assigned only after all writes of the chosen branch have
// succeeded.
Status Monitor::setChipSelects() {
  const std::array<uint16_t, 2> option = {0x1004, 0x7B71};
  if (auto ok = WriteMemory(kCsOptionReg, std::span<const uint16_t>(option)); !ok) return ok;
  if (auto ok = WriteMemory(kCsTestAddr, std::span<const uint8_t>(kCsTestPattern)); !ok) return ok;
  auto back = ReadMemory(kCsTestAddr, static_cast<int32_t>(kCsTestPattern.size()));
  if (!back) return Fail(back.error());

  // The comparison includes the length, so a short reply counts as a mismatch and selects the
  // other family; a failed read has already returned above.
  if (std::ranges::equal(*back, kCsTestPattern)) {
    out_.Write("SE/SSE/SSi H/W target receiver detected.\n");
    out_.Write("Setting SE/SSE/SSi chip selects...\n");
    // Each pair fills two neighbouring 16-bit registers, here 0xFFFA54 and 0xFFFA56. The cs58 pair
    // replaces the values written to kCsOptionReg before the test.
    const std::array<uint16_t, 2> cs54 = {0x7007, 0x7871};
    const std::array<uint16_t, 1> cs46 = {0x03F5};
    const std::array<uint16_t, 2> cs58 = {0x1004, 0x7BF1};
    if (auto ok = WriteMemory(0xFFFA54, std::span<const uint16_t>(cs54)); !ok) return ok;
    if (auto ok = WriteMemory(0xFFFA46, std::span<const uint16_t>(cs46)); !ok) return ok;
    if (auto ok = WriteMemory(kCsOptionReg, std::span<const uint16_t>(cs58)); !ok) return ok;
    receiverType = ReceiverType4000;
  } else {
    out_.Write("Cheetah/7400 MSi target receiver detected.\n");
    out_.Write("Setting Cheetah/7400 MSi chip selects...\n");
    // Eight words cover 0xFFFA48 to 0xFFFA57 and end just below kCsOptionReg, which therefore
    // keeps the values written before the test.
    const std::array<uint16_t, 8> cs48 = {0x0005, 0x7831, 0x0405, 0x7831,
                                          0x7005, 0x7831, 0x7405, 0x7831};
    if (auto ok = WriteMemory(0xFFFA48, std::span<const uint16_t>(cs48)); !ok) return ok;
    receiverType = ReceiverType4400;
  }
  return {};
}

}  // namespace quern
