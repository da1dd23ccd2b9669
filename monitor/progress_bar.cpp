#include "monitor/progress_bar.h"

#include <algorithm>

#include "base/strings.h"

namespace quern {

namespace {

constexpr int kBarCells = 50;
constexpr int kCellEighths = 8;
constexpr char kFullCell[] = "\u2588";
// The partial cell, by eighths filled minus one.
constexpr const char* kProgressBlocks[kCellEighths] = {
    "\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589", "\u2588",
};

}  // namespace

std::string ProgressLine(uint32_t addr, uint64_t sent, uint64_t total) {
  const double f = total == 0 ? 0.0 : static_cast<double>(sent) / static_cast<double>(total);
  const double cells = kBarCells * f;
  const int full = static_cast<int>(cells);
  const int eighths = static_cast<int>(kCellEighths * cells) % kCellEighths;
  const int dashes = std::max(kBarCells - 1 - full, 0);
  std::string bar;
  bar.reserve(static_cast<size_t>(full + 1) * 3 + static_cast<size_t>(dashes));
  for (int i = 0; i < full; ++i) bar += kFullCell;
  bar += kProgressBlocks[eighths];
  bar.append(static_cast<size_t>(dashes), '-');
  return Sprintf("$%08X  (%0.2f%%) %s\r", addr, 100 * f, bar.c_str());
}

}  // namespace quern
