// The command line of quern: its nine options and the usage listing, over the
// parser of base/cmdline.h.
//
// Rules the user sees: an option has one or two leading dashes; a value comes
// as the next argument or after "="; a boolean takes a value only after "=";
// the last of repeated options wins; parsing stops at the first argument that
// is not an option, at a lone "-", or after "--" (the rest is ignored).
// "-h" and "-help" ask for the usage listing.
#ifndef QUERN_CMD_QUERN_OPTIONS_H_
#define QUERN_CMD_QUERN_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline.h"  // ParseFlagInt, ParseFlagBool: the syntax of -b and the booleans
#include "base/error.h"
#include "base/output.h"

namespace quern {

inline constexpr const char* kDefaultDevice = "/dev/tty.usbserial-AB0JS0VU";

struct QuernOptions {
  int32_t baudRate = 38400;          // -b
  std::string parity = "none";       // -p
  bool debug = false;                // -x
  bool interactiveMonitor = false;   // -m
  bool showVersion = false;          // -v
  bool dummy = false;                // -dummy
  std::string device = kDefaultDevice;  // -d
  std::string outFile;               // -s (empty: not given)
  std::string inFile;                // -f (empty: not given)
};

// How parsing ended.
enum class ParseOutcome {
  kRun,       // options parsed; go on
  kHelp,      // -h/-help: the usage listing was printed; exit status 0
  kBadUsage,  // a command-line error: message and usage printed; exit status 2
};

// Parses `args` (without the program name) into `options`. On kHelp and
// kBadUsage everything the user must see has already been written to `err`
// (standard error); `program` is the name shown in "Usage of %s:".
ParseOutcome ParseOptions(const std::vector<std::string>& args, std::string_view program,
                          QuernOptions& options, Output& err);

// The usage listing, starting with "Usage of PROGRAM:\n".
std::string UsageText(std::string_view program);

}  // namespace quern

#endif  // QUERN_CMD_QUERN_OPTIONS_H_
