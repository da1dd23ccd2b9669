// A scripted serial line for unit tests: no device, no real waits.
//
// The test scripts what the receiver answers. Each answer group queued with
// QueueReply() is delivered when the host makes its next write, so answers
// scripted up front are not "already waiting" before their request is sent
// (the link drops such stale input). Inject() puts bytes on the line at once,
// as a late or stray answer would. A silence item makes one read fail with
// "EOF" immediately, as a real port does after one second without data.
// A responder, when set, replaces the script: it sees every write and may
// Inject() answers, playing a tiny receiver.
#ifndef QUERN_SERIAL_FAKE_SERIAL_PORT_H_
#define QUERN_SERIAL_FAKE_SERIAL_PORT_H_

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "serial/serial_port.h"

namespace quern {

class FakeLine {
 public:
  // One thing a read can meet.
  struct Item {
    enum class Kind { kBytes, kSilence, kError } kind = Kind::kBytes;
    std::vector<uint8_t> bytes;
    std::optional<Error> error;
  };
  using Group = std::vector<Item>;
  using Responder = std::function<void(std::span<const uint8_t> written, FakeLine& line)>;

  // Answer groups, one per future write, delivered in order.
  void QueueReply(std::vector<uint8_t> bytes);  // a group of these bytes
  void QueueSilence();                          // a group of one silence
  void QueueGroup(Group group);                 // any mix
  void QueueNothing() { QueueGroup({}); }       // a write that gets no answer at all

  // Puts items on the line now, readable by the next read.
  void Inject(std::vector<uint8_t> bytes);
  void InjectSilence();
  void InjectError(Error error);

  void SetResponder(Responder responder) { responder_ = std::move(responder); }

  // Failures of the next write / next open.
  void FailNextWrite(Error error) { write_failure_ = std::move(error); }
  void FailNextOpen(Error error) { open_failure_ = std::move(error); }
  // What every port opened from now on reports as its OpenNote().
  void SetOpenNote(std::string note) { open_note_ = std::move(note); }
  const std::string& open_note() const { return open_note_; }

  // What happened.
  const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
  std::vector<uint8_t> AllWritten() const;
  const std::vector<PortConfig>& opens() const { return opens_; }
  int closes() const { return closes_; }
  int flushes() const { return flushes_; }
  int discards() const { return discards_; }
  // The quiet period asked for by each discard, in order.
  const std::vector<int>& discard_quiet_ms() const { return discard_quiet_ms_; }
  // Bytes still waiting on the line.
  size_t PendingBytes() const;
  // Answer groups not delivered yet.
  size_t UndeliveredGroups() const { return script_.size(); }

  // Used by FakePort.
  Result<size_t> DoRead(std::span<uint8_t> buffer);
  Result<size_t> DoWrite(std::span<const uint8_t> bytes);
  std::vector<uint8_t> DoDiscard(int quiet_ms);
  void NoteFlush() { ++flushes_; }
  void NoteClose() { ++closes_; }
  Result<void> NoteOpen(const PortConfig& config);

 private:
  std::deque<Group> script_;
  std::deque<Item> inbox_;
  Responder responder_;
  std::optional<Error> write_failure_;
  std::optional<Error> open_failure_;
  std::string open_note_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<PortConfig> opens_;
  int closes_ = 0;
  int flushes_ = 0;
  int discards_ = 0;
  std::vector<int> discard_quiet_ms_;
};

// A port over a FakeLine. Reads and writes after Close() fail.
class FakePort : public SerialPort {
 public:
  explicit FakePort(FakeLine& line) : line_(line) {}
  Result<size_t> Read(std::span<uint8_t> buffer) override;
  Result<size_t> Write(std::span<const uint8_t> bytes) override;
  Status Flush() override;
  Result<std::vector<uint8_t>> DiscardInput(int quiet_ms) override;
  Status Close() override;
  std::string OpenNote() const override { return line_.open_note(); }

 private:
  FakeLine& line_;
  bool closed_ = false;
};

// Opens FakePorts over one FakeLine, recording each configuration.
class FakeOpener : public PortOpener {
 public:
  explicit FakeOpener(FakeLine& line) : line_(line) {}
  Result<std::unique_ptr<SerialPort>> Open(const PortConfig& config) override;

 private:
  FakeLine& line_;
};

}  // namespace quern

#endif  // QUERN_SERIAL_FAKE_SERIAL_PORT_H_
