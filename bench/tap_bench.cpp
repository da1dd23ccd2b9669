// What the tap costs: a paced save of the simulated receiver's firmware
// (64 KiB at 38400 baud), straight over its pseudo-terminal and through a
// tap (quern-sim -tap's engine on a second pseudo-terminal, recording the
// session) standing between the host and that terminal.
//
// Counters: measured_s, and for the tapped run the ratio to the direct run
// measured in the same process just before it (the goal: at most 1.02).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "base/output.h"
#include "base/sleeper.h"
#include "monitor/monitor.h"
#include "monitor/receiver.h"
#include "monitor/transfer.h"
#include "serial/serial_port.h"
#include "sim/pty_runner.h"
#include "sim/sim_receiver.h"
#include "sim/tap.h"
#include "sim/trace_recorder.h"

namespace quern {
namespace {

class NullOutput : public Output {
 public:
  void Write(std::string_view) override {}
};

double g_direct_s = 0;  // the last direct run, for the tapped run's ratio

// One paced save through `path`; its seconds, or a negative number after
// reporting an error.
double TimedSave(benchmark::State& state, const std::string& path) {
  NullOutput out;
  FakeSleeper sleeper;
  auto rx = Receiver::Connect(path, 38400, 8, 1, "none", false, SystemPortOpener(), out);
  if (!rx) {
    state.SkipWithError(rx.error().text().c_str());
    return -1;
  }
  auto mon = NewMonitor(std::move(*rx), out, sleeper);
  if (auto ok = mon->StartMonitor(); !ok) {
    state.SkipWithError(ok.error().text().c_str());
    return -1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto fw = CaptureReceiverFirmware(*mon);
  const auto t1 = std::chrono::steady_clock::now();
  if (!fw) {
    state.SkipWithError(fw.error().text().c_str());
    return -1;
  }
  mon->Close();
  return std::chrono::duration<double>(t1 - t0).count();
}

void RunSave(benchmark::State& state, bool tapped) {
  sim::SimConfig config;
  config.code1_size = 0x10000;
  config.code2_size = 0x1000;
  double measured = 0;
  for (auto _ : state) {
    sim::SimReceiver sim(config);
    sim::PtyOptions paced;
    paced.pace = true;
    auto runner = sim::PtyRunner::Start(sim, paced);
    if (!runner) {
      state.SkipWithError(runner.error().text().c_str());
      return;
    }
    std::unique_ptr<sim::Tap> tap;
    std::unique_ptr<sim::PtyRunner> tap_runner;
    sim::TraceRecorder recorder(sim::TraceHeader{}, kParityNone, 0);
    std::string path = (*runner)->slave_path();
    if (tapped) {
      auto opened = sim::Tap::Open(path, kParityNone);
      if (!opened) {
        state.SkipWithError(opened.error().text().c_str());
        return;
      }
      tap = std::move(*opened);
      sim::PtyOptions options;
      options.record = &recorder;
      auto started = sim::PtyRunner::Start(*tap, options);
      if (!started) {
        state.SkipWithError(started.error().text().c_str());
        return;
      }
      tap_runner = std::move(*started);
      path = tap_runner->slave_path();
    }
    measured = TimedSave(state, path);
    if (measured < 0) return;
    if (tap_runner) tap_runner->Stop();
    (*runner)->Stop();
  }
  state.counters["measured_s"] = measured;
  if (!tapped) g_direct_s = measured;
  if (tapped && g_direct_s > 0) state.counters["ratio_to_direct"] = measured / g_direct_s;
}

void BM_SavePacedDirect(benchmark::State& state) { RunSave(state, false); }
void BM_SavePacedThroughTap(benchmark::State& state) { RunSave(state, true); }

BENCHMARK(BM_SavePacedDirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SavePacedThroughTap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quern

BENCHMARK_MAIN();
