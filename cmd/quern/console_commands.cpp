// The console commands that are not memory transfers.
#include "cmd/quern/console.h"
#include "cmd/quern/console_numbers.h"

namespace quern {
namespace {

// Written by hand, apart from the command table, so a command added there needs its line here too.
constexpr const char* kHelpText =
    "Manual help mode:\n"
    "  Q or X       : Exit program.\n"
    "  R            : Reset target and exit program.\n"
    "  U addr count : hex/ascii dump of count bytes starting at addr\n"
    "                 (UD command works with doubles)\n"
    "                 (UW command works with words)\n"
    "                 (UL command works with longs)\n"
    "  D addr count data... : download data bytes to target address\n"
    "                 (DD command works with doubles)\n"
    "                 (DW command works with words)\n"
    "                 (DL command works with longs)\n"
    "  F addr count byte : fill target memory block\n"
    "  V            : Display firmware versions and code segment ranges.\n"
    "  O            : Display options data.\n"
    "  J addr       : Jump to address.\n"
    " \n"
    "  Addresses and data default to hex.  Counts default to decimal.\n"
    "  $xxxx or !dddd force hex or decimal.\n"
    "  CoMmAnDs ArE CaSe InSeNsITiVe.\n";

}  // namespace

// Returning false keeps the console running, here and in the handlers below.
Result<bool> handleHelpCommand(Monitor&, const Fields&, Output& out) {
  out.Write(kHelpText);
  return false;
}

// The only handler in this group that ends the console. It sends nothing to the receiver and
// prints nothing.
Result<bool> handleQuitCommand(Monitor&, const Fields&, Output&) { return true; }

Result<bool> handleResetCommand(Monitor& mon, const Fields&, Output&) {
  // The console goes on whatever the reset gave; later commands find the
  // receiver out of monitor mode.
  (void)mon.Stop();
  return false;
}

// Asks the receiver afresh each time and keeps no copy, so the output reflects its present state.
// A failed query is printed and the console carries on.
Result<bool> handleVersionCommand(Monitor& mon, const Fields&, Output& out) {
  auto info = mon.GetReceiverInfo();
  if (!info) {
    out.Printf("GetReceiverInfo failed: %s\n", info.error().text().c_str());
  } else {
    info->PrintVersions(out);
  }
  return false;
}

// Makes its own query, independent of the version command, and treats a failure the same way.
Result<bool> handleOptionsCommand(Monitor& mon, const Fields&, Output& out) {
  auto info = mon.GetReceiverInfo();
  if (!info) {
    out.Printf("GetReceiverInfo failed: %s\n", info.error().text().c_str());
  } else {
    info->PrintOptions(out);
  }
  return false;
}

Result<bool> handleJCommand(Monitor& mon, const Fields& cmd, Output& out) {
  if (cmd.size() < 2) {
    out.Write("j address\n");
    return false;
  }
  ParsedNum addr = parseNum(cmd[1], 16);
  if (!addr.ok) {
    out.Write("invalid address: '" + cmd[1] + "'\n");
    return false;
  }
  (void)mon.CmdJump(addr.value);
  return false;
}

}  // namespace quern
