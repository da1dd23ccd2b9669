/*
 * Wraps read and write on a borrowed descriptor, retrying calls that a signal interrupts and
 * turning other failures into named errors.
 */
#include "base/fd_io_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quern {

Result<size_t> FdReader::Read(std::span<uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // Zero means end of input and is returned as success.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(Error::Plain("read " + name_ + ": " + std::strerror(errno)));
  }
}

std::optional<uint64_t> FdReader::Remaining() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  // An offset past the end would wrap around in the unsigned result.
  if (pos < 0 || pos > st.st_size) return std::nullopt;
  return static_cast<uint64_t>(st.st_size - pos);
}

Status FdWriter::Write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Plain("write " + name_ + ": " + std::strerror(errno)));
    }
    // A write may take only part of the bytes; the loop sends the rest.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace quern
