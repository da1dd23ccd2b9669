// Standard output and error in the browser: every write goes to the page at
// once through the imported output function (base/web_imports.h).
#include <cstdio>

#include "base/output.h"
#include "base/web_imports.h"

namespace quern {

namespace {

template <int32_t kStream>
ssize_t WriteToPage(void*, const char* text, size_t len) {
  web::output(kStream, text, static_cast<int32_t>(len));
  return static_cast<ssize_t>(len);
}

// An unbuffered stdio stream whose writes reach the page.
std::FILE* PageStream(cookie_write_function_t* write) {
  std::FILE* file = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, write, nullptr, nullptr});
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

}  // namespace

FileOutput& StdoutOutput() {
  static FileOutput out(PageStream(&WriteToPage<1>), "standard output");
  return out;
}

FileOutput& StderrOutput() {
  static FileOutput out(PageStream(&WriteToPage<2>), "standard error");
  return out;
}

}  // namespace quern
