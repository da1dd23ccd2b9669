#include "cmd/quern/console.h"

#include <array>

namespace quern {
namespace {

// Keys must be lower case, since only the typed word is folded before the comparison.
constexpr std::array<ConsoleCommand, 16> kCommands = {{
    {"?", handleHelpCommand},
    {"q", handleQuitCommand},
    {"x", handleQuitCommand},
    {"r", handleResetCommand},
    {"u", handleUCommand},
    {"uw", handleUWCommand},
    {"ul", handleULCommand},
    {"ud", handleUDCommand},
    {"d", handleDCommand},
    {"dw", handleDWCommand},
    {"dl", handleDLCommand},
    {"dd", handleDDCommand},
    {"f", handleFCommand},
    {"v", handleVersionCommand},
    {"o", handleOptionsCommand},
    {"j", handleJCommand},
}};

// Unlike std::isspace, this ignores the locale and is defined for negative char values.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::span<const ConsoleCommand> ConsoleCommands() { return kCommands; }

// For example, " u  100 " gives "u" and "100"; a blank line gives no fields.
Fields SplitFields(std::string_view line) {
  Fields fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

Status runMonitor(Monitor& mon, LineReader& reader, Output& out) {
  for (;;) {
    out.Write("\n");
    auto line = reader.ReadLine();
    out.Write("\n");
    if (!line) {
      out.Write("bye\n");
      return {};
    }
    Fields fields = SplitFields(*line);
    if (fields.empty()) continue;
    std::string key = fields[0];
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const ConsoleCommand* found = nullptr;
    for (const ConsoleCommand& command : kCommands) {
      if (command.key == key) found = &command;
    }
    if (found == nullptr) {
      out.Write("unrecognized command: " + key + "\n");
      continue;
    }
    auto done = found->handler(mon, fields, out);
    if (!done) return Fail(done.error());
    if (*done) return {};
  }
}

}  // namespace quern
