// The console's lines in the browser: the page's terminal shows the prompt,
// lets the user edit a line and hands it over (an async import,
// base/web_imports.h). Ctrl-C there ends the read with "interrupt", as the
// command line's reader does.
#include <algorithm>
#include <vector>

#include "cmd/quern/line_reader.h"
#include "base/web_imports.h"

namespace quern {

namespace {

class PageLineReader : public LineReader {
 public:
  explicit PageLineReader(std::string prompt) : prompt_(std::move(prompt)) {}

  Result<std::string> ReadLine() override {
    std::vector<char> line(web::kLineCap);
    int32_t n = web::read_line(prompt_.data(), static_cast<int32_t>(prompt_.size()), line.data(),
                               web::kLineCap);
    if (n == web::kLineInterrupt) return Fail(Error::Plain("interrupt"));
    if (n < 0) return Fail(Error::Eof());
    return std::string(line.data(), static_cast<size_t>(std::min(n, web::kLineCap)));
  }

 private:
  std::string prompt_;
};

}  // namespace

Result<std::unique_ptr<LineReader>> OpenConsoleLineReader(const std::string& prompt, Output&) {
  return std::make_unique<PageLineReader>(prompt);
}

}  // namespace quern
