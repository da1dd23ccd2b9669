#include "cmd/quern-sim/sim_image.h"

#include "base/file.h"
#include "base/strings.h"
#include "dotx/dotx.h"

namespace quern::sim {

Status LoadFirmwareFile(SimReceiver& sim, const std::string& path) {
  auto file = OpenFileForReading(path);
  if (!file) return Fail(file.error());
  auto image = ReadDotX(**file);
  if (!image) {
    const Error& e = image.error();
    // The image's own faults are named after the file; the file's read
    // errors name it already ("read PATH: Is a directory").
    if (!e.IsFormat() && !e.IsEof() && !e.IsUnexpectedEof()) return Fail(e);
    return Fail(Error::Plain(Sprintf("read %s: %s", path.c_str(), e.text().c_str())));
  }
  if (auto ok = sim.LoadFirmware(*image); !ok) return Fail(Error::Plain(path + ": " + ok.error().text()));
  return {};
}

Status SaveFirmwareFile(const SimReceiver& sim, const std::string& path) {
  DotXFile image = sim.SaveFirmware();
  return ReplaceFile(path, [&image](ByteWriter& file) { return image.WriteDotX(file); });
}

}  // namespace quern::sim
