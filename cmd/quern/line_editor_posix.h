// The BSD line editor (libedit) under the console's terminal reader
// (line_reader_posix.cpp), through the interface that each system's libedit
// offers for what the console needs, one file per interface:
//   line_editor_posix.cpp   the readline-compatible interface (Linux and
//                           the BSDs), whose rl_catch_signals turns the
//                           editor's signal handling off
//   line_editor_darwin.cpp  libedit's own interface (histedit.h), on macOS,
//                           whose readline interface cannot turn it off
// In both the editor's own signal handling is off: on an interrupt it would
// pass the signal on to the whole process group, while the console's reader
// catches the interrupt itself (InterruptGuard).
#ifndef QUERN_CMD_QUERN_LINE_EDITOR_POSIX_H_
#define QUERN_CMD_QUERN_LINE_EDITOR_POSIX_H_

#include <optional>
#include <string>

#include "base/error.h"

namespace quern::line_editor {

// One key from the terminal for the editor: 0 to 255, or -1 at the end of
// input or on an interrupt (the editor then ends the line as at the end of
// input).
using KeySource = int (*)();

// Starts the editor on standard input and output with its keys from `keys`
// and an empty recall list. Fails with "can't start the line editor".
Status Start(KeySource keys);

// Shows `prompt` and returns the line edited, without its line end; nothing
// when the keys ended first. The caller sets the terminal's mode around it.
std::optional<std::string> ReadLine(const std::string& prompt);

// Adds a line to the recall list (up-arrow).
void AddToRecall(const std::string& line);

// Forgets the recall list.
void ClearRecall();

}  // namespace quern::line_editor

#endif  // QUERN_CMD_QUERN_LINE_EDITOR_POSIX_H_
