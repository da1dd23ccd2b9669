#include "cmd/dotx/dotx_cmd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/strings.h"
#include "dotx/dotx.h"
#include "dotx/memory_view.h"

namespace quern {
namespace {

constexpr char kUsage[] =
    "Usage: dotx info FILE\n"
    "       dotx diff FILE_A FILE_B\n"
    "       dotx -h\n"
    "\n"
    "Shows what a .X firmware image holds, before it is flashed.\n"
    "\n"
    "  info  prints the header fields, one line per block (address range,\n"
    "        byte count, stored and recomputed checksum word), the total byte\n"
    "        count, and what programming makes of address 0: ok (protected by\n"
    "        the halt pattern), none (written without it) or SHORT (refused).\n"
    "  diff  compares the target memory two images describe (where blocks\n"
    "        overlap, the later block's byte wins, as when flashed in order)\n"
    "        and lists the ranges that differ and those only one image covers.\n"
    "        To check a flash, save the receiver's firmware after writing and\n"
    "        compare it with the file written. Writing a .X file stores a freshly\n"
    "        computed checksum word 12 bytes before the end of each block, so the\n"
    "        saved image differs at those words if the flashed file's were stale.\n"
    "\n"
    "Options (one or two dashes):\n"
    "  -h, -help  print this text\n"
    "\n"
    "Exit status: 0 done (diff: same memory); 1 diff: images differ, info:\n"
    "file unreadable; 2 command-line error, or diff: file unreadable.\n";

// Reads an image, or gives the one-line reason why not.
Result<DotXFile> LoadImage(const std::string& path) {
  auto file = OpenFileForReading(path);
  if (!file) return Fail(file.error());
  ByteReader& reader = **file;
  auto image = ReadDotX(reader);
  if (image) return image;
  const Error& e = image.error();
  if (e.IsEof() || e.IsUnexpectedEof()) {
    return Fail(Error::Plain(path + ": not a whole .X image (" + e.text() + ")"));
  }
  if (e.IsFormat()) {
    return Fail(Error::Plain(path + ": not a .X image (" + e.text() + ")"));
  }
  return Fail(e);  // a system error; it already names the file
}

int Info(const std::string& path, Output& out, Output& err) {
  auto image = LoadImage(path);
  if (!image) {
    err.Printf("dotx: %s\n", image.error().text().c_str());
    return kDotxDifferent;
  }
  out.Printf("%s\n", path.c_str());
  out.Printf("  header text       %s\n", Quote(image->HeaderText).c_str());
  out.Printf("  production flag   %u\n", image->ProductionFlag);
  out.Printf("  transfer address  %08X\n", image->TransferAddress);
  out.Printf("  bus width         %u (width base %u)\n", image->DataBusWidth,
             image->DataWidthBase);
  out.Printf("  blocks            %zu\n", image->Blocks.size());
  if (!image->Blocks.empty()) {
    out.Write("\n  block  start     end            bytes  stored    computed\n");
  }
  int mismatches = 0;
  for (size_t i = 0; i < image->Blocks.size(); ++i) {
    const Block& b = image->Blocks[i];
    out.Printf("  %5zu  %08X  %08X  %10zu", i, b.StartAddr, b.EndAddr, b.Bytes.size());
    auto sum = b.CalculateChecksum();
    auto stored = b.StoredChecksum();
    if (sum && stored) {
      bool ok = *stored == *sum;
      if (!ok) ++mismatches;
      out.Printf("  %08X  %08X  %s\n", *stored, *sum, ok ? "ok" : "MISMATCH");
    } else {
      out.Write("  -         -         (under 12 bytes, no checksum word)\n");
    }
  }
  out.Printf("\n  total             %llu bytes\n",
             static_cast<unsigned long long>(image->TotalBytes()));
  if (mismatches > 0) out.Printf("  checksum words    %d MISMATCH\n", mismatches);
  switch (CheckAddressZero(*image).state) {
    case AddressZero::kOk:
      out.Write("  address 0         ok (8 bytes or more, as programming needs)\n");
      break;
    case AddressZero::kNone:
      out.Write("  address 0         none (written without the halt-pattern protection)\n");
      break;
    case AddressZero::kShort:
      out.Write("  address 0         SHORT (under 8 bytes; programming refuses the image)\n");
      break;
  }
  return kDotxOk;
}

enum class Kind { kDiffer, kOnlyA, kOnlyB };

struct Difference {
  Kind kind;
  uint64_t start;
  uint64_t end;
};

class DifferenceList {
 public:
  void Add(Kind kind, uint64_t start, uint64_t end) {
    if (!list_.empty() && list_.back().kind == kind && list_.back().end == start) {
      list_.back().end = end;
    } else {
      list_.push_back({kind, start, end});
    }
  }
  const std::vector<Difference>& list() const { return list_; }

