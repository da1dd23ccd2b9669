/*
 * Resolves the device path to its real name, follows that name's sysfs link, and climbs to the
 * first directory holding idVendor. Failed path lookups give an empty string, not an error.
 */
#include "sim/adapter_identity.h"

#include <filesystem>
#include <fstream>

namespace quern::sim {
namespace {

namespace fs = std::filesystem;

// A missing or empty file gives an empty string, so the caller leaves out an absent serial.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string AdapterIdentity(const std::string& device, const std::string& sys_root) {
  std::error_code ec;
  const fs::path real = fs::canonical(device, ec);
  if (ec) return "";
  // The tty's device, then up to the USB device that has the ids.
  fs::path dir = fs::canonical(fs::path(sys_root) / "class" / "tty" / real.filename() / "device", ec);
  if (ec) return "";
  // Tries the starting directory and at most three parents; the count ends the climb, since the
  // root's parent is the root itself.
  for (int up = 0; up < 4 && !dir.empty(); ++up, dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", ec)) continue;
    std::string text = FirstLine(dir / "idVendor") + ":" + FirstLine(dir / "idProduct");
    for (const char* name : {"manufacturer", "product", "serial"}) {
      std::string value = FirstLine(dir / name);
      if (!value.empty()) text += " " + value;
    }
    return text;
  }
  return "";
}

}  // namespace quern::sim
