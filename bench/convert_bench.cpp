// The dotx program against the tools a user would otherwise run, as whole
// processes on the same 16 MiB of firmware, side by side in one run:
//   dotx info IMAGE.X                 against  cat IMAGE.X
//   dotx convert IMAGE.X OUT.hex      against  srec_cat IMAGE.bin -binary -o OUT.hex -intel
//   dotx convert IN.hex OUT.X         against  srec_cat IN.hex -intel -o OUT.bin -binary
//   dotx convert -from bin /dev/zero OUT.X   (refused; its time and peak memory)
// Each reports the child's peak resident memory over the image's byte count
// (max_rss_per_image_byte; the program's own code and libraries included). srec_cat comes from Debian's srecord package; its
// benchmarks are skipped where it is not installed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "dotx/convert.h"
#include "dotx/dotx.h"
#include "tests/kit/files.h"
#include "tests/kit/measured_run.h"
#include "tests/kit/process.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

constexpr size_t kImageBytes = 16 << 20;

// The inputs, written once per run into a scratch folder so that they sit
// in the page cache: one image of 16 MiB at 0, as .X, raw binary and Intel
// HEX (the HEX as dotx writes it, 32 bytes a record like srec_cat's).
struct Files {
  kit::ScratchDir dir{"convert-bench"};
  std::string x = dir / "image.X", bin = dir / "image.bin", hex = dir / "image.hex";
  std::string out_hex = dir / "out.hex", out_bin = dir / "out.bin", out_x = dir / "out.X";

  Files() {
    if (dir.path().empty()) std::abort();
    std::vector<uint8_t> bytes(kImageBytes);
    uint32_t v = 12345;
    for (uint8_t& b : bytes) {
      v = v * 1103515245 + 12345;
      b = static_cast<uint8_t>(v >> 16);
    }
    DotXFile image = NewDotX();
    image.AddBlock(0, std::move(bytes));
    for (auto [path, format] : {std::pair{x, ImageFormat::kDotX}, std::pair{bin, ImageFormat::kBinary},
                                std::pair{hex, ImageFormat::kIntelHex}}) {
      VectorWriter out;
      ConvertOptions options;
      options.set_checksums = true;  // the .X carries its block's checksum word
      if (!WriteImage(image, format, options, out)) std::abort();
      if (!kit::WriteFileBytes(path, out.bytes())) std::abort();
    }
  }
};

Files& Inputs() {
  static Files f;
  return f;
}

// Started first in main(), before anything grows this process.
kit::MeasuredRunner* g_runner = nullptr;

void Bench(benchmark::State& state, const std::vector<std::string>& argv) {
  if (argv[0].find('/') == std::string::npos && kit::FindProgram(argv[0]).empty()) {
    state.SkipWithError((argv[0] + " is not installed (Debian package srecord)").c_str());
    return;
  }
  long long rss = 0;
  for (auto _ : state) {
    auto run = g_runner->Run(argv);
    if (!run || !run->exit.exited || run->exit.code != 0) {
      state.SkipWithError((argv[0] + " failed").c_str());
      return;
    }
    rss = run->peak_rss_bytes;
  }
  state.counters["max_rss_per_image_byte"] = static_cast<double>(rss) / kImageBytes;
}

const std::string kDotx = QUERN_DOTX_PROGRAM;

void BM_Info_Cat(benchmark::State& s) { Bench(s, {"cat", Inputs().x}); }
void BM_Info_Dotx(benchmark::State& s) { Bench(s, {kDotx, "info", Inputs().x}); }
void BM_ToHex_SrecCat(benchmark::State& s) {
  Bench(s, {"srec_cat", Inputs().bin, "-binary", "-o", Inputs().out_hex, "-intel"});
}
void BM_ToHex_Dotx(benchmark::State& s) {
  Bench(s, {kDotx, "convert", Inputs().x, Inputs().out_hex});
}
void BM_FromHex_SrecCat(benchmark::State& s) {
  Bench(s, {"srec_cat", Inputs().hex, "-intel", "-o", Inputs().out_bin, "-binary"});
}
void BM_FromHex_Dotx(benchmark::State& s) {
  // The random data's checksum word is not the block's: set it, as a user
  // converting such a dump must.
  Bench(s, {kDotx, "convert", "-set-checksums", Inputs().hex, Inputs().out_x});
}

// An endless stream: refused (exit 1) as soon as it runs past the
// receiver's 16 MiB, with its peak memory in MiB.
void BM_FromDevZero_Dotx(benchmark::State& state) {
  long long rss = 0;
  for (auto _ : state) {
    auto run = g_runner->Run({kDotx, "convert", "-from", "bin", "/dev/zero", Inputs().out_x});
    if (!run || !run->exit.exited || run->exit.code != 1) {
      state.SkipWithError("dotx did not refuse /dev/zero");
      return;
    }
    rss = run->peak_rss_bytes;
  }
  state.counters["max_rss_mib"] = static_cast<double>(rss) / (1 << 20);
}

BENCHMARK(BM_Info_Cat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Info_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToHex_SrecCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToHex_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FromHex_SrecCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FromHex_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FromDevZero_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quern

int main(int argc, char** argv) {
  // The launcher of the measured programs, before anything grows this process.
  auto runner = quern::kit::MeasuredRunner::Start();
  if (!runner) {
    std::fprintf(stderr, "convert_bench: %s\n", runner.error().text().c_str());
    return 1;
  }
  quern::g_runner = runner->get();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
