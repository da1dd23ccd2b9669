#include "cmd/quern-sim/sim_trace_file.h"

#include <vector>

#include "base/file.h"

namespace quern::sim {

Result<Trace> ReadTraceFile(const std::string& path) {
  auto reader = OpenFileForReading(path);
  if (!reader) return Fail(reader.error());
  std::string text;
  std::vector<uint8_t> buf(65536);  // off the stack: the page's is small
  for (;;) {
    auto n = (*reader)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto trace = ParseTrace(text);
  if (!trace) return Fail(Error::Format(path + ": " + trace.error().text()));
  return trace;
}

Status WriteTraceFile(const std::string& path, const Trace& trace) {
  const std::string text = PrintTrace(trace);
  return ReplaceFile(path, [&](ByteWriter& out) {
    return out.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  });
}

}  // namespace quern::sim
