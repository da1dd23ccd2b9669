// The dotx program against the tools a user would otherwise run, as whole
// processes on the same 16 MiB of firmware, side by side in one run:
//   dotx info IMAGE.X                 against  cat IMAGE.X
//   dotx convert IMAGE.X OUT.hex      against  srec_cat IMAGE.bin -binary -o OUT.hex -intel
//   dotx convert IN.hex OUT.X         against  srec_cat IN.hex -intel -o OUT.bin -binary
// Each reports the child's peak resident memory over the image's byte count
// (max_rss_per_image_byte). srec_cat comes from Debian's srecord package; its
// benchmarks are skipped where it is not installed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/io.h"
#include "dotx/convert.h"
#include "dotx/dotx.h"

extern char** environ;

namespace quern {
namespace {

constexpr size_t kImageBytes = 16 << 20;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FdWriter w(fd, path);
  if (fd < 0 || !w.Write(bytes)) std::abort();
  ::close(fd);
}

// The inputs, written once per run into the temporary directory so that they
// sit in the page cache: one image of 16 MiB at 0, as .X, raw binary and
// Intel HEX (the HEX as dotx writes it, 32 bytes a record like srec_cat's).
struct Files {
  std::string dir, x, bin, hex, out_hex, out_bin, out_x;

  Files() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp ? tmp : "/tmp") + "/convert_bench." + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
    x = dir + "/image.X", bin = dir + "/image.bin", hex = dir + "/image.hex";
    out_hex = dir + "/out.hex", out_bin = dir + "/out.bin", out_x = dir + "/out.X";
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
      if (!WriteImage(image, format, {}, out)) std::abort();
      WriteFile(path, out.bytes());
    }
  }
  ~Files() {
    for (const std::string& p : {x, bin, hex, out_hex, out_bin, out_x}) ::unlink(p.c_str());
    ::rmdir(dir.c_str());
  }
};

Files& Inputs() {
  static Files f;
  return f;
}

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the program (found on PATH unless the name has a slash) with standard
// output to /dev/null; returns its peak resident memory in bytes, or -1 when
// it failed.
long Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return ru.ru_maxrss * 1024L;
}

void Bench(benchmark::State& state, const std::vector<std::string>& argv) {
  if (argv[0].find('/') == std::string::npos && !Installed(argv[0].c_str())) {
    state.SkipWithError((argv[0] + " is not installed (Debian package srecord)").c_str());
    return;
  }
  long rss = 0;
  for (auto _ : state) {
    rss = Run(argv);
    if (rss < 0) {
      state.SkipWithError((argv[0] + " failed").c_str());
      return;
    }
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
  Bench(s, {kDotx, "convert", Inputs().hex, Inputs().out_x});
}

BENCHMARK(BM_Info_Cat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Info_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToHex_SrecCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToHex_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FromHex_SrecCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FromHex_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quern

BENCHMARK_MAIN();
