#include "base/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace quern {

Result<size_t> MemoryReader::Read(std::span<uint8_t> buffer) {
  size_t n = std::min(buffer.size(), bytes_.size() - pos_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
  pos_ += n;
  return n;
}

Status VectorWriter::Write(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<size_t> FdReader::Read(std::span<uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(Error::Plain("read " + name_ + ": " + std::strerror(errno)));
  }
}

std::optional<uint64_t> FdReader::Remaining() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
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
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  auto reader = OpenFileForReading(path);
  if (!reader) return Fail(reader.error());
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    auto n = (*reader)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

}  // namespace quern
