// The connected receiver as a Monitor, in normal mode or monitor mode, and
// its access to target memory: reads and writes in chunks with retries, jump
// and reset, and entering the monitor. The normal firmware's queries are
// declared in queries.h, identification in identification.h, firmware
// transfer in transfer.h; the Monitor's own operations for them are here.
//
// The Monitor owns its Receiver for the whole run. Memory moves in exchanges
// of at most readWriteBlockSize bytes, each given up to kChunkAttempts
// attempts. Guarded operations refuse to run outside monitor mode with the
// plain error "receiver not in monitor" and send nothing.
//
// Read-memory request data:  address (4 bytes, big-endian), count (1 byte).
// Read-memory reply (0x92):  address (4 bytes, big-endian), the bytes.
// Write-memory request data: address low 16 bits, then high 16 bits (each
//                            high byte first), then the bytes:
//                            0x00123456 goes out as 34 56 00 12.
// Jump request data:         address (4 bytes, big-endian).
#ifndef QUERN_MONITOR_MONITOR_H_
#define QUERN_MONITOR_MONITOR_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "base/sleeper.h"
#include "monitor/identification.h"
#include "monitor/queries.h"
#include "monitor/receiver.h"

namespace quern {

inline constexpr int readWriteBlockSize = 244;
inline constexpr int kChunkAttempts = 3;
inline constexpr int64_t kResetWaitMs = 2000;

class Monitor {
 public:
  // NewMonitor: receiverType 4000, not Dummy, not inMonitor. `out` and
  // `sleeper` must outlive the Monitor.
  Monitor(std::unique_ptr<Receiver> receiver, Output& out, Sleeper& sleeper);

  // Target memory. Guarded: outside monitor mode the plain error "receiver
  // not in monitor", and nothing is sent.
  //
  // ReadMemory asks for `length` bytes in exchanges of at most 244 bytes, at
  // addr, addr + 244, ...; the result is what the replies carried, in order
  // (its size is not compared with `length`). A length of 0 or less sends
  // nothing. The first failed exchange ends it with that exchange's error and
  // no data.
  Result<std::vector<uint8_t>> ReadMemory(uint32_t addr, int32_t length);
  // One read exchange of 1 to 244 bytes (no guard), up to kChunkAttempts
  // attempts; before each retry it prints "CmdReadMemory: read failed: %v.
  // Retrying.\n". An attempt fails with the link's error, or a ProtocolError:
  // "unexpected response from read memory" (command not 0x92 or status not
  // 0), "short read memory reply: N bytes" (fewer than the 4 address bytes),
  // "address mismatch in read reply. expected 0x%06X, received 0x%06X". After
  // the last attempt its error is returned. Gives the bytes after the address.
  Result<std::vector<uint8_t>> CmdReadMemory(uint32_t addr, uint8_t length);
  // Writes bytes, or 16-bit words laid out high byte first (0x1004 0x7B71
  // goes out as 10 04 7B 71), in exchanges of at most 244 bytes. The first
  // failed exchange ends it with its error; chunks before it stay written.
  // Empty data sends nothing.
  Status WriteMemory(uint32_t addr, std::span<const uint8_t> data);
  Status WriteMemory(uint32_t addr, std::span<const uint16_t> words);
  // One write exchange of at most 244 bytes (no guard; more is a plain error
  // and sends nothing), up to kChunkAttempts attempts, each answered by ACK;
  // before each retry it prints "CmdWriteMemory: write failed: %v.
  // Retrying.\n". Gives the last attempt's error.
  Status CmdWriteMemory(uint32_t addr, std::span<const uint8_t> data);
  // Guarded; one attempt; inMonitor does not change.
  Status CmdJump(uint32_t addr);
  // Guarded. Sends the reset (no answer is read); a failed send leaves
  // inMonitor true. Then leaves monitor mode, waits kResetWaitMs through the
  // Sleeper and returns the port to the user setting (whose error is
  // returned with inMonitor already false).
  Status CmdResetReceiver();
  Status Stop() { return CmdResetReceiver(); }
  // Closes the receiver's port; reports nothing. No guard.
  void Close();

  // Normal-mode queries, not retried; "receiver not in normal mode" in
  // monitor mode, and nothing is sent. A reply with another command or a
  // nonzero status is the ProtocolError "unexpected response to runtime
  // configuration query" / "unexpected response to options query"; a short
  // one, see ParseRuntimeConfig / ParseOptions.
  Result<RuntimeConfig> CmdGetRuntimeConfig();
  Result<Options> CmdGetOptions();

  // Brings the receiver, found in either mode, into its monitor at the fast
  // setting and sets the chip selects for the detected family, printing each
  // step. Over a dummy link (Receiver::NewDummy) it only marks monitor mode
  // (no output, no traffic).
  // Passed over: a failed options query (its result is not used, and
  // firmware without it must still enter the monitor) and a ProtocolError
  // answer to the line-speed request. Every other failure is returned;
  // inMonitor becomes true just before the chip selects are set, so it stays
  // true when setting them fails.
  Status StartMonitor();
  // Writes 0xFFFA58, writes 55 55 AA AA at 0x100000 and reads it back: the
  // same 4 bytes mean SE/SSE/SSi (ReceiverType4000), anything else
  // Cheetah/7400 MSi (ReceiverType4400); then that family's registers.
  Status setChipSelects();

  // Guarded. Reads the identification area, the configuration area and the
  // two checksum words, in that order. Errors: the reads' own, and a short
  // read (see ParseIdentificationArea), e.g. "short read of code segment 1
  // checksum: 2 of 4 bytes". Prints nothing.
  Result<ReceiverInfo> GetReceiverInfo();

  Receiver& receiver() { return *receiver_; }
  Output& out() { return out_; }
  Sleeper& sleeper() { return sleeper_; }

  ReceiverType receiverType = ReceiverType4000;
  bool Dummy = false;  // dummy mode, as data: the link itself behaves as one
  bool inMonitor = false;
  // Set by StartMonitor: the receiver was running its normal firmware (and
  // not already in its monitor) when it was found.
  bool foundInNormalMode = false;

 private:
  // StartMonitor's steps over a link with a receiver behind it.
  Status enterMonitorMode();

  std::unique_ptr<Receiver> receiver_;
  Output& out_;
  Sleeper& sleeper_;
};

inline std::unique_ptr<Monitor> NewMonitor(std::unique_ptr<Receiver> receiver, Output& out,
                                           Sleeper& sleeper) {
  return std::make_unique<Monitor>(std::move(receiver), out, sleeper);
}

}  // namespace quern

#endif  // QUERN_MONITOR_MONITOR_H_
