#include "monitor/receiver.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/strings.h"

namespace quern {

namespace {

// Bytes of zeros that ClearComm sends to flush a half-received packet out of
// the receiver's input.
constexpr size_t kClearCommBytes = 249;
// ENQ tests that waitForMonitor makes before it gives up.
constexpr int kMonitorReadyTests = 30;
// After an answer timed out, how long the line must stay quiet behind the next
// answer before that answer is taken to belong to its own request. Far below
// the one-second read time, so a late answer still in flight is caught.
constexpr int kLateAnswerQuietMs = 100;
// The mode probe reads 2 bytes at 0x80000: address big-endian, then count.
constexpr uint8_t kProbeReadRequest[] = {0x00, 0x08, 0x00, 0x00, 0x02};
// The largest payload a length byte can describe.
constexpr size_t kMaxPacketData = 255;

// ReadFull reports Eof when nothing came and UnexpectedEof when a packet broke off; both mean that
// the rest may still arrive late.
bool IsTimeout(const Error& e) { return e.IsEof() || e.IsUnexpectedEof(); }

Error NotOpen() { return Error::Plain("serial port is not open"); }

}  // namespace

// The Protocol kind matters to callers: EnqAckTest turns such an error into "not ready", while
// other kinds end the probing.
Error newProtocolError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  return Error::Protocol(std::move(text));
}

std::string parityToString(int32_t parity) {
  switch (parity) {
    case kParityNone: return "none";
    case kParityOdd: return "odd";
    case kParityEven: return "even";
    default: return "unknown";
  }
}

Result<std::unique_ptr<Receiver>> Receiver::Connect(const std::string& device, int32_t baud,
                                                    int32_t dataBits, int32_t stopBits,
                                                    const std::string& parity, bool debug,
                                                    PortOpener& opener, Output& out) {
  std::unique_ptr<Receiver> r(new Receiver(&opener, out));
  r->device_ = device;
  r->baud_ = static_cast<uint32_t>(baud);
  r->dataBits_ = static_cast<uint32_t>(dataBits);
  r->stopBits_ = static_cast<uint32_t>(stopBits);
  r->Debug = debug;

  r->portConfig_ = PortConfig{};
  r->portConfig_.device = device;
  r->portConfig_.baud = r->baud_;
  r->portConfig_.data_bits = r->dataBits_;
  r->portConfig_.stop_bits = r->stopBits_;
  r->portConfig_.rts_cts = false;
  r->portConfig_.inter_char_timeout_ms = 1000;
  r->portConfig_.min_read_size = 0;
  r->portConfig_.rs485 = false;

  if (parity == "none") {
    r->parity_ = kParityNone;
  } else if (parity == "odd") {
    r->parity_ = kParityOdd;
  } else if (parity == "even") {
    r->parity_ = kParityEven;
  } else {
    return Fail(Error::Plain("unrecognized parity setting"));
  }
  r->portConfig_.parity = r->parity_;

  auto port = opener.Open(r->portConfig_);
  if (!port) return Fail(port.error());
  r->port_ = std::move(*port);
  r->traceOpenNote();

  if (auto ok = r->ProbePortConfig(); !ok) return Fail(ok.error());
  return r;
}

// For each setting the order matters: switch the port, push out any half-received packet with
// zeros, then ask with ENQ. Silence or a wrong answer moves on to the next setting, whereas a port
// error stops the search. On success the port stays at the setting that answered.
Status Receiver::ProbePortConfig() {
  Status (Receiver::*const settings[])() = {&Receiver::useUserBaudRate,
                                            &Receiver::useFastBaudRate,
                                            &Receiver::useSlowBaudRate};
  for (auto use : settings) {
    if (auto ok = (this->*use)(); !ok) return ok;
    if (auto ok = ClearComm(); !ok) return ok;
    auto ready = EnqAckTest();
    if (!ready) return Fail(ready.error());
    if (*ready) return {};
  }
  return Fail(Error::Plain("can't find receiver"));
}

Status Receiver::reconfigurePort(uint32_t baud, uint32_t dataBits, uint32_t stopBits,
                                 int32_t parity) {
  portConfig_.baud = baud;
  portConfig_.data_bits = dataBits;
  portConfig_.stop_bits = stopBits;
  portConfig_.parity = parity;
  // The old port is closed by the reopen, which keeps the device locked.
  auto port = opener_->Reopen(std::move(port_), portConfig_);
  if (!port) return Fail(port.error());
  port_ = std::move(*port);
  traceOpenNote();
  return {};
}

// A rate change reopens the port and would repeat the same note, so a note equal to the last one
// is skipped. Needs an open port.
void Receiver::traceOpenNote() {
  std::string note = port_->OpenNote();
  if (note.empty() || note == tracedNote_) return;
  tracedNote_ = note;
  debugLog("Port Note: %s", note.c_str());
}

