// Paced saves and writes through Linux's real USB-serial driver (ftdi_sio in
// a QEMU guest, QEMU's FTDI adapter on a pseudo-terminal here), beside the
// same on a pseudo-terminal directly, in one run: the simulator paces the
// line at its wire speed in both, so each figure is measured / wire limit,
// and the adapter's figure carries QEMU's own cost (TCG, USB emulation).
//
// Both use the guest build's static programs (make guest-check builds them
// and the guest's kernel and initramfs in build-guest/); skips without them.
//
// Timed: a save from "Saving .X format firmware..." to quern's end, a write
// from "Writing receiver program..." to "Rebooting receiver." (in the guest,
// each output line is stamped with the guest's /proc/uptime). The wire limit
// is every byte that the simulator's trace shows at the fast setting, both
// ways, at 10 bits a byte (11 with parity) at its rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tests/guest/guest_vm.h"
#include "tests/kit/files.h"
#include "tests/kit/firmware.h"
#include "tests/kit/process.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kGuestBuild = QUERN_GUEST_BUILD;
const std::string kQuern = kGuestBuild + "/cmd/quern/quern";
const std::string kQuernSim = kGuestBuild + "/cmd/quern-sim/quern-sim";
const std::string kImageDir = kGuestBuild + "/guest-image";
constexpr uint32_t kCode1Size = 48 * 1024;
constexpr uint32_t kCode2Size = 16 * 1024;
constexpr int kRunMs = 600000;

// A paced quern-sim holding old.X, its trace in the scratch folder.
struct Sim {
  std::unique_ptr<kit::Child> child;
  std::string pty;
  std::string trace_path;
};

Sim StartSim(const kit::ScratchDir& dir) {
  static int serial = 0;
  Sim sim;
  sim.trace_path = dir / Sprintf("sim%d.trace", ++serial);
  kit::SpawnOptions options;
  options.argv = {kQuernSim, "-x", "-pace", "-firmware", dir / "old.X"};
  options.stderr_path = sim.trace_path;
  auto child = kit::Child::Spawn(options);
  if (!child) return sim;
  auto line = (*child)->ReadFirstLine(10000);
  if (line && line->starts_with("/dev/")) sim.pty = *line;
  sim.child = std::move(*child);
  return sim;
}

void StopSim(Sim& sim) {
  sim.child->Signal(SIGTERM);
  sim.child->Wait(10000);
}

// Wire time of every byte at the fastest rate in the trace: the host's
// requests at their setting and the simulator's answers at the setting of
// the request before them.
double WireSeconds(const std::string& trace) {
  static const std::regex host(R"(^quern-sim: host \[(\d+)( odd)?\][^:]*: (.*)$)");
  static const std::regex sim(R"(^quern-sim: sim: (.*)$)");
  struct Chunk {
    unsigned baud;
    bool odd;
    size_t bytes;
  };
  std::vector<Chunk> chunks;
  unsigned baud = 0, fastest = 0;
  bool odd = false;
  std::istringstream lines(trace);
  std::string line;
  std::smatch m;
  auto count = [](const std::string& hex) { return hex.empty() ? 0 : (hex.size() + 1) / 3; };
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, host)) {
      baud = static_cast<unsigned>(std::stoul(m[1].str()));
      odd = m[2].matched;
      fastest = std::max(fastest, baud);
      chunks.push_back({baud, odd, count(m[3].str())});
    } else if (std::regex_match(line, m, sim) && baud != 0) {
      chunks.push_back({baud, odd, count(m[1].str())});
    }
  }
  double seconds = 0;
  for (const Chunk& c : chunks) {
    if (c.baud == fastest) seconds += c.bytes * (c.odd ? 11.0 : 10.0) / c.baud;
  }
  return seconds;
}

struct Figure {
  double seconds = 0;
  double wire = 0;
  std::string error;
};

// quern on the simulator's pseudo-terminal here, timed from `from` to `to`
// in its output (an empty `to`: its end).
Figure OnPty(const kit::ScratchDir& dir, const std::vector<std::string>& args,
             const std::string& from, const std::string& to) {
  Figure figure;
  Sim sim = StartSim(dir);
  if (sim.pty.empty()) return {0, 0, "quern-sim did not start"};
  kit::SpawnOptions options;
  std::vector<std::string> with_port = {"-d", sim.pty};
  with_port.insert(with_port.end(), args.begin(), args.end());
  options.argv = kit::Argv(kQuern, with_port);
  options.cwd = dir.path();
  options.stderr_inherited = true;
  auto child = kit::Child::Spawn(options);
  if (!child) return {0, 0, child.error().text()};
  auto started = (*child)->WaitForOutput(from, kRunMs) ? Clock::now() : Clock::time_point{};
  auto ended = Clock::time_point{};
  if (!to.empty() && (*child)->WaitForOutput(to, kRunMs)) ended = Clock::now();
  auto exit = (*child)->Wait(kRunMs);
  if (to.empty()) ended = Clock::now();
  StopSim(sim);
  if (!exit || exit->Describe() != "exit 0" || started == Clock::time_point{} ||
      ended == Clock::time_point{}) {
    return {0, 0, "quern on the pty failed: " + kit::Tail((*child)->output(), 400)};
  }
  figure.seconds = std::chrono::duration<double>(ended - started).count();
  figure.wire = WireSeconds(kit::FileText(sim.trace_path));
  return figure;
}

