// Programming speed of quern.exe, the Windows build, under wine: the whole
// program flashes a 128 KiB image through COM12 of the Windows build's wine
// prefix, which leads to the pseudo-terminal of a simulator pacing the line
// at wire speed (38400 baud), as BM_ProgramPaced does for the Linux build in
// transfer_bench.cpp.
//
// The program's own output times the programming: from "Writing receiver
// program..." to "Rebooting receiver.", that is every record and the final
// write-back of address 0, without wine's start, the connect and the reset's
// wait. The wire limit counts the same requests and acknowledgements (11 bits
// a byte at odd parity); ratio is measured / wire limit.
//
// Needs `make windows` first; skips otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dotx/dotx.h"
#include "sim/pty_runner.h"
#include "sim/sim_receiver.h"
#include "tests/kit/files.h"
#include "tests/kit/process.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kImageBytes = 128 * 1024;
constexpr double kBaud = 38400;
constexpr double kBitsPerByte = 11;  // start, 8 data, odd parity, stop

double WireSeconds(double bytes) { return bytes * kBitsPerByte / kBaud; }

// A whole run of quern.exe under wine, with room for a slow machine.
constexpr int kRunMs = 600000;

// Runs the program with standard output on a pipe (its standard error the
// benchmark's), and notes when each marker first appears in it. Returns the
// exit status, or -1.
int RunAndTime(const std::vector<std::string>& argv, const std::vector<std::string>& markers,
               std::vector<std::optional<Clock::time_point>>* seen, std::string* output) {
  kit::SpawnOptions options;
  options.argv = argv;
  options.stderr_inherited = true;
  auto child = kit::Child::Spawn(options);
  if (!child) return -1;
  seen->assign(markers.size(), std::nullopt);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRunMs);
  for (size_t i = 0; i < markers.size(); ++i) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0 || !(*child)->WaitForOutput(markers[i], left)) break;
    (*seen)[i] = Clock::now();
  }
  auto exit = (*child)->Wait(kRunMs);
  *output = (*child)->output();
  return exit && exit->exited ? exit->code : -1;
}

void BM_WineProgramPaced(benchmark::State& state) {
  if (!fs::exists(QUERN_EXE)) {
    state.SkipWithError("no " QUERN_EXE ": run make windows first");
    return;
  }
  sim::SimConfig config;
  config.code1_size = kImageBytes;  // the image is code segment 1, bootable as it is
  config.code2_size = 0x1000;
  const kit::ScratchDir dir("wine-bench");
  const std::string image_path = dir / "image.X";
  double measured = 0, wire = 0, wire_records = 0;
  int runs = 0;

  for (auto _ : state) {
    sim::SimReceiver sim(config);
    DotXFile fw = NewDotX();
    fw.AddBlock(0, sim.ReadMemory(0, kImageBytes));
    auto written = kit::WriteImageFile(std::move(fw), image_path);
    if (!written) {
      state.SkipWithError(written.error().text().c_str());
      break;
    }
    // WriteDotX recomputed the checksum words; the image is what it wrote.
    auto image = kit::ReadImageFile(image_path);
    if (!image) {
      state.SkipWithError(image.error().text().c_str());
      break;
    }
    sim.WriteMemory(0x8000, std::vector<uint8_t>(0x1000, 0xEE));  // something to repair
    sim::PtyOptions options;
    options.pace = true;
    auto runner = sim::PtyRunner::Start(sim, options);
    if (!runner) {
      state.SkipWithError(runner.error().text().c_str());
      break;
    }
    const fs::path link = fs::path(WINE_PREFIX) / "dosdevices" / "com12";
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink((*runner)->slave_path(), link);

    const std::vector<std::string> markers = {"Writing receiver program...\n",
                                              "Rebooting receiver.\n"};
    std::vector<std::optional<Clock::time_point>> seen;
    std::string output;
    int status = RunAndTime({WINE_RUN, WINE_PREFIX, QUERN_EXE, "-d", "COM12", "-f", image_path},
                            markers, &seen, &output);
    bool same = false;
    (*runner)->Inspect([&](sim::SimReceiver& s) {
      same = s.ReadMemory(0, kImageBytes) == image->Blocks[0].Bytes;
    });
    (*runner)->Stop();
    if (status != 0 || !seen[0] || !seen[1]) {
      std::string tail = output.substr(output.size() > 400 ? output.size() - 400 : 0);
      state.SkipWithError(("quern.exe failed: " + tail).c_str());
      break;
    }
    if (!same) {
      state.SkipWithError("receiver memory differs from the image");
      break;
    }
    double seconds = std::chrono::duration<double>(*seen[1] - *seen[0]).count();
    state.SetIterationTime(seconds);
    measured += seconds;
    ++runs;
    double record_bytes = 0;
    for (const Block& b : image->Blocks) {
      auto records = b.ToRecords(kDotXRecordSize);
      for (const DataRecord& r : *records) record_bytes += r.Bytes.size() + 4 + 6 + 1;
    }
    wire_records = WireSeconds(record_bytes);
    wire = wire_records + WireSeconds(8 + 10 + 1);  // the write-back of address 0
  }
  if (runs == 0) return;
  measured /= runs;
  state.counters["measured_s"] = measured;
  state.counters["wire_s"] = wire;
  state.counters["ratio"] = measured / wire;
  state.counters["ratio_records"] = measured / wire_records;
  state.counters["KiB_per_s"] = kImageBytes / 1024.0 / measured;
}

BENCHMARK(BM_WineProgramPaced)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
}  // namespace quern

BENCHMARK_MAIN();