 private:
  std::vector<Difference> list_;
};

std::vector<Difference> Compare(const std::vector<MemoryRange>& a,
                                const std::vector<MemoryRange>& b) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  DifferenceList diffs;
  size_t i = 0, j = 0;
  uint64_t pos = 0;
  for (;;) {
    while (i < a.size() && a[i].end <= pos) ++i;
    while (j < b.size() && b[j].end <= pos) ++j;
    if (i == a.size() && j == b.size()) break;
    uint64_t a_at = i < a.size() ? std::max(a[i].start, pos) : kNone;
    uint64_t b_at = j < b.size() ? std::max(b[j].start, pos) : kNone;
    pos = std::min(a_at, b_at);
    bool in_a = a_at == pos, in_b = b_at == pos;
    // The piece runs to the next place where either side starts or stops.
    uint64_t end = std::min(in_a ? a[i].end : a_at, in_b ? b[j].end : b_at);
    if (in_a && in_b) {
      const uint8_t* pa = a[i].data + (pos - a[i].start);
      const uint8_t* pb = b[j].data + (pos - b[j].start);
      size_t n = end - pos;
      if (std::memcmp(pa, pb, n) != 0) {
        for (size_t k = 0; k < n; ++k) {
          if (pa[k] != pb[k]) diffs.Add(Kind::kDiffer, pos + k, pos + k + 1);
        }
      }
    } else {
      diffs.Add(in_a ? Kind::kOnlyA : Kind::kOnlyB, pos, end);
    }
    pos = end;
  }
  return diffs.list();
}

std::string Count(uint64_t n) {
  return Sprintf("%llu byte%s", static_cast<unsigned long long>(n), n == 1 ? "" : "s");
}

int Diff(const std::string& path_a, const std::string& path_b, Output& out, Output& err) {
  auto a = LoadImage(path_a);
  if (!a) {
    err.Printf("dotx: %s\n", a.error().text().c_str());
    return kDotxTrouble;
  }
  auto b = LoadImage(path_b);
  if (!b) {
    err.Printf("dotx: %s\n", b.error().text().c_str());
    return kDotxTrouble;
  }
  std::vector<MemoryRange> ra = MemoryRanges(*a);
  std::vector<MemoryRange> rb = MemoryRanges(*b);
  std::vector<Difference> diffs = Compare(ra, rb);
  if (diffs.empty()) {
    uint64_t bytes = 0;
    for (const MemoryRange& r : ra) bytes += r.end - r.start;
    out.Printf("%s and %s hold the same memory (%s)\n", path_a.c_str(), path_b.c_str(),
               Count(bytes).c_str());
    return kDotxOk;
  }
  uint64_t totals[3] = {0, 0, 0};
  for (const Difference& d : diffs) {
    const char* what = d.kind == Kind::kDiffer  ? "differ"
                       : d.kind == Kind::kOnlyA ? "only in "
                                                : "only in ";
    const std::string& name = d.kind == Kind::kOnlyA   ? path_a
                              : d.kind == Kind::kOnlyB ? path_b
                                                       : std::string();
    uint64_t n = d.end - d.start;
    totals[static_cast<int>(d.kind)] += n;
    out.Printf("%08X-%08X  %10llu %-6s %s%s\n", static_cast<uint32_t>(d.start),
               static_cast<uint32_t>(d.end - 1), static_cast<unsigned long long>(n),
               n == 1 ? "byte" : "bytes", what, name.c_str());
  }
  out.Printf("%s and %s differ: %s differ, %llu only in %s, %llu only in %s\n",
             path_a.c_str(), path_b.c_str(), Count(totals[0]).c_str(),
             static_cast<unsigned long long>(totals[1]), path_a.c_str(),
             static_cast<unsigned long long>(totals[2]), path_b.c_str());
  return kDotxDifferent;
}

int UsageError(const std::string& message, Output& err) {
  err.Printf("dotx: %s\n", message.c_str());
  err.Write(kUsage);
  return kDotxTrouble;
}

}  // namespace

int RunDotx(std::span<const std::string> args, Output& out, Output& err) {
  // Options take one or two dashes, as quern's do; "--" ends them, so that
  // a file name may begin with a dash.
  std::vector<std::string> words;
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
      if (name == "h" || name == "help") {
        out.Write(kUsage);
        return kDotxOk;
      }
      return UsageError("unknown option " + arg, err);
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) return UsageError("no command given", err);
  const std::string& command = words[0];
  if (command == "info") {
    if (words.size() != 2) return UsageError("info takes one file", err);
    return Info(words[1], out, err);
  }
  if (command == "diff") {
    if (words.size() != 3) return UsageError("diff takes two files", err);
    return Diff(words[1], words[2], out, err);
  }
  return UsageError("unknown command " + Quote(command), err);
}

}  // namespace quern
