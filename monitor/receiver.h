// The host's end of the serial line to one receiver, and the packet protocol
// that both the normal firmware and the boot monitor speak.
//
// Packet layout, the same for requests and replies (n data bytes):
//   STX(0x02) status command length(n) data[n] checksum ETX(0x03)
// checksum = (status + command + length + data...) mod 256; STX and ETX are
// not summed. A packet is n + 6 bytes. Requests always carry status 0.
//
// The receiver reads nothing ahead: every request goes out in one write and
// every answer is read straight from the port, one ACK byte or one framed
// reply in two reads of exact size (4-byte header, then length + 2 bytes).
//
// Before each request (framed or ENQ) input already waiting is dropped: in a
// strict request-and-answer exchange it can only be a stale answer. After an
// answer that came following a timed-out one, the line is also given a short
// quiet period, dropping what comes, so a late answer cannot pair with a
// later request. Dropped bytes are traced under Debug.
#ifndef QUERN_MONITOR_RECEIVER_H_
#define QUERN_MONITOR_RECEIVER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "base/sleeper.h"
#include "serial/serial_port.h"

namespace quern {

// Control bytes.
inline constexpr uint8_t ENQ = 0x05;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ETX = 0x03;

// Size of the buffer that receives one reply: 4 header bytes, at most 255
// data bytes and 2 trailer bytes.
inline constexpr size_t MAXPACKETLLEN = 261;

// Command codes of the normal firmware.
inline constexpr uint8_t NrmCmdGetSerial = 0x06;
inline constexpr uint8_t NrmCmdRSerial = 0x07;
inline constexpr uint8_t NrmCmdGetOpt = 0x4A;
inline constexpr uint8_t NrmCmdRetOpt = 0x4B;
inline constexpr uint8_t NrmCmdModeChange = 0x87;  // data 0x57, answered by ACK
// Command codes of the boot monitor.
inline constexpr uint8_t MonCmdWriteMem = 0x80;    // answered by ACK
inline constexpr uint8_t MonCmdReadMem = 0x82;     // answered by MonCmdReadMemAck
inline constexpr uint8_t MonCmdReadMemAck = 0x92;
inline constexpr uint8_t MonCmdBaudRate = 0x86;    // data 00 0E, answered by ACK
inline constexpr uint8_t MonCmdReset = 0x88;       // not answered
inline constexpr uint8_t MonCmdJmp = 0x89;         // answered by ACK

// The pause after each record of a firmware write in dummy mode, so that a
// dry run shows its progress the way a real write does.
inline constexpr int64_t kDummyRecordMs = 1;

// The fixed line settings of the boot monitor.
inline constexpr uint32_t kFastBaud = 38400;
inline constexpr uint32_t kSlowBaud = 9600;

// Result of the mode probe.
enum ReceiverState : int32_t {
  ReceiverUnexpected = 0,
  ReceiverUnresponsive = 1,
  ReceiverNormal = 2,
  ReceiverInMonitor = 3,
};

// A decoded framed reply. Data views the reply's own zero-filled buffer of
// MAXPACKETLLEN bytes from offset 4, exactly `length` bytes; copies share
// the buffer, so Data stays valid as long as any copy lives.
struct CommandReply {
  uint8_t Status = 0;
  uint8_t Command = 0;
  std::span<const uint8_t> Data;
  std::shared_ptr<const std::array<uint8_t, MAXPACKETLLEN>> buffer;
};

// A ProtocolError is an Error of kind kProtocol.
Error newProtocolError(const char* format, ...) QUERN_PRINTF_FORMAT(1, 2);

// "none", "odd" or "even" for a parity mode (anything else: "unknown").
std::string parityToString(int32_t parity);

// The real link goes to a serial device. Dummy mode is one more link, made by
// NewDummy, that overrides what differs when no receiver is on the line; the
// code above calls the same operations either way.
class Receiver {
 public:
  virtual ~Receiver() = default;

  // Opens the device at the user setting and finds the receiver at the user,
  // fast or slow setting (ProbePortConfig). The parity text must be exactly
  // "none", "odd" or "even", else "unrecognized parity setting" and nothing
  // is opened. `opener` and `out` must outlive the Receiver. The rate, data
  // bits and stop bits are stored as unsigned 32-bit numbers (a rate of -9600
  // becomes 4294967296 - 9600 = 4294957696); the user line prints and the port
  // is given those stored numbers. A rate the port cannot set fails the open
  // with the port's error, before anything is sent.
  static Result<std::unique_ptr<Receiver>> Connect(const std::string& device, int32_t baud,
                                                   int32_t dataBits, int32_t stopBits,
                                                   const std::string& parity, bool debug,
                                                   PortOpener& opener, Output& out);