Status Receiver::useUserBaudRate() {
  // The numbers as stored, so that the line names the rate the port is given.
  out_.Printf("Reconfiguring port to user baud rate: %u %s-%u-%u\n", baud_,
              parityToString(parity_).c_str(), dataBits_, stopBits_);
  return reconfigurePort(baud_, dataBits_, stopBits_, parity_);
}

Status Receiver::useFastBaudRate() {
  out_.Write("Reconfiguring port to fast baud rate: 38400 n-8-1\n");
  // The line reads n-8-1, but the port is opened with odd parity.
  return reconfigurePort(kFastBaud, 8, 1, kParityOdd);
}

Status Receiver::useSlowBaudRate() {
  out_.Write("Reconfiguring port to slow monitor baud rate: 9600 n-8-1\n");
  return reconfigurePort(kSlowBaud, 8, 1, kParityNone);
}

Status Receiver::ClearComm() {
  const std::vector<uint8_t> zeros(kClearCommBytes, 0);
  if (auto n = Write(zeros); !n) return Fail(n.error());
  if (port_) (void)port_->Flush();
  return {};
}

// Gives true for a trusted ACK, false for silence or another answer, and an error when the port
// fails. The result of the write is dropped, so the outcome rests on the read.
Result<bool> Receiver::EnqAckTest() {
  dropStaleInput();
  const uint8_t enq = ENQ;
  (void)Write(std::span<const uint8_t>(&enq, 1));
  uint8_t answer = 0;
  auto n = Read(std::span<uint8_t>(&answer, 1));
  if (n && *n >= 1 && answer == ACK) {
    auto trusted = checkLateAnswer();
    if (!trusted) {
      // Stray bytes behind the ACK: it may not answer this ENQ.
      if (trusted.error().IsProtocol()) return false;
      return Fail(trusted.error());
    }
    return true;
  }
  if (!n && n.error().IsEof()) {
    // The ACK may still be under way; this makes the next answer go through the quiet check.
    lastAnswerTimedOut_ = true;
    return false;
  }
  if (n) return false;
  return Fail(n.error());
}

Result<size_t> Receiver::Write(std::span<const uint8_t> bytes) {
  if (!port_) return Fail(NotOpen());
  debugLog("Port Write: %s", HexBytes(bytes).c_str());
  return port_->Write(bytes);
}

Result<size_t> Receiver::Read(std::span<uint8_t> buffer) {
  if (!port_) return Fail(NotOpen());
  auto n = port_->Read(buffer);
  if (n) debugLog("Port Read: %s", HexBytes(buffer).c_str());
  return n;
}

Result<size_t> Receiver::ReadFull(std::span<uint8_t> buffer) {
  if (!port_) return Fail(NotOpen());
  size_t got = 0;
  while (got < buffer.size()) {
    auto n = port_->Read(buffer.subspan(got));
    if (!n && !n.error().IsEof()) return Fail(n.error());
    if (!n || *n == 0) return Fail(got == 0 ? Error::Eof() : Error::UnexpectedEof());
    got += *n;
  }
  debugLog("Port ReadFull: %s", HexBytes(buffer).c_str());
  return got;
}

void Receiver::debugLog(const char* format, ...) {
  // Callers build their arguments, hex dumps included, even when Debug is off.
  if (!Debug) return;
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  out_.Write("    " + text + "\n");
}

Status Receiver::SendStxEtxRequest(uint8_t command, std::span<const uint8_t> data) {
  // The length travels in one byte, so a longer payload would wrap and describe a shorter packet.
  if (data.size() > kMaxPacketData) {
    return Fail(Error::Plain(Sprintf("request data too long: %zu bytes", data.size())));
  }
  std::vector<uint8_t> packet;
  packet.reserve(data.size() + 6);
  packet.push_back(STX);
  packet.push_back(0x00);  // requests always carry status 0
  packet.push_back(command);
  packet.push_back(static_cast<uint8_t>(data.size()));
  packet.insert(packet.end(), data.begin(), data.end());
  // The sum leaves out STX and wraps at 256. For the mode probe, 00 + 82 + 05 + 00 + 08 + 00 + 00
  // + 02 gives 91 (hex).
  uint8_t sum = 0;
  for (size_t i = 1; i < packet.size(); ++i) sum = static_cast<uint8_t>(sum + packet[i]);
  packet.push_back(sum);
  packet.push_back(ETX);

  // Done right before the write, so that bytes left from an earlier exchange are not read as this
  // request's answer.
  dropStaleInput();
  if (auto n = Write(packet); !n) return Fail(n.error());
  return {};
}

Status Receiver::DoAckCommand(uint8_t command, std::span<const uint8_t> data) {
  if (auto ok = SendStxEtxRequest(command, data); !ok) return ok;
  return ReadAckReply();
}

Status Receiver::ReadAckReply() {
  uint8_t answer = 0;
  auto n = Read(std::span<uint8_t>(&answer, 1));
  if (!n) {
    if (IsTimeout(n.error())) lastAnswerTimedOut_ = true;
    return Fail(n.error());
  }
  // A wrong byte is an answer, not a timeout, so lastAnswerTimedOut_ is left as it was.
  if (*n != 1 || answer != ACK) return Fail(newProtocolError("ack not received"));
  return checkLateAnswer();
}

