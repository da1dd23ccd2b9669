#include "cmd/quern-sim/sim_options.h"

#include <charconv>
#include <string_view>

#include "base/strings.h"
#include "cmd/quern/options.h"
#include "sim/faults.h"

namespace quern::sim {
namespace {

struct OptionDef {
  const char* name;
  const char* arg;  // nullptr: a boolean
  const char* help;
};

constexpr OptionDef kOptions[] = {
    {"b", "rate", "line speed of the normal firmware (default 38400)"},
    {"faults", "list", "inject faults, e.g. corrupt:0.005,lose-ack:0.005,late:@37"},
    {"family", "4000|4400", "hardware family: 4000 SE/SSE/SSi, 4400 Cheetah/7400 MSi (default 4000)"},
    {"firmware", "file", "load the code segments from this .X image"},
    {"h", nullptr, "print this listing and exit"},
    {"link", "path", "also make a symbolic link to the terminal at path"},
    {"monitor", nullptr, "start in the boot monitor at 9600 baud"},
    {"p", "none|odd|even", "parity of the normal firmware (default none)"},
    {"pace", nullptr, "move bytes at the wire speed of the host's setting"},
    {"save", "file", "on exit, write the memory's code segments to this .X image"},
    {"seed", "n", "seed of the fault generator (default 1)"},
    {"x", nullptr, "log the traffic on standard error"},
};

const OptionDef* Find(std::string_view name) {
  for (const OptionDef& d : kOptions) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

template <typename T>
bool ParseUnsigned(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Stores one valued option; the error is the reason only.
Status SetValue(SimOptions& o, std::string_view name, const std::string& value) {
  if (name == "b") {
    uint32_t rate = 0;
    if (!ParseUnsigned(value, rate) || rate == 0) return Fail(Error::Plain("want a rate in bits per second"));
    o.config.user.baud = rate;
  } else if (name == "p") {
    if (value == "none") o.config.user.parity = kParityNone;
    else if (value == "odd") o.config.user.parity = kParityOdd;
    else if (value == "even") o.config.user.parity = kParityEven;
    else return Fail(Error::Plain("want none, odd or even"));
  } else if (name == "family") {
    if (value == "4000") o.config.family = Family::k4000;
    else if (value == "4400") o.config.family = Family::k4400;
    else return Fail(Error::Plain("want 4000 or 4400"));
  } else if (name == "faults") {
    auto plan = ParseFaults(value);
    if (!plan) return Fail(plan.error());
    o.config.faults = *plan;
  } else if (name == "seed") {
    if (!ParseUnsigned(value, o.config.seed)) return Fail(Error::Plain("want a whole number"));
  } else if (name == "firmware") {
    o.firmware = value;
  } else if (name == "save") {
    o.save = value;
  } else if (name == "link") {
    o.link = value;
  }
  return {};
}

void SetFlag(SimOptions& o, std::string_view name, bool on) {
  if (name == "monitor") o.config.start_in_monitor = on;
  if (name == "pace") o.pace = on;
  if (name == "x") o.trace = on;
  if (name == "h") o.help = on;
}

}  // namespace

std::string SimUsage() {
  std::string text = "Usage: quern-sim [options]\n";
  for (const OptionDef& d : kOptions) {
    std::string entry = std::string("  -") + d.name;
    if (d.arg) entry += std::string(" ") + d.arg;
    text += Sprintf("%-22s %s\n", entry.c_str(), d.help);
  }
  return text;
}

Result<SimOptions> ParseSimOptions(const std::vector<std::string>& args) {
  SimOptions o;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Error::Plain("bad flag syntax: " + arg));
    }
    ++next;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      has_value = true;
      name = name.substr(0, eq);
    }
    if (name == "help") name = "h";
    const OptionDef* def = Find(name);
    if (def == nullptr) {
      return Fail(Error::Plain("flag provided but not defined: -" + std::string(name)));
    }
    if (def->arg == nullptr) {
      bool on = true;
      if (has_value) {
        auto parsed = ParseFlagBool(value);
        if (!parsed) {
          return Fail(Error::Plain("invalid boolean value " + Quote(value) + " for -" +
                                   std::string(name) + ": parse error"));
        }
        on = *parsed;
      }
      SetFlag(o, name, on);
      if (o.help) return o;
      continue;
    }
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value) return Fail(Error::Plain("flag needs an argument: -" + std::string(name)));
    if (auto ok = SetValue(o, name, value); !ok) {
      return Fail(Error::Plain("invalid value " + Quote(value) + " for flag -" + std::string(name) +
                               ": " + ok.error().text()));
    }
  }
  if (next < args.size()) {
    return Fail(Error::Plain("unexpected argument " + Quote(args[next])));
  }
  return o;
}

}  // namespace quern::sim
