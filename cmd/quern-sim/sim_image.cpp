/*
 * Moves firmware between .X files and the simulated receiver: loading parses a file and hands over
 * the image, saving writes the receiver's image through ReplaceFile.
 */
#include "cmd/quern-sim/sim_image.h"

#include "base/file.h"
#include "base/strings.h"
#include "dotx/dotx.h"

namespace quern::sim {

Status LoadFirmwareFile(SimReceiver& sim, const std::string& path) {
  auto file = OpenFileForReading(path);
  // This error goes out unchanged; the later ones get the path added here.
  if (!file) return Fail(file.error());
  auto image = ReadDotX(**file);
  if (!image) return Fail(Error::Plain(Sprintf("read %s: %s", path.c_str(), image.error().text().c_str())));
  if (auto ok = sim.LoadFirmware(*image); !ok) return Fail(Error::Plain(path + ": " + ok.error().text()));
  return {};
}

Status SaveFirmwareFile(const SimReceiver& sim, const std::string& path) {
  DotXFile image = sim.SaveFirmware();
  return ReplaceFile(path, [&image](ByteWriter& file) { return image.WriteDotX(file); });
}

}  // namespace quern::sim
