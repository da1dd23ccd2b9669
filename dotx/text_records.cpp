/*
 * Turns text lines into image blocks on the way in, and bytes into hexadecimal text on the way
 * out. A format reader pulls a line from LineReader, decodes it with DecodeRecord and hands the
 * data to RecordImage, which asks the same LineReader for the line number and the input left; so a
 * record must be added before the next line is fetched. Finish then gives up the image. Writers
 * fill lines in place through Reserve, PutHex and Commit, and must end with Flush, since
 * destroying a BufferedWriter writes nothing.
 */
#include "dotx/text_records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/strings.h"

namespace quern {
namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// Characters that are no digit map to -1, whose sign bit survives an OR: DecodeRecord can test
// both digits of a pair at once.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<int8_t>(10 + i);
    t['a' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Every byte's two digits, so that a byte costs one copy.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = kHexDigits[i >> 4];
    t[2 * i + 1] = kHexDigits[i & 0xF];
  }
  return t;
}();

}  // namespace

LineReader::LineReader(ByteReader& in, std::string name)
    : in_(in), name_(std::move(name)), input_size_(in.Remaining()),
      buf_(new char[kWindowSize]) {}

// Gives 0, not a wrapped huge number, when more input arrived than the reader announced at the
// start.
std::optional<uint64_t> LineReader::Remaining() const {
  if (!input_size_) return std::nullopt;
  return *input_size_ > consumed_ ? *input_size_ - consumed_ : 0;
}

Error LineReader::LineError(const std::string& what) const {
  return Error::Format(Sprintf("%s:%llu: %s", name_.c_str(), static_cast<unsigned long long>(line_),
                               what.c_str()));
}

// Searches the window for LF; without one it moves the unfinished line to the front, reads more
// behind it and tries again. That move is what ends the life of the view returned before.
Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    const char* start = buf_.get() + pos_;
    if (const void* nl = std::memchr(start, '\n', len_ - pos_)) {
      size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
      ++line_;
      pos_ += n + 1;
      consumed_ += n + 1;
      // The length is checked before the CR is dropped, so a CR counts: 4096 characters and a CR
      // are too long.
      if (n > kMaxLineLength) return Fail(LineError("line too long"));
      if (n > 0 && start[n - 1] == '\r') --n;
      return std::string_view(start, n);
    }
    if (eof_) {
      // Past this test at least one character is left, which makes start[n - 1] below valid.
      if (pos_ == len_) return std::nullopt;
      size_t n = len_ - pos_;
      ++line_;
      pos_ = len_;
      consumed_ += n;
      if (n > kMaxLineLength) return Fail(LineError("line too long"));
      if (start[n - 1] == '\r') --n;
      return std::string_view(start, n);
    }
    // Keep the unfinished line and read more behind it.
    if (len_ - pos_ > kMaxLineLength) {
      // The line has not been counted yet; without this the error would name the line before it.
      ++line_;
      return Fail(LineError("line too long"));
    }
    // At most 4096 characters are kept, so the read below has at least 61440 bytes of room, and a
    // result of 0 means the end of input rather than a full buffer.
    std::memmove(buf_.get(), start, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    auto got = in_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.get()) + len_,
                                           kWindowSize - len_));
    if (!got) return Fail(got.error());
    if (*got == 0) eof_ = true;
    len_ += *got;
  }
}

Result<std::span<uint8_t>> DecodeRecord(const LineReader& lines, std::string_view digits,
                                        size_t min_bytes, std::span<uint8_t> out) {
  // These three checks bound the loop: it reads whole pairs and cannot write past `out`.
  if (digits.size() % 2 != 0) return Fail(lines.LineError("odd number of hex digits"));
  if (digits.size() < 2 * min_bytes) return Fail(lines.LineError("record too short"));
  if (digits.size() > 2 * out.size()) return Fail(lines.LineError("record too long"));
  const size_t n = digits.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    const int hi = kHexValue[static_cast<uint8_t>(digits[2 * i])];
    const int lo = kHexValue[static_cast<uint8_t>(digits[2 * i + 1])];
    if ((hi | lo) < 0) {
      // Points at the first bad digit of the pair: in "0G" the high digit is fine, so the second
      // is quoted.
      const size_t bad = hi < 0 ? 2 * i : 2 * i + 1;
      return Fail(lines.LineError("bad hex digit " + Quote(digits.substr(bad, 1))));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out.first(n);
}

Error BadChecksum(const LineReader& lines, uint8_t stored, uint8_t computed) {
  return lines.LineError(Sprintf("bad checksum: stored %02X, computed %02X", stored, computed));
}

char* PutHexBytes(char* p, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    std::memcpy(p, &kHexPairs[2 * b], 2);
    p += 2;
  }
  return p;
}

// Fills from the right, so leading zeros appear by themselves and digits that do not fit are
// dropped: 0x12345 with 4 digits gives "2345".
char* PutHex(char* p, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = kHexDigits[v & 0xF];
    v >>= 4;
  }
  return p + digits;
}

