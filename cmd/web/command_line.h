// Command lines as the page passes them: each argument followed by one NUL
// byte, all in one block (cmd/web/web_api.h).
#ifndef QUERN_CMD_WEB_COMMAND_LINE_H_
#define QUERN_CMD_WEB_COMMAND_LINE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quern::web {

// The arguments of [block, block + len). A last argument without its NUL is
// taken as it is; an empty block is no argument.
std::vector<std::string> SplitCommandLine(const char* block, int32_t len);

// The path argument of a file export as a string.
inline std::string PathOf(const char* path, int32_t len) {
  return len > 0 ? std::string(path, static_cast<size_t>(len)) : std::string();
}

}  // namespace quern::web

#endif  // QUERN_CMD_WEB_COMMAND_LINE_H_
