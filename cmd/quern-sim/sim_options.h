// The command line of quern-sim.
//
// The rules of base/cmdline.h, as quern's: one or two leading dashes; a value
// as the next argument or after "="; a boolean takes a value only after "=";
// the last of repeated options wins; parsing stops at the first argument that
// is not an option, at a lone "-", or after "--". "-h" and "-help" ask for the
// listing. The program takes no operands: one is an error. Numbers (-b,
// -seed) are written as quern's -b is (ParseFlagNumber): 38400, 0x9600.
#ifndef QUERN_CMD_QUERN_SIM_SIM_OPTIONS_H_
#define QUERN_CMD_QUERN_SIM_SIM_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "sim/sim_receiver.h"

namespace quern::sim {

struct SimOptions {
  SimConfig config;         // -family, -monitor, -b, -p, -faults, -seed
  std::string firmware;     // -firmware (empty: generated)
  std::string save;         // -save (empty: nothing saved)
  std::string link;         // -link (empty: no link)
  bool pace = false;        // -pace
  bool trace = false;       // -x
  bool help = false;        // -h / -help: print SimUsage() and exit 0
};

// Parses the arguments (without the program name). Errors are one line,
// e.g. "flag provided but not defined: -foo", "flag needs an argument: -b",
// "invalid value "4100" for flag -family: want 4000 or 4400",
// "unexpected argument "x"".
Result<SimOptions> ParseSimOptions(const std::vector<std::string>& args);

// The option listing, one indented line per option, starting with
// "Usage: quern-sim [options]\n".
std::string SimUsage();

}  // namespace quern::sim

#endif  // QUERN_CMD_QUERN_SIM_SIM_OPTIONS_H_
