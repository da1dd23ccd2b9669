// Byte streams over POSIX file descriptors, for the POSIX implementations of
// the seams (file_posix.cpp) and their tests.
#ifndef QUERN_BASE_FD_IO_POSIX_H_
#define QUERN_BASE_FD_IO_POSIX_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace quern {

// A POSIX file descriptor, not owned. `name` is used in error texts.
class FdReader : public ByteReader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(std::span<uint8_t> buffer) override;
  // Known for a regular file: its size less the file offset.
  std::optional<uint64_t> Remaining() const override;

 private:
  int fd_;
  std::string name_;
};

class FdWriter : public ByteWriter {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::span<const uint8_t> bytes) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace quern

#endif  // QUERN_BASE_FD_IO_POSIX_H_
