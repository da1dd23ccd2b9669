// What both modules export to the page: memory for the page to fill, and the
// in-memory files that the programs read and write (cmd/web/web_api.h).
#include <cstdlib>
#include <span>

#include "base/memory_files.h"
#include "cmd/web/command_line.h"
#include "cmd/web/web_api.h"

namespace quern::web {

// Splits the page's argument block into strings and passes memory and files across the module
// boundary. The file functions turn a pointer and length into a path with PathOf and then work on
// the one store behind ProcessFiles(), so a put is seen by later size, data and remove calls.
// Results are plain numbers or pointers, with -1 or null for a missing file.
std::vector<std::string> SplitCommandLine(const char* block, int32_t len) {
  std::vector<std::string> args;
  std::string arg;
  for (int32_t i = 0; i < len; ++i) {
    if (block[i] == '\0') {
      args.push_back(std::move(arg));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      arg.clear();
    } else {
      arg += block[i];
    }
  }
  if (len > 0 && block[len - 1] != '\0') args.push_back(std::move(arg));
  return args;
}

extern "C" {

// malloc(0) may return null, which the page would take for out of memory.
void* web_alloc(int32_t n) { return std::malloc(n > 0 ? static_cast<size_t>(n) : 1); }

void web_dealloc(void* p) { std::free(p); }

int32_t web_file_put(const char* path, int32_t path_len, const uint8_t* data, int32_t data_len) {
  ProcessFiles().Put(PathOf(path, path_len),
                     std::span<const uint8_t>(data, data_len > 0 ? static_cast<size_t>(data_len) : 0));
  return 0;
}

int32_t web_file_size(const char* path, int32_t path_len) {
  const auto* bytes = ProcessFiles().Find(PathOf(path, path_len));
  return bytes == nullptr ? -1 : static_cast<int32_t>(bytes->size());
}

const uint8_t* web_file_data(const char* path, int32_t path_len) {
  const auto* bytes = ProcessFiles().Find(PathOf(path, path_len));
  return bytes == nullptr || bytes->empty() ? nullptr : bytes->data();
}

int32_t web_file_remove(const char* path, int32_t path_len) {
  return ProcessFiles().Remove(PathOf(path, path_len)) ? 0 : -1;
}

}  // extern "C"

}  // namespace quern::web
