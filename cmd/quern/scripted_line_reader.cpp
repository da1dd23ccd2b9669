// The scripted reader of tests, the same on every system.
#include "cmd/quern/line_reader.h"

namespace quern {

Result<std::string> ScriptedLineReader::ReadLine() {
  out_.Write(prompt_);
  if (lines_.empty()) return Fail(interrupt_ ? Error::Plain("interrupt") : Error::Eof());
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

}  // namespace quern
