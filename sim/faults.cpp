/*
 * Parses a fault list into a FaultPlan and decides from it which fault strikes each numbered
 * exchange. Parsing and rolling both index the plan's kinds by FaultKind value, so kNames and the
 * enum must keep the same order. Rolls and picks draw from one generator, so a run repeats only
 * with the same seed, the same rates and the same sequence of calls.
 */
#include "sim/faults.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace quern::sim {
namespace {

constexpr const char* kNames[kFaultKinds] = {"silent", "late", "lose-ack", "wrong-ack", "corrupt"};

// Uniform in [0, 1) from 53 random bits, the same on every platform.
double Uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

}  // namespace

const char* FaultName(FaultKind kind) {
  // kNone is -1 and must not reach the array index.
  if (kind == FaultKind::kNone) return "none";
  return kNames[static_cast<int>(kind)];
}

bool FaultPlan::empty() const {
  for (const auto& k : kinds) {
    if (k.rate > 0 || !k.at.empty()) return false;
  }
  return true;
}

Result<FaultPlan> ParseFaults(std::string_view list) {
  FaultPlan plan;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty items are skipped, so doubled or trailing commas are accepted.
    if (item.empty()) continue;
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      return Fail(Error::Plain(Sprintf("bad fault item %s: want KIND:RATE or KIND:@N",
                                       Quote(item).c_str())));
    }
    std::string_view name = item.substr(0, colon);
    std::string_view value = item.substr(colon + 1);
    int kind = -1;
    for (int k = 0; k < kFaultKinds; ++k) {
      if (name == kNames[k]) kind = k;
    }
    if (kind < 0) {
      return Fail(Error::Plain(
          Sprintf("unknown fault kind %s (known: corrupt, lose-ack, wrong-ack, silent, late)",
                  Quote(name).c_str())));
    }
    auto& per = plan.kinds[kind];
    if (!value.empty() && value[0] == '@') {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data() + 1, value.data() + value.size(), n);
      // Checking end rejects trailing characters such as "@3x"; ec catches a missing number or one
      // too large for 64 bits.
      if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
        return Fail(Error::Plain(Sprintf("bad fault position %s for %s: want @N with N >= 1",
                                         Quote(value).c_str(), kNames[kind])));
      }
      per.at.insert(n);
    } else {
      std::string text(value);
      char* end = nullptr;
      double rate = text.empty() ? -1 : std::strtod(text.c_str(), &end);
      // Written as a negated range test so that NaN, which strtod accepts as "nan", is rejected
      // too.
      if (text.empty() || end != text.c_str() + text.size() || !(rate >= 0 && rate <= 1)) {
        return Fail(Error::Plain(Sprintf("bad fault rate %s for %s: want a number from 0 to 1",
                                         Quote(value).c_str(), kNames[kind])));
      }
      per.rate = rate;
    }
  }
  return plan;
}

// Kinds are tried in enum order and the first hit is kept, separately for rates and positions.
// Positions draw no random number, so adding an @N entry leaves the rate rolls unchanged.
FaultKind FaultDice::Roll(uint64_t exchange) {
  FaultKind by_rate = FaultKind::kNone;
  FaultKind by_position = FaultKind::kNone;
  for (int k = 0; k < kFaultKinds; ++k) {
    const auto& per = plan_.kinds[k];
    if (per.rate > 0) {
      // Roll even when a fault was already chosen, so the dice of later
      // exchanges do not depend on this one's outcome.
      bool hit = Uniform(rng_) < per.rate;
      if (hit && by_rate == FaultKind::kNone) by_rate = static_cast<FaultKind>(k);
    }
    if (by_position == FaultKind::kNone && per.at.contains(exchange)) {
      by_position = static_cast<FaultKind>(k);
    }
  }
  return by_position != FaultKind::kNone ? by_position : by_rate;
}

}  // namespace quern::sim