// The same in the guest through /dev/ttyUSB0.
Figure ThroughAdapter(kit::GuestVm& vm, const kit::ScratchDir& dir,
                      const std::vector<std::string>& args, const std::string& from,
                      const std::string& to) {
  Sim sim = StartSim(dir);
  if (sim.pty.empty()) return {0, 0, "quern-sim did not start"};
  if (auto moved = vm.MoveAdapter(sim.pty); !moved) return {0, 0, moved.error().text()};
  std::string line = "cd /data && { quern -d /dev/ttyUSB0";
  for (const std::string& arg : args) line += " '" + arg + "'";
  line +=
      " 2>&1; echo \"@status $?\"; } | while IFS= read -r l; do read u rest </proc/uptime;"
      " echo \"$u $l\"; done";
  auto run = vm.Run(line, kRunMs);
  StopSim(sim);
  if (!run) return {0, 0, run.error().text()};
  // "12.34 text": the first line holding `from`, and `to` (or the end).
  double started = -1, ended = -1;
  std::istringstream lines(run->out);
  std::string stamped;
  while (std::getline(lines, stamped)) {
    size_t space = stamped.find(' ');
    if (space == std::string::npos) continue;
    double at = std::stod(stamped.substr(0, space));
    std::string text = stamped.substr(space + 1) + "\n";
    if (started < 0 && text.find(from) != std::string::npos) started = at;
    if (ended < 0 && !to.empty() && text.find(to) != std::string::npos) ended = at;
    if (text.starts_with("@status ")) {
      if (text != "@status 0\n") return {0, 0, "quern in the guest failed:\n" + kit::Tail(run->out, 400)};
      if (to.empty()) ended = at;
    }
  }
  if (started < 0 || ended < 0) return {0, 0, "no timing in:\n" + kit::Tail(run->out, 400)};
  return {ended - started, WireSeconds(kit::FileText(sim.trace_path)), ""};
}

void BM_GuestAdapterPaced(benchmark::State& state) {
  if (!fs::exists(kImageDir + "/vmlinux") || !fs::exists(kQuern)) {
    state.SkipWithError(("no guest build in " + kGuestBuild + ": run make guest-check first").c_str());
    return;
  }
  const kit::ScratchDir dir("guest-bench");
  if (!kit::WriteImageFile(kit::MakeFirmware(31, kCode1Size, kCode2Size), dir / "old.X") ||
      !kit::WriteImageFile(kit::MakeFirmware(32, kCode1Size, kCode2Size), dir / "new.X")) {
    state.SkipWithError("could not write the images");
    return;
  }
  const std::string save_from = "Saving .X format firmware";
  const std::string write_from = "Writing receiver program...\n";
  const std::string write_to = "Rebooting receiver.\n";
  for (auto _ : state) {
    Sim boot_sim = StartSim(dir);
    fs::create_directories(dir / "vm");
    kit::GuestVm::Options options;
    options.image_dir = kImageDir;
    options.dir = dir / "vm";
    options.adapter_line = boot_sim.pty;
    options.data_files = {dir / "old.X", dir / "new.X"};
    auto vm = kit::GuestVm::Boot(options);
    if (!vm) {
      state.SkipWithError(vm.error().text().c_str());
      break;
    }
    state.counters["boot_s"] = (*vm)->boot_seconds();
    struct Case {
      const char* name;
      Figure figure;
    };
    std::vector<Case> cases = {
        {"pty_save", OnPty(dir, {"-s", "pty-saved.X"}, save_from, "")},
        {"ftdi_save", ThroughAdapter(**vm, dir, {"-s", "/tmp/saved.X"}, save_from, "")},
        {"pty_write", OnPty(dir, {"-f", "new.X"}, write_from, write_to)},
        {"ftdi_write", ThroughAdapter(**vm, dir, {"-f", "new.X"}, write_from, write_to)},
    };
    StopSim(boot_sim);
    for (const Case& c : cases) {
      if (!c.figure.error.empty()) {
        state.SkipWithError((std::string(c.name) + ": " + c.figure.error).c_str());
        return;
      }
      state.counters[std::string(c.name) + "_s"] = c.figure.seconds;
      state.counters[std::string(c.name) + "_x_wire"] = c.figure.seconds / c.figure.wire;
    }
    state.SetIterationTime(cases[1].figure.seconds + cases[3].figure.seconds);
  }
}

BENCHMARK(BM_GuestAdapterPaced)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
}  // namespace quern

BENCHMARK_MAIN();
