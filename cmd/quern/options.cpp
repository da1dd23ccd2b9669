#include "cmd/quern/options.h"

#include "base/cmdline.h"

namespace quern {
namespace {

// Registration order; the listing sorts by name. The defaults shown are
// those of `o` when the table is made.
std::vector<Flag> QuernFlags(QuernOptions& o) {
  return {
      IntFlag("b", &o.baudRate, "baud rate"),
      StringFlag("p", &o.parity, "parity (none, even, odd)"),
      BoolFlag("x", &o.debug, "enable debug messages"),
      BoolFlag("m", &o.interactiveMonitor, "start interactive monitor"),
      BoolFlag("v", &o.showVersion, "show version and exit"),
      BoolFlag("dummy", &o.dummy, "dummy mode"),
      StringFlag("d", &o.device, "serial port device"),
      StringFlag("s", &o.outFile, "save firmware from receiver to file"),
      StringFlag("f", &o.inFile, "write firmware from file to receiver"),
  };
}

}  // namespace

std::string UsageText(std::string_view program) {
  QuernOptions defaults;
  return FlagUsage(program, QuernFlags(defaults));
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, std::string_view program,
                          QuernOptions& options, Output& err) {
  // The program takes no operands: whatever follows the options is ignored.
  auto parsed = ParseFlags(args, QuernFlags(options));
  if (!parsed) {
    err.Write(parsed.error().text + "\n" + UsageText(program));
    return ParseOutcome::kBadUsage;
  }
  if (parsed->help) {
    err.Write(UsageText(program));
    return ParseOutcome::kHelp;
  }
  return ParseOutcome::kRun;
}

}  // namespace quern