Error RecordImage::Overlap(uint64_t start, uint64_t end, const Run& other) const {
  const std::string where =
      other.first_line == other.last_line
          ? Sprintf("line %llu", static_cast<unsigned long long>(other.first_line))
          : Sprintf("lines %llu-%llu", static_cast<unsigned long long>(other.first_line),
                    static_cast<unsigned long long>(other.last_line));
  return lines_.LineError(Sprintf("data at %08llX-%08llX overlaps data from %s",
                                  static_cast<unsigned long long>(start),
                                  static_cast<unsigned long long>(end - 1), where.c_str()));
}

// Files the open run among the closed ones. A closed run is never extended: a later record that
// starts at its end opens a new block, which keeps input order.
void RecordImage::CloseRun() {
  if (!open_) return;
  closed_.emplace(current_start_, current_);
  std::vector<uint8_t>& bytes = image_.Blocks.back().Bytes;
  // A run reserved room for the rest of the input; give back what is
  // clearly too much. Room that is never touched costs no memory, but each
  // run touches at least a page of its own: many small runs that kept
  // their room would cost a page each (4 KiB for a 16-byte record).
  if (bytes.capacity() - bytes.size() > size_t{4096} + bytes.size() / 2) {
    // For a 16-byte run this happens when more than 4104 bytes are spare (4096 + 16 / 2).
    bytes.shrink_to_fit();
  }
  open_ = false;
}

// Every overlap check comes before the bytes are stored, so a refused record adds no data to the
// image.
Status RecordImage::Add(uint64_t addr, std::span<const uint8_t> data) {
  if (data.empty()) return {};
  const uint64_t end = addr + data.size();
  // An end of exactly 2^32 is allowed: 16 bytes at FFFFFFF0 fit, 17 do not.
  if (end > kAddressSpace) return Fail(lines_.LineError("data runs past address FFFFFFFF"));
  const uint64_t line = lines_.line();
  if (open_ && addr == current_.end) {
    // The usual case needs no map search, as limit_ was found when the run opened. With no run
    // above, limit_ is 2^32, which `end` cannot exceed here, so at() finds its key.
    if (end > limit_) {
      const Run& other = closed_.at(limit_);
      return Fail(Overlap(limit_, std::min(end, other.end), other));
    }
  } else {
    // Must come before the search, so that the run just left is checked for overlap too.
    CloseRun();
    auto next = closed_.lower_bound(addr);
    // Closed runs are disjoint, so only the nearest one below and the nearest one at or above
    // `addr` need a look.
    if (next != closed_.begin()) {
      const auto& [prev_start, prev] = *std::prev(next);
      if (prev.end > addr) return Fail(Overlap(addr, std::min(end, prev.end), prev));
    }
    if (next != closed_.end() && next->first < end) {
      return Fail(Overlap(next->first, std::min(end, next->second.end), next->second));
    }
    limit_ = next == closed_.end() ? kAddressSpace : next->first;
    open_ = true;
    current_start_ = addr;
    current_ = {.end = addr, .first_line = line, .last_line = line};
    // The block starts empty; at address 0 its EndAddr wraps to FFFFFFFF until the bytes are
    // appended below and it is set again.
    image_.Blocks.push_back({.StartAddr = static_cast<uint32_t>(addr),
                             .EndAddr = static_cast<uint32_t>(addr - 1),
                             .Bytes = {}});
    // Text takes at least two characters for each byte: room for the rest
    // of the input at once keeps a large block from being moved as it grows.
    if (auto rest = lines_.Remaining()) {
      // The current line is already counted as consumed, hence data.size() on top. With 1000
      // characters left, 500 more bytes are reserved, or fewer if the next run is closer.
      image_.Blocks.back().Bytes.reserve(
          static_cast<size_t>(std::min<uint64_t>(*rest / 2, limit_ - addr)) + data.size());
    }
  }
  Block& block = image_.Blocks.back();
  block.Bytes.insert(block.Bytes.end(), data.begin(), data.end());
  block.EndAddr = static_cast<uint32_t>(end - 1);
  current_.end = end;
  current_.last_line = line;
  return {};
}

DotXFile RecordImage::Finish(uint32_t transfer_address) {
  // The last run is still open here; closing it gives back its spare room.
  CloseRun();
  image_.TransferAddress = transfer_address;
  return std::move(image_);
}

BufferedWriter::BufferedWriter(ByteWriter& out) : out_(out), buf_(new char[kBufferSize]) {}

// The buffer is emptied even after an error, so callers always get room and need not check until
// Flush. The pointer holds only until the next call that may empty the buffer.
char* BufferedWriter::Reserve(size_t n) {
  if (kBufferSize - pos_ < n) {
    if (status_) {
      status_ = out_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.get()), pos_));
    }
    pos_ = 0;
  }
  return buf_.get() + pos_;
}

Status BufferedWriter::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return status_;  // a record without data: no bytes, maybe no pointer
  if (bytes.size() >= kBufferSize / 2) {
    // Buffered text must go out first, or the large piece would overtake it.
    if (auto s = Flush(); !s) return s;
    if (status_) status_ = out_.Write(bytes);
    return status_;
  }
  char* p = Reserve(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  Commit(p + bytes.size());
  return status_;
}

Status BufferedWriter::Flush() {
  if (status_ && pos_ > 0) {
    status_ = out_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.get()), pos_));
  }
  pos_ = 0;
  return status_;
}

}  // namespace quern
