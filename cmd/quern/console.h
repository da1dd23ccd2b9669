// The interactive monitor console: its read-dispatch loop, the command table
// and the command handlers.
//
// Every handler takes the Monitor, the fields of the typed line (the first is
// the command word exactly as typed) and the output, and returns true when
// the console should end. Handlers report their own failures on the output
// and go on; the one exception is a failed read of the byte, word and long
// dumps, which is returned as an error for the front end's fatal report.
#ifndef QUERN_CMD_QUERN_CONSOLE_H_
#define QUERN_CMD_QUERN_CONSOLE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "cmd/quern/line_reader.h"
#include "monitor/monitor.h"

namespace quern {

inline constexpr const char* kConsolePrompt = "enter command: ";

// Dumps and fills refuse to move more than this many bytes of target memory
// in one command: "count too large: '%s'".
inline constexpr uint64_t kMaxConsoleTransferBytes = 16u * 1024 * 1024;

using Fields = std::vector<std::string>;
using CommandHandler = Result<bool> (*)(Monitor& mon, const Fields& cmd, Output& out);

struct ConsoleCommand {
  std::string_view key;  // lower case
  CommandHandler handler;
};

// The 16 commands, keyed by their lower-case word.
std::span<const ConsoleCommand> ConsoleCommands();

// The fields of a line: split at runs of white space, none at either end.
Fields SplitFields(std::string_view line);

// Runs the console until "q"/"x" or until the reader fails (end of input or
// interrupt: "bye"). Each round prints a blank line, reads a line (the
// reader shows the prompt), prints a blank line and runs the command. The
// Monitor should be in monitor mode. Returns the fatal error of a byte, word
// or long dump whose read failed.
Status runMonitor(Monitor& mon, LineReader& reader, Output& out);

// Handlers (console_commands.cpp).
Result<bool> handleHelpCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleQuitCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleResetCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleVersionCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleOptionsCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleJCommand(Monitor& mon, const Fields& cmd, Output& out);

// Dumps (memory_commands.cpp). ulCmd serves "u", "uw" and "ul" with chunk
// 1, 2 or 4 bytes per element.
Result<bool> ulCmd(Monitor& mon, const Fields& cmd, int chunk, Output& out);
Result<bool> handleUCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleUWCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleULCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleUDCommand(Monitor& mon, const Fields& cmd, Output& out);

// Downloads and fill (memory_commands.cpp). dlCmd serves "d", "dw" and "dl".
// Each builds all its bytes first and writes them with one WriteMemory call;
// nothing is written when a value is invalid.
Result<bool> dlCmd(Monitor& mon, const Fields& cmd, int chunk, Output& out);
Result<bool> handleDCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleDWCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleDLCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleDDCommand(Monitor& mon, const Fields& cmd, Output& out);
Result<bool> handleFCommand(Monitor& mon, const Fields& cmd, Output& out);

// One dump line of ulCmd: "%08x " of the address, each element as a space
// and lower-case hex, padded to 60 columns, then the bytes as characters
// (32 to 126 as they are, others "."), and a newline. `bytes` holds whole
// elements only.
std::string DumpLine(uint32_t addr, std::span<const uint8_t> bytes, int chunk);

}  // namespace quern

#endif  // QUERN_CMD_QUERN_CONSOLE_H_
