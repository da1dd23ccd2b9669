#include "cmd/quern-sim/sim_options.h"

#include <cstdint>

#include "base/cmdline.h"
#include "base/strings.h"
#include "sim/faults.h"

namespace quern::sim {
namespace {

// The options in the order of the listing. Each error is the reason only.
std::vector<Flag> SimFlags(SimOptions& o) {
  return {
      ValueFlag("b", "rate", "line speed of the normal firmware (default 38400)",
                [&o](const std::string& value) -> Status {
                  auto rate = ParseFlagUnsigned(value, UINT32_MAX);
                  if (!rate || *rate == 0) {
                    return Fail(Error::Plain("want a rate in bits per second"));
                  }
                  o.config.user.baud = static_cast<uint32_t>(*rate);
                  return {};
                }),
      ValueFlag("faults", "list", "inject faults, e.g. corrupt:0.005,lose-ack:0.005,late:@37",
                [&o](const std::string& value) -> Status {
                  auto plan = ParseFaults(value);
                  if (!plan) return Fail(plan.error());
                  o.config.faults = *plan;
                  return {};
                }),
      ValueFlag("family", "4000|4400",
                "hardware family: 4000 SE/SSE/SSi, 4400 Cheetah/7400 MSi (default 4000)",
                [&o](const std::string& value) -> Status {
                  if (value == "4000") o.config.family = Family::k4000;
                  else if (value == "4400") o.config.family = Family::k4400;
                  else return Fail(Error::Plain("want 4000 or 4400"));
                  return {};
                }),
      StringFlag("firmware", &o.firmware, "load the code segments from this .X image", "file"),
      HelpFlag("h", "print this listing and exit"),
      StringFlag("link", &o.link, "also make a symbolic link to the terminal at path", "path"),
      BoolFlag("monitor", &o.config.start_in_monitor, "start in the boot monitor at 9600 baud"),
      ValueFlag("p", "none|odd|even", "parity of the normal firmware (default none)",
                [&o](const std::string& value) -> Status {
                  if (value == "none") o.config.user.parity = kParityNone;
                  else if (value == "odd") o.config.user.parity = kParityOdd;
                  else if (value == "even") o.config.user.parity = kParityEven;
                  else return Fail(Error::Plain("want none, odd or even"));
                  return {};
                }),
      BoolFlag("pace", &o.pace, "move bytes at the wire speed of the host's setting"),
      StringFlag("save", &o.save, "on exit, write the memory's code segments to this .X image",
                 "file"),
      ValueFlag("seed", "n", "seed of the fault generator (default 1)",
                [&o](const std::string& value) -> Status {
                  auto seed = ParseFlagUnsigned(value, UINT64_MAX);
                  if (!seed) return Fail(Error::Plain("want a whole number"));
                  o.config.seed = *seed;
                  return {};
                }),
      BoolFlag("x", &o.trace, "log the traffic on standard error"),
  };
}

}  // namespace

std::string SimUsage() {
  // Only gives the table something to point at; no option is stored in it. The defaults quoted in
  // the help texts are literals and must be kept in step by hand.
  SimOptions defaults;
  std::string text = "Usage: quern-sim [options]\n";
  for (const Flag& flag : SimFlags(defaults)) {
    std::string entry = "  -" + flag.name;
    if (!flag.value_name.empty()) entry += " " + flag.value_name;
    // Short entries are padded so the help texts line up: "  -family 4000|4400" is 19 characters
    // and gets three more. An entry over 22 would push its own help text to the right.
    text += Sprintf("%-22s %s\n", entry.c_str(), flag.help.c_str());
  }
  return text;
}

Result<SimOptions> ParseSimOptions(const std::vector<std::string>& args) {
  SimOptions o;
  auto parsed = ParseFlags(args, SimFlags(o));
  if (!parsed) return Fail(Error::Plain(parsed.error().text));
  // Checked before the operands, so a request for help wins over a stray argument.
  if (parsed->help) {
    o.help = true;
    return o;
  }
  if (!parsed->operands.empty()) {
    return Fail(Error::Plain("unexpected argument " + Quote(parsed->operands.front())));
  }
  return o;
}

}  // namespace quern::sim
