// Reading, merging and writing a 16 MiB ".X" image cut into 244-byte records,
// against reading the same file's bytes from the page cache.
//
// The program counts heap bytes (it replaces operator new and delete), so the
// read benchmarks also report the heap peak while reading, relative to the
// image's byte count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/fd_io_posix.h"
#include "base/io.h"
#include "dotx/dotx.h"
#include "tests/kit/files.h"
#include "tests/kit/scratch_dir.h"

namespace {

std::atomic<size_t> g_heap_now{0};
std::atomic<size_t> g_heap_peak{0};

// Every allocation carries its size in front of it.
constexpr size_t kPrefix = alignof(std::max_align_t);

void* CountedAlloc(size_t n) {
  void* p = std::malloc(n + kPrefix);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t now = g_heap_now.fetch_add(n) + n;
  size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + kPrefix;
}

void CountedFree(void* p) {
  if (!p) return;
  void* base = static_cast<char*>(p) - kPrefix;
  g_heap_now.fetch_sub(*static_cast<size_t*>(base));
  std::free(base);
}

}  // namespace

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace quern {
namespace {

constexpr size_t kImageBytes = 16 << 20;

// The image as a file: written once per run into a scratch folder, so that
// it sits in the page cache while the benchmarks read it.
struct Fixture {
  std::vector<uint8_t> file_bytes;
  kit::ScratchDir dir{"dotx-bench"};
  std::string path = dir / "image.X";

  Fixture() {
    DotXFile image = NewDotX();
    std::vector<uint8_t> bytes(kImageBytes);
    uint32_t x = 12345;
    for (uint8_t& b : bytes) {
      x = x * 1103515245 + 12345;
      b = static_cast<uint8_t>(x >> 16);
    }
    image.AddBlock(0, std::move(bytes));
    VectorWriter out;
    if (!image.WriteDotX(out)) std::abort();
    file_bytes = out.bytes();

    if (dir.path().empty() || !kit::WriteFileBytes(path, file_bytes)) std::abort();
  }
};

Fixture& Image() {
  static Fixture f;
  return f;
}

long MinorFaults() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

void ReportPeak(benchmark::State& state, size_t heap_before) {
  state.counters["heap_peak_per_image_byte"] =
      static_cast<double>(g_heap_peak.load() - heap_before) / kImageBytes;
}

// The yardstick: the file's bytes read from the page cache and thrown away.
void BM_PlainRead(benchmark::State& state) {
  Fixture& f = Image();
  std::vector<uint8_t> buf(64 * 1024);
  long faults = MinorFaults();
  for (auto _ : state) {
    int fd = ::open(f.path.c_str(), O_RDONLY);
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
    if (total != f.file_bytes.size()) state.SkipWithError("short read");
  }
  state.counters["page_faults_per_iteration"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes.size()));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_ReadDotXFromFile(benchmark::State& state) {
  Fixture& f = Image();
  size_t before = g_heap_now.load();
  g_heap_peak.store(before);
  long faults = MinorFaults();
  for (auto _ : state) {
    int fd = ::open(f.path.c_str(), O_RDONLY);
    FdReader reader(fd, f.path);
    auto image = ReadDotX(reader);
    ::close(fd);
    if (!image || image->Blocks.size() != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(image);
  }
  ReportPeak(state, before);
  state.counters["page_faults_per_iteration"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes.size()));
}
BENCHMARK(BM_ReadDotXFromFile)->Unit(benchmark::kMillisecond);

void BM_ReadDotXFromMemory(benchmark::State& state) {
  Fixture& f = Image();
  size_t before = g_heap_now.load();
  g_heap_peak.store(before);
  long faults = MinorFaults();
  for (auto _ : state) {
    MemoryReader reader(f.file_bytes);
    auto image = ReadDotX(reader);
    if (!image || image->Blocks.size() != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(image);
  }
  ReportPeak(state, before);
  state.counters["page_faults_per_iteration"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes.size()));
}
BENCHMARK(BM_ReadDotXFromMemory)->Unit(benchmark::kMillisecond);

// Takes the written bytes into memory allocated once, so that what is
// measured is the writer (checksum words, cutting, record headers) and one
// copy of the bytes, not the growth of a vector.
class PresizedWriter : public ByteWriter {
 public:
  explicit PresizedWriter(size_t capacity) : bytes_(capacity) {}
  Status Write(std::span<const uint8_t> bytes) override {
    if (bytes.size() > bytes_.size() - size_) return Fail(Error::Plain("sink full"));
    std::memcpy(bytes_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return {};
  }
  void Reset() { size_ = 0; }
  size_t size() const { return size_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

// Collects writes into 64 KiB before handing them to the file, as a caller
// that writes a big image to disk would.
class BufferedFileWriter : public ByteWriter {
 public:
  explicit BufferedFileWriter(ByteWriter& out) : out_(out) { buf_.reserve(kSize); }
  Status Write(std::span<const uint8_t> bytes) override {
    if (buf_.size() + bytes.size() > kSize) {
      if (auto s = Flush(); !s) return s;
      if (bytes.size() >= kSize) return out_.Write(bytes);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Status Flush() {
    Status s = out_.Write(buf_);
    buf_.clear();
    return s;
  }

 private:
  static constexpr size_t kSize = 64 * 1024;
  ByteWriter& out_;
  std::vector<uint8_t> buf_;
};

DotXFile ReadFixtureImage() {
  MemoryReader reader(Image().file_bytes);
  return *ReadDotX(reader);
}

void BM_WriteDotXToMemory(benchmark::State& state) {
  Fixture& f = Image();
  DotXFile image = ReadFixtureImage();
  PresizedWriter out(f.file_bytes.size());
  long faults = MinorFaults();
  for (auto _ : state) {
    out.Reset();
    if (!image.WriteDotX(out) || out.size() != f.file_bytes.size()) {
      state.SkipWithError("write failed");
    }
  }
  state.counters["page_faults_per_iteration"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes.size()));
}
BENCHMARK(BM_WriteDotXToMemory)->Unit(benchmark::kMillisecond);

// Into a VectorWriter that grows as it goes.
void BM_WriteDotXToVectorWriter(benchmark::State& state) {
  Fixture& f = Image();
  DotXFile image = ReadFixtureImage();
  long faults = MinorFaults();
  for (auto _ : state) {
    VectorWriter out;
    if (!image.WriteDotX(out)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.counters["page_faults_per_iteration"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes.size()));
}
BENCHMARK(BM_WriteDotXToVectorWriter)->Unit(benchmark::kMillisecond);

// The yardstick for writing a file: its bytes written in 64 KiB pieces.
void BM_PlainWrite(benchmark::State& state) {
  Fixture& f = Image();
  std::string out_path = f.path + ".out";
  for (auto _ : state) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t i = 0; i < f.file_bytes.size(); i += 64 * 1024) {
      size_t n = std::min<size_t>(64 * 1024, f.file_bytes.size() - i);
      if (::write(fd, f.file_bytes.data() + i, n) != static_cast<ssize_t>(n)) {
        state.SkipWithError("write failed");
      }
    }
    ::close(fd);
  }
  ::unlink(out_path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes.size()));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

// To a file: straight through an FdWriter (two system calls per record), and
// through a 64 KiB buffer.
void BM_WriteDotXToFile(benchmark::State& state) {
  Fixture& f = Image();
  DotXFile image = ReadFixtureImage();
  std::string out_path = f.path + ".out";
  bool buffered = state.range(0) != 0;
  for (auto _ : state) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FdWriter file(fd, out_path);
    BufferedFileWriter buffer(file);
    ByteWriter& out = buffered ? static_cast<ByteWriter&>(buffer) : file;
    if (!image.WriteDotX(out) || (buffered && !buffer.Flush())) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
  }
  ::unlink(out_path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes.size()));
}
BENCHMARK(BM_WriteDotXToFile)->ArgName("buffered")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quern

BENCHMARK_MAIN();
