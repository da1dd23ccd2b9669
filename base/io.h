// Sequential byte streams over files and memory.
//
// The image reader and writer work on these, so tests and fuzzing can use
// memory while the program uses real files (base/file.h opens those; on POSIX
// systems base/fd_io_posix.h reads and writes file descriptors). File errors
// name the operation, the file and the system's reason, e.g.
// "read fw.X: Is a directory".
#ifndef QUERN_BASE_IO_H_
#define QUERN_BASE_IO_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace quern {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buffer.size() bytes; returns 0 only at the end of the data.
  virtual Result<size_t> Read(std::span<uint8_t> buffer) = 0;
  // The number of bytes left to read, when known (memory, a regular file);
  // a hint for sizing buffers, never a promise. Default: unknown.
  virtual std::optional<uint64_t> Remaining() const { return std::nullopt; }
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of the bytes or fails.
  virtual Status Write(std::span<const uint8_t> bytes) = 0;
};

// Reads from memory; the bytes must outlive the reader.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<uint8_t> buffer) override;
  std::optional<uint64_t> Remaining() const override { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Appends to a vector.
class VectorWriter : public ByteWriter {
 public:
  Status Write(std::span<const uint8_t> bytes) override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Whole-file helpers for tools and tests. Errors: "open NAME: reason", etc.
Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path);

}  // namespace quern

#endif  // QUERN_BASE_IO_H_
