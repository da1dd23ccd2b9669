// The dotx program against the tools a user would otherwise run, as whole
// processes on the same 16 MiB of firmware, side by side in one run:
//   dotx info IMAGE.X                 against  cat IMAGE.X
//   dotx convert IMAGE.X OUT.hex      against  srec_cat IMAGE.bin -binary -o OUT.hex -intel
//   dotx convert IN.hex OUT.X         against  srec_cat IN.hex -intel -o OUT.bin -binary
// Each reports the child's peak resident memory over the image's byte count
// (max_rss_per_image_byte; the program's own code and libraries included). srec_cat comes from Debian's srecord package; its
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

#include "base/fd_io_posix.h"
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
      ConvertOptions options;
      options.set_checksums = true;  // the .X carries its block's checksum word
      if (!WriteImage(image, format, options, out)) std::abort();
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

// Starts the programs from a small process forked before the benchmarks
// fill their memory: a child's peak resident memory counts that of the
// process it was started from, which must not be this one.
class Launcher {
 public:
  Launcher() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      Serve(to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~Launcher() {
    ::close(to_);
    ::waitpid(pid_, nullptr, 0);
  }

  // Runs the program (found on PATH unless the name has a slash) with
  // standard output to /dev/null; returns its peak resident memory in bytes,
  // or -1 when it failed.
  long Run(const std::vector<std::string>& argv) {
    std::string command;
    for (const std::string& a : argv) command += a + '\0';
    const size_t size = command.size();
    if (!WriteAll(to_, &size, sizeof size) || !WriteAll(to_, command.data(), size)) return -1;
    long rss = -1;
    if (!ReadAll(from_, &rss, sizeof rss)) return -1;
    return rss;
  }

 private:
  static bool WriteAll(int fd, const void* p, size_t n) {
    return ::write(fd, p, n) == static_cast<ssize_t>(n);
  }
  static bool ReadAll(int fd, void* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t k = ::read(fd, static_cast<char*>(p) + done, n - done);
      if (k <= 0) return false;
      done += static_cast<size_t>(k);
    }
    return true;
  }
  static void Serve(int in, int out) {
    size_t size;
    while (ReadAll(in, &size, sizeof size)) {
      std::string command(size, '\0');
      if (!ReadAll(in, command.data(), size)) return;
      std::vector<char*> args;
      for (size_t at = 0; at < size; at = command.find('\0', at) + 1) args.push_back(&command[at]);
      args.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      pid_t pid;
      long rss = -1;
      if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        struct rusage ru {};
        if (::wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          rss = ru.ru_maxrss * 1024L;
        }
      }
      posix_spawn_file_actions_destroy(&actions);
      if (!WriteAll(out, &rss, sizeof rss)) return;
    }
  }

  pid_t pid_;
  int to_;
  int from_;
};

Launcher* g_launcher = nullptr;

void Bench(benchmark::State& state, const std::vector<std::string>& argv) {
  if (argv[0].find('/') == std::string::npos && !Installed(argv[0].c_str())) {
    state.SkipWithError((argv[0] + " is not installed (Debian package srecord)").c_str());
    return;
  }
  long rss = 0;
  for (auto _ : state) {
    rss = g_launcher->Run(argv);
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
  // The random data's checksum word is not the block's: set it, as a user
  // converting such a dump must.
  Bench(s, {kDotx, "convert", "-set-checksums", Inputs().hex, Inputs().out_x});
}

BENCHMARK(BM_Info_Cat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Info_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToHex_SrecCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToHex_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FromHex_SrecCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FromHex_Dotx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quern

int main(int argc, char** argv) {
  quern::Launcher launcher;  // before anything grows this process
  quern::g_launcher = &launcher;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
