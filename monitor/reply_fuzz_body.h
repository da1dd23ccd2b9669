// The body of the receiver-reply fuzzer, shared by the libFuzzer target and a
// unit test that replays hand-made malformed answers through it.
//
// Input layout:
//   byte 0   which operation meets the answers (ReplyFuzzOp, modulo kReplyFuzzOps)
//   byte 1   its parameter (a length or an address byte, per operation)
//   then     answer groups, one delivered on each write the host makes after
//            connecting: a 16-bit length n (high byte first), then n bytes
//            (the last group takes what is left); n = 0 is one second of
//            silence. After the last group the line stays silent.
// kParsers takes everything after byte 1 as the data of a reply instead.
// The receiver is connected first over a FakeLine (the ENQ is answered by
// ACK), so every group meets the operation itself.
#ifndef QUERN_MONITOR_REPLY_FUZZ_BODY_H_
#define QUERN_MONITOR_REPLY_FUZZ_BODY_H_

#include <cstdint>
#include <span>
#include <string>

namespace quern {

enum class ReplyFuzzOp : uint8_t {
  kFramedReply = 0,    // DoStxEtxCommand of a read request
  kAck,                // DoAckCommand of a write request
  kReadChunk,          // Monitor::CmdReadMemory of `param` bytes (0 means 1)
  kReadMemory,         // Monitor::ReadMemory of 4 * `param` bytes
  kIdentification,     // Monitor::GetReceiverInfo
  kRuntimeConfig,      // Monitor::CmdGetRuntimeConfig
  kOptions,            // Monitor::CmdGetOptions
  kProbe,              // ProbeReceiverState
  kCapture,            // CaptureReceiverFirmware
  kParsers,            // the groups' bytes straight into the four data parsers
  kConnect,            // Receiver::Connect meeting the groups from its first write
  kStartMonitor,       // Monitor::StartMonitor from normal mode, as the run flow enters it
  kProgram,            // ProgramReceiver of a small image (its size from `param`), then the
                       // same on the dummy link
  kPrinters,           // GetReceiverInfo, then PrintVersions and PrintOptions
};
inline constexpr int kReplyFuzzOps = 14;

// Runs the operation against the answers and gives its outcome: "ok" plus a
// short summary, or the error's text. Aborts (so the fuzzer reports a crash)
// when an operation fails with an empty error text, or when a result breaks
// its contract (a reply's data outside its buffer, a read chunk longer than a
// reply can carry, a capture block whose end does not match its bytes), when
// a programming that succeeded left the receiver's memory other than the
// image (read back from the write requests on the wire), when a receiver
// entered its monitor without StartMonitor saying so, or when the
// identification printers show a control character of the receiver's.
std::string FuzzReceiverReplies(std::span<const uint8_t> data);

}  // namespace quern

#endif  // QUERN_MONITOR_REPLY_FUZZ_BODY_H_
