// Programming speed over a pseudo-terminal against the simulated receiver.
//
// BM_ProgramPaced: a 128 KiB image at 38400 baud with the simulator pacing
// the line at wire speed. The wire limit is the time the requests and their
// acknowledgements need on the line (11 bits a byte at odd parity): for each
// record of n bytes a request of n + 4 + 6 bytes and one ACK byte; the
// counters give it both for the image's records alone and with the final
// write-back of address 0 and the reset request, the measured time, their
// ratio, and the host thread's own CPU time (getrusage).
//
// BM_ProgramUnpaced: the same image without pacing; throughput in KiB/s.
//
// The reset's 2-second wait goes through a FakeSleeper, so it is not timed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>

#include "base/output.h"
#include "base/sleeper.h"
#include "dotx/dotx.h"
#include "monitor/monitor.h"
#include "monitor/receiver.h"
#include "monitor/transfer.h"
#include "serial/serial_port.h"
#include "sim/pty_runner.h"
#include "sim/sim_receiver.h"

namespace quern {
namespace {

constexpr uint32_t kImageBytes = 128 * 1024;
constexpr double kBaud = 38400;
constexpr double kBitsPerByte = 11;  // start, 8 data, odd parity, stop

// Output that keeps nothing (progress lines would only cost memory).
class NullOutput : public Output {
 public:
  void Write(std::string_view) override {}
};

double ThreadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double WireSeconds(double bytes) { return bytes * kBitsPerByte / kBaud; }

// Bytes on the line for the image's records: request n + 10, ACK 1.
double RecordWireBytes(const DotXFile& fw) {
  double bytes = 0;
  for (const Block& b : fw.Blocks) {
    auto records = b.ToRecords(kDotXRecordSize);
    for (const DataRecord& r : *records) bytes += r.Bytes.size() + 4 + 6 + 1;
  }
  return bytes;
}

void RunProgram(benchmark::State& state, bool pace) {
  sim::SimConfig config;
  config.code1_size = kImageBytes;  // the image is code segment 1, bootable as it is
  config.code2_size = 0x1000;
  NullOutput out;
  FakeSleeper sleeper;
  double measured = 0, cpu = 0;  // sums over the iterations
  int runs = 0;
  DotXFile fw = NewDotX();

  for (auto _ : state) {
    state.PauseTiming();
    sim::SimReceiver sim(config);
    fw = NewDotX();
    fw.AddBlock(0, sim.ReadMemory(0, kImageBytes));
    sim.WriteMemory(0x8000, std::vector<uint8_t>(0x1000, 0xEE));  // something to repair
    sim::PtyOptions options;
    options.pace = pace;
    auto runner = sim::PtyRunner::Start(sim, options);
    if (!runner) {
      state.SkipWithError(runner.error().text().c_str());
      return;
    }
    auto rx = Receiver::Connect((*runner)->slave_path(), 38400, 8, 1, "none", false,
                                SystemPortOpener(), out);
    if (!rx) {
      state.SkipWithError(rx.error().text().c_str());
      return;
    }
    auto mon = NewMonitor(std::move(*rx), out, sleeper);
    if (auto ok = mon->StartMonitor(); !ok) {
      state.SkipWithError(ok.error().text().c_str());
      return;
    }
    state.ResumeTiming();

    const double cpu0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto ok = ProgramReceiver(*mon, fw);
    const auto t1 = std::chrono::steady_clock::now();
    cpu += ThreadCpuSeconds() - cpu0;
    measured += std::chrono::duration<double>(t1 - t0).count();
    ++runs;

    state.PauseTiming();
    if (!ok) {
      state.SkipWithError(ok.error().text().c_str());
      return;
    }
    bool same = false;
    (*runner)->Inspect(
        [&](sim::SimReceiver& s) { same = s.ReadMemory(0, kImageBytes) == fw.Blocks[0].Bytes; });
    if (!same) {
      state.SkipWithError("receiver memory differs from the image");
      return;
    }
    mon->Close();
    (*runner)->Stop();
    state.ResumeTiming();
  }

  if (runs == 0) return;
  measured /= runs;
  cpu /= runs;
  const double records = WireSeconds(RecordWireBytes(fw));
  // The write-back of address 0 (8 bytes) and the reset request (6, no ACK).
  const double all = records + WireSeconds(8 + 10 + 1) + WireSeconds(6);
  state.counters["measured_s"] = measured;
  state.counters["cpu_s"] = cpu;
  state.counters["KiB_per_s"] = kImageBytes / 1024.0 / measured;
  if (pace) {
    state.counters["wire_records_s"] = records;
    state.counters["wire_all_s"] = all;
    state.counters["ratio_records"] = measured / records;
    state.counters["ratio_all"] = measured / all;
  }
}

void BM_ProgramPaced(benchmark::State& state) { RunProgram(state, true); }
void BM_ProgramUnpaced(benchmark::State& state) { RunProgram(state, false); }

BENCHMARK(BM_ProgramPaced)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ProgramUnpaced)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quern

BENCHMARK_MAIN();
