// What the Intel HEX and S-record readers and writers share: input cut into
// numbered lines, hexadecimal digits, the image built from records (with
// overlaps refused), and a buffered text output.
#ifndef QUERN_DOTX_TEXT_RECORDS_H_
#define QUERN_DOTX_TEXT_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "dotx/dotx.h"

namespace quern {

// Cuts a byte stream into lines. A line ends at LF; a CR before the LF is
// dropped, and the last line needs no LF. Lines are numbered from 1.
class LineReader {
 public:
  // `name` is the input's name for error texts. Lines longer than
  // kMaxLineLength fail with "NAME:LINE: line too long".
  LineReader(ByteReader& in, std::string name);

  // The next line without its end, or nothing at the end of the input. The
  // view is valid until the next call. Errors: the reader's own.
  Result<std::optional<std::string_view>> Next();

  // The number of the line that Next() returned last.
  uint64_t line() const { return line_; }
  const std::string& name() const { return name_; }
  // Bytes of input not yet returned in a line, when the reader knows them.
  std::optional<uint64_t> Remaining() const;

  // "NAME:LINE: what", for the line returned last.
  Error LineError(const std::string& what) const;

  static constexpr size_t kMaxLineLength = 4096;

 private:
  static constexpr size_t kWindowSize = 64 * 1024;
  ByteReader& in_;
  std::string name_;
  std::optional<uint64_t> input_size_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t consumed_ = 0;  // bytes of input before buf_[pos_]
  uint64_t line_ = 0;
  bool eof_ = false;
};

// Decodes the hexadecimal digits of a record, which must be an even number of
// them, between 2 * min_bytes and 2 * out.size(), into `out`; returns the
// bytes decoded. Errors name the line the reader returned last: "odd number
// of hex digits", "record too short", "record too long", "bad hex digit \"G\"".
Result<std::span<uint8_t>> DecodeRecord(const LineReader& lines, std::string_view digits,
                                        size_t min_bytes, std::span<uint8_t> out);

// The error for a record whose checksum byte is not the one computed:
// "NAME:LINE: bad checksum: stored 00, computed 5A".
Error BadChecksum(const LineReader& lines, uint8_t stored, uint8_t computed);

// Collects the data records of one input into an image. Records that follow
// each other in the address space, in input order, go into one block; data
// that overlaps data read before is refused, naming both places.
class RecordImage {
 public:
  explicit RecordImage(const LineReader& lines) : lines_(lines) {}

  // Adds the bytes at `addr`, read from the line the reader returned last.
  // Errors: "NAME:LINE: data runs past address FFFFFFFF", "NAME:LINE: data at
  // 00001000-0000100F overlaps data from line 3" (or "lines 3-7").
  Status Add(uint64_t addr, std::span<const uint8_t> data);

  // The image: a new image's header fields, the blocks in input order, and
  // the transfer address given. The RecordImage is spent.
  DotXFile Finish(uint32_t transfer_address);

 private:
  struct Run {
    uint64_t end;  // one past the last address
    uint64_t first_line;
    uint64_t last_line;
  };
  void CloseRun();
  Error Overlap(uint64_t start, uint64_t end, const Run& other) const;

  const LineReader& lines_;
  DotXFile image_;
  std::map<uint64_t, Run> closed_;  // by start address
  bool open_ = false;
  Run current_{};
  uint64_t current_start_ = 0;
  uint64_t limit_ = 0;  // where the next run above the open one starts
};

// Output through a buffer, so that many small records cost few writes. Text
// is written in place: reserve room for a line, fill it and commit it. The
// first error of the writer below is kept; later output is dropped, and Flush
// returns it.
class BufferedWriter : public ByteWriter {
 public:
  explicit BufferedWriter(ByteWriter& out);
  // Buffers the bytes (or writes a large piece at once); the first error.
  Status Write(std::span<const uint8_t> bytes) override;
  // Room for at least n (<= kBufferSize) characters; write them, then Commit.
  char* Reserve(size_t n);
  void Commit(char* end) { pos_ = static_cast<size_t>(end - buf_.get()); }
  // Writes out what is buffered; the first error of any write so far.
  Status Flush();

  static constexpr size_t kBufferSize = 64 * 1024;

 private:
  ByteWriter& out_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  Status status_;
};

// Writes v as `digits` upper-case hexadecimal digits at p; returns the end.
char* PutHex(char* p, uint64_t v, int digits);
// Writes each byte as two upper-case hexadecimal digits; returns the end.
char* PutHexBytes(char* p, std::span<const uint8_t> bytes);

}  // namespace quern

#endif  // QUERN_DOTX_TEXT_RECORDS_H_
