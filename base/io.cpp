#include "base/io.h"

#include <algorithm>

#include "base/file.h"

namespace quern {

Result<size_t> MemoryReader::Read(std::span<uint8_t> buffer) {
  // pos_ never passes the end, so the subtraction cannot wrap; once everything is read, n is 0.
  size_t n = std::min(buffer.size(), bytes_.size() - pos_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
  pos_ += n;
  return n;
}

Status VectorWriter::Write(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  auto reader = OpenFileForReading(path);
  if (!reader) return Fail(reader.error());
  std::vector<uint8_t> out;
  // On the heap: the browser's module has a small stack.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = (*reader)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

}  // namespace quern