Result<CommandReply> Receiver::DoStxEtxCommand(uint8_t command, std::span<const uint8_t> data) {
  if (auto ok = SendStxEtxRequest(command, data); !ok) return Fail(ok.error());
  return ReadStxEtxReply();
}

Result<CommandReply> Receiver::ReadStxEtxReply() {
  // Shared with the reply, whose Data is a view into it. A copy of the span alone must not outlive
  // the replies that hold the buffer.
  auto buffer = std::make_shared<std::array<uint8_t, MAXPACKETLLEN>>();
  buffer->fill(0);
  std::span<uint8_t> buf(*buffer);

  auto noteTimeout = [this](const Error& e) {
    if (IsTimeout(e)) lastAnswerTimedOut_ = true;
    return Fail(e);
  };

  // The header comes first because its fourth byte tells how much more to read.
  if (auto n = ReadFull(buf.first(4)); !n) return noteTimeout(n.error());
  // The rest of the input stays unread here; the next request drops what has arrived by then.
  if (buf[0] != STX) {
    out_.Printf("expected STX received: %02X\n", buf[0]);
    return Fail(newProtocolError("expected STX received: %02X", buf[0]));
  }
  const size_t length = buf[3];
  // Two more than the data, for checksum and ETX: length 3 reads 5 bytes, 9 in the whole packet.
  // With length 255 the packet takes 261 bytes, so MAXPACKETLLEN must be at least that.
  if (auto n = ReadFull(buf.subspan(4, length + 2)); !n) return noteTimeout(n.error());

  uint8_t sum = 0;
  // Covers the same bytes as in SendStxEtxRequest: status, command, length and data. With length 0
  // that is buf[1] to buf[3], with the checksum in buf[4].
  for (size_t i = 1; i < 4 + length; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
  if (sum != buf[4 + length]) {
    return Fail(newProtocolError("bad checksum. received: %02X expected: %02X", buf[4 + length],
                                 sum));
  }
  if (buf[5 + length] != ETX) {
    return Fail(newProtocolError("expected ETX received: %02X", buf[5 + length]));
  }
  // Even a well-formed packet is refused if more bytes follow a recent timeout, as it may answer
  // the earlier request.
  if (auto ok = checkLateAnswer(); !ok) return Fail(ok.error());

  CommandReply reply;
  // The status is passed on unjudged; callers must check it along with the command.
  reply.Status = buf[1];
  reply.Command = buf[2];
  reply.Data = std::span<const uint8_t>(buffer->data() + 4, length);
  reply.buffer = std::move(buffer);
  return reply;
}

// There is no pause between tests: a silent line is paced by the read timeout, while a wrong
// answer uses up a test at once.
Status Receiver::waitForMonitor() {
  out_.Write("Waiting for monitor to become ready...\n");
  for (int i = 0; i < kMonitorReadyTests; ++i) {
    auto ready = EnqAckTest();
    if (!ready) return Fail(ready.error());
    if (*ready) return {};
  }
  return Fail(Error::Plain("timed out waiting for monitor"));
}

// A valid packet other than a read acknowledgement with status 0 means normal mode. Silence or a
// broken packet gives an error, not a state.
Result<ReceiverState> Receiver::ProbeReceiverState() {
  out_.Write("Preforming dummy read to determine monitor state...\n");
  auto reply = DoStxEtxCommand(MonCmdReadMem, kProbeReadRequest);
  if (!reply) return Fail(reply.error());
  if (reply->Command == MonCmdReadMemAck && reply->Status == 0) {
    out_.Write("Receiver appears to be in monitor mode.\n");
    return ReceiverInMonitor;
  }
  out_.Write("Receiver appears to be in normal mode.\n");
  return ReceiverNormal;
}

void Receiver::Close() {
  // Makes a second call harmless; after the first, reads and writes report that the port is not
  // open.
  if (!port_) return;
  (void)port_->Close();
  port_.reset();
}

void Receiver::dropStaleInput() {
  if (!port_) return;
  // A discard that fails leaves the error to the write that follows.
  auto dropped = port_->DiscardInput(0);
  if (dropped && !dropped->empty()) debugLog("Port Discard: %s", HexBytes(*dropped).c_str());
}

Status Receiver::checkLateAnswer() {
  if (!lastAnswerTimedOut_ || !port_) return {};
  auto dropped = port_->DiscardInput(kLateAnswerQuietMs);
  if (!dropped) return Fail(dropped.error());
  if (!dropped->empty()) {
    debugLog("Port Discard: %s", HexBytes(*dropped).c_str());
    // More came behind the answer: it may be the late answer of the request
    // that timed out, and this request's own answer what followed.
    return Fail(newProtocolError("stray bytes after answer: %s", HexBytes(*dropped).c_str()));
  }
  lastAnswerTimedOut_ = false;
  return {};
}

}  // namespace quern
