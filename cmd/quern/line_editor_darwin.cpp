// The line editor on macOS through libedit's own interface (histedit.h).
// macOS's libedit has no rl_catch_signals: its readline interface always
// turns the editor's signal handling on, so the editor is set up here as
// that interface would set it up, with EL_SIGNAL off.
#include <histedit.h>

#include <climits>
#include <cstdio>
#include <cwchar>

#include "cmd/quern/line_editor_posix.h"

namespace quern::line_editor {
namespace {

KeySource g_keys = nullptr;
EditLine* g_editor = nullptr;
History* g_recall = nullptr;
std::string g_prompt;

// The editor's character source (EL_GETCFN): 1 with the key in *key, 0 at
// the end of the keys. libedit hands it a wide character since it learned
// wide characters; where the narrow interface is still honoured it reads the
// first byte, which on every Mac (little-endian) is the key too.
int EditorGetc(EditLine*, wchar_t* key) {
  int c = g_keys();
  if (c < 0) return 0;
  *key = static_cast<wchar_t>(c);
  return 1;
}

char* EditorPrompt(EditLine*) { return g_prompt.data(); }

}  // namespace

Status Start(KeySource keys) {
  g_keys = keys;
  g_editor = ::el_init("quern", stdin, stdout, stderr);
  g_recall = ::history_init();
  if (g_editor == nullptr || g_recall == nullptr) {
    return Fail(Error::Plain("can't start the line editor"));
  }
  HistEvent event;
  ::history(g_recall, &event, H_SETSIZE, INT_MAX);
  ::el_set(g_editor, EL_SIGNAL, 0);
  ::el_set(g_editor, EL_EDITOR, "emacs");
  ::el_set(g_editor, EL_HIST, ::history, g_recall);
  ::el_set(g_editor, EL_GETCFN, EditorGetc);
  ::el_set(g_editor, EL_PROMPT, EditorPrompt);
  // The user's ~/.editrc, as the readline interface reads it.
  ::el_source(g_editor, nullptr);
  return {};
}

std::optional<std::string> ReadLine(const std::string& prompt) {
  g_prompt = prompt;
  int count = 0;
  const char* raw = ::el_gets(g_editor, &count);
  if (raw == nullptr || count <= 0) return std::nullopt;
  std::string line(raw, static_cast<size_t>(count));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

void AddToRecall(const std::string& line) {
  HistEvent event;
  ::history(g_recall, &event, H_ENTER, line.c_str());
}

void ClearRecall() {
  HistEvent event;
  if (g_recall != nullptr) ::history(g_recall, &event, H_CLEAR);
}

}  // namespace quern::line_editor
