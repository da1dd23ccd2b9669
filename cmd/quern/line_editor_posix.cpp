// The line editor through libedit's readline-compatible interface.
#include <editline/readline.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/quern/line_editor_posix.h"

namespace quern::line_editor {
namespace {

KeySource g_keys = nullptr;

// The editor's character source (EOF makes readline() return null).
int EditorGetc(FILE*) {
  int c = g_keys();
  return c >= 0 ? c : EOF;
}

}  // namespace

Status Start(KeySource keys) {
  g_keys = keys;
  rl_catch_signals = 0;
  rl_getc_function = EditorGetc;
  if (rl_initialize() != 0) return Fail(Error::Plain("can't start the line editor"));
  using_history();
  return {};
}

std::optional<std::string> ReadLine(const std::string& prompt) {
  char* raw = readline(prompt.c_str());
  if (raw == nullptr) return std::nullopt;
  std::string line(raw);
  std::free(raw);
  return line;
}

void AddToRecall(const std::string& line) { add_history(line.c_str()); }

void ClearRecall() { clear_history(); }

}  // namespace quern::line_editor