  // A Receiver in dummy state (Dummy set): no device. Writes send nothing and
  // report the whole length (traced under Debug); acknowledged commands
  // succeed without reading; reading a reply fails at once with "no reply in
  // dummy mode"; switching settings, flushing and closing do nothing and print
  // nothing; EnterMonitor only succeeds; PaceRecord sleeps kDummyRecordMs.
  static std::unique_ptr<Receiver> NewDummy(Output& out, bool debug = false);

  // Tries the user, fast and slow settings in turn (ClearComm, EnqAckTest
  // each); leaves the port at the first that answers; "can't find receiver"
  // when none does (port left at the slow setting).
  Status ProbePortConfig();
  // Closes the port and opens it anew with these settings.
  virtual Status reconfigurePort(uint32_t baud, uint32_t dataBits, uint32_t stopBits,
                                 int32_t parity);
  // Each prints its line, then reconfigures. The fast setting opens the port
  // with odd parity although its line reads n-8-1.
  virtual Status useUserBaudRate();
  virtual Status useFastBaudRate();
  virtual Status useSlowBaudRate();
  // Writes 249 zero bytes and pushes output out to the device.
  Status ClearComm();
  // Sends ENQ; true when the answer is ACK. Silence (EOF) or another byte is
  // false without error; any other read error is returned.
  Result<bool> EnqAckTest();

  // Raw transfer with tracing. Without a port (a failed reopen): the plain
  // error "serial port is not open".
  virtual Result<size_t> Write(std::span<const uint8_t> bytes);
  virtual Result<size_t> Read(std::span<uint8_t> buffer);
  // Fills the buffer: "EOF" if no byte came, "unexpected EOF" if some did.
  virtual Result<size_t> ReadFull(std::span<uint8_t> buffer);
  // Prints four spaces, the formatted text and a newline when Debug is set.
  void debugLog(const char* format, ...) QUERN_PRINTF_FORMAT(2, 3);

  // Packet protocol. data holds at most 255 bytes.
  Status SendStxEtxRequest(uint8_t command, std::span<const uint8_t> data);
  virtual Status DoAckCommand(uint8_t command, std::span<const uint8_t> data);
  // "EOF" on silence; ProtocolError "ack not received" for another byte.
  Status ReadAckReply();
  Result<CommandReply> DoStxEtxCommand(uint8_t command, std::span<const uint8_t> data);
  // Checks STX, checksum, ETX in that order (ProtocolErrors with the exact
  // texts); a bad STX also prints "expected STX received: %02X" whatever Debug.
  Result<CommandReply> ReadStxEtxReply();
  // Up to 30 ENQ tests; "timed out waiting for monitor".
  Status waitForMonitor();
  // ReceiverInMonitor or ReceiverNormal; an error means ReceiverUnresponsive.
  Result<ReceiverState> ProbeReceiverState();

  // Closes the port, ignoring the outcome. Nothing happens without a port.
  void Close();

  // What the Monitor leaves to the link. EnterMonitor brings the receiver
  // into its monitor: this link runs `handshake` (the Monitor's entry steps)
  // and gives its result. PaceRecord runs after each record of a firmware
  // write: this link adds no pause.
  virtual Status EnterMonitor(const std::function<Status()>& handshake) { return handshake(); }
  virtual void PaceRecord(Sleeper& /*sleeper*/) {}

  const PortConfig& portConfig() const { return portConfig_; }
  const std::string& device() const { return device_; }

  bool Debug = false;
  bool Dummy = false;  // set by NewDummy; data for those who show the mode

 protected:
  Receiver(PortOpener* opener, Output& out) : opener_(opener), out_(out) {}

 private:
  // Drops stale input before a request (see the file comment).
  void dropStaleInput();
  // After an answer that followed a timed-out one: waits for a short quiet
  // period, dropping what comes. Bytes dropped there make the answer
  // untrustworthy: ProtocolError "stray bytes after answer: % 02X".
  Status checkLateAnswer();
  // Traces what the port passed over when it was opened ("Port Note: ..."),
  // once for each different note.
  void traceOpenNote();

  PortOpener* opener_;  // null in dummy state
  Output& out_;
  std::unique_ptr<SerialPort> port_;
  std::string device_;
  uint32_t baud_ = 0;
  uint32_t dataBits_ = 8;
  uint32_t stopBits_ = 1;
  int32_t parity_ = kParityNone;
  PortConfig portConfig_;
  bool lastAnswerTimedOut_ = false;
  std::string tracedNote_;
};

}  // namespace quern

#endif  // QUERN_MONITOR_RECEIVER_H_
