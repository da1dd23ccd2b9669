/*
 * Plays a serial line in memory for tests. A write is recorded and then either handed to the
 * responder or answered by moving the next scripted group into the inbox, while injected items go
 * there directly. Reads and discards consume the inbox from the front. FakePort adds only the
 * closed state, so ports opened one after another by FakeOpener share one line with its script,
 * inbox and records.
 */
#include "serial/fake_serial_port.h"

#include <algorithm>

namespace quern {

// An empty reply still forms a group and uses up one write, but DoWrite() drops its empty item, so
// the host gets no answer.
void FakeLine::QueueReply(std::vector<uint8_t> bytes) {
  Item item;
  item.bytes = std::move(bytes);
  script_.push_back(Group{std::move(item)});
}

void FakeLine::QueueSilence() {
  Item item;
  item.kind = Item::Kind::kSilence;
  script_.push_back(Group{std::move(item)});
}

void FakeLine::QueueGroup(Group group) { script_.push_back(std::move(group)); }

void FakeLine::Inject(std::vector<uint8_t> bytes) {
  // An empty item would make one read succeed with 0 bytes instead of failing with EOF.
  if (bytes.empty()) return;
  Item item;
  item.bytes = std::move(bytes);
  inbox_.push_back(std::move(item));
}

void FakeLine::InjectSilence() {
  Item item;
  item.kind = Item::Kind::kSilence;
  inbox_.push_back(std::move(item));
}

void FakeLine::InjectError(Error error) {
  Item item;
  item.kind = Item::Kind::kError;
  item.error = std::move(error);
  inbox_.push_back(std::move(item));
}

std::vector<uint8_t> FakeLine::AllWritten() const {
  std::vector<uint8_t> all;
  for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
  return all;
}

// Also counts bytes queued behind a silence or an error, which DoDiscard() would not reach.
size_t FakeLine::PendingBytes() const {
  size_t n = 0;
  for (const auto& item : inbox_) n += item.bytes.size();
  return n;
}

Result<size_t> FakeLine::DoRead(std::span<uint8_t> buffer) {
  // Empty byte items never stay in the inbox.
  if (inbox_.empty()) return Fail(Error::Eof());
  Item& front = inbox_.front();
  switch (front.kind) {
    case Item::Kind::kSilence:
      inbox_.pop_front();
      return Fail(Error::Eof());
    case Item::Kind::kError: {
      // The error is copied out first because pop_front() destroys the item that front refers to.
      // An error item placed in a group by hand must have its error set, as it is dereferenced
      // unchecked.
      Error e = *front.error;
      inbox_.pop_front();
      return Fail(std::move(e));
    }
    case Item::Kind::kBytes:
      break;
  }
  // One read takes from one item only. A 5-byte item read with a 3-byte buffer gives 3 bytes, then
  // 2, even if more items wait behind it.
  size_t n = std::min(buffer.size(), front.bytes.size());
  std::copy_n(front.bytes.begin(), n, buffer.begin());
  front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  if (front.bytes.empty()) inbox_.pop_front();
  return n;
}

Result<size_t> FakeLine::DoWrite(std::span<const uint8_t> bytes) {
  // The failure applies once. The failed write is not recorded and uses up no scripted group.
  if (write_failure_) {
    Error e = *write_failure_;
    write_failure_.reset();
    return Fail(std::move(e));
  }
  writes_.emplace_back(bytes.begin(), bytes.end());
  if (responder_) {
    responder_(bytes, *this);
  } else if (!script_.empty()) {
    Group group = std::move(script_.front());
    script_.pop_front();
    for (auto& item : group) {
      if (item.kind == Item::Kind::kBytes && item.bytes.empty()) continue;
      inbox_.push_back(std::move(item));
    }
  }
  return bytes.size();
}

std::vector<uint8_t> FakeLine::DoDiscard(int quiet_ms) {
  ++discards_;
  discard_quiet_ms_.push_back(quiet_ms);
  // Bytes already waiting are those before the first silence. With a quiet
  // period, a silence ends the discard as well: the line went quiet.
  std::vector<uint8_t> dropped;
  // The silence or error that stops the loop stays in the inbox, so the next read still meets it.
  while (!inbox_.empty() && inbox_.front().kind == Item::Kind::kBytes) {
    auto& b = inbox_.front().bytes;
    dropped.insert(dropped.end(), b.begin(), b.end());
    inbox_.pop_front();
  }
  return dropped;
}

Result<void> FakeLine::NoteOpen(const PortConfig& config) {
  // A failed open is not added to opens_, and the next attempt can succeed.
  if (open_failure_) {
    Error e = *open_failure_;
    open_failure_.reset();
    return Fail(std::move(e));
  }
  opens_.push_back(config);
  return {};
}

Result<size_t> FakePort::Read(std::span<uint8_t> buffer) {
  if (closed_) return Fail(Error::Plain("fake port: read after close"));
  return line_.DoRead(buffer);
}

Result<size_t> FakePort::Write(std::span<const uint8_t> bytes) {
  if (closed_) return Fail(Error::Plain("fake port: write after close"));
  return line_.DoWrite(bytes);
}

Status FakePort::Flush() {
  line_.NoteFlush();
  return {};
}

Result<std::vector<uint8_t>> FakePort::DiscardInput(int quiet_ms) {
  if (closed_) return Fail(Error::Plain("fake port: discard after close"));
  return line_.DoDiscard(quiet_ms);
}

Status FakePort::Close() {
  // A second close fails without being counted, so closes() is the number of ports closed.
  if (closed_) return Fail(Error::Plain("fake port: already closed"));
  closed_ = true;
  line_.NoteClose();
  return {};
}

Result<std::unique_ptr<SerialPort>> FakeOpener::Open(const PortConfig& config) {
  if (auto ok = line_.NoteOpen(config); !ok) return Fail(ok.error());
  // The port keeps a reference to the line, so the line must outlive it.
  return std::unique_ptr<SerialPort>(std::make_unique<FakePort>(line_));
}

}  // namespace quern
