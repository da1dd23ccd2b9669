#include "sim/adapter_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/kit/scratch_dir.h"

namespace quern::sim {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

// A sysfs tree as Linux lays it out for an FTDI adapter: the tty's device
// is the USB interface, whose parent is the USB device with the ids.
TEST(AdapterIdentityTest, ReadsTheUsbDeviceAboveTheTty) {
  kit::ScratchDir dir;
  const fs::path sys = fs::path(dir.path()) / "sys";
  const fs::path usb = sys / "devices" / "usb1" / "1-1";
  const fs::path iface = usb / "1-1:1.0";
  fs::create_directories(iface / "ttyUSB7");
  Put(usb / "idVendor", "0403");
  Put(usb / "idProduct", "6001");
  Put(usb / "manufacturer", "FTDI");
  Put(usb / "product", "FT232R USB UART");
  Put(usb / "serial", "A10K3QXY");
  fs::create_directories(sys / "class" / "tty" / "ttyUSB7");
  fs::create_directory_symlink(iface, sys / "class" / "tty" / "ttyUSB7" / "device");
  const fs::path dev = fs::path(dir.path()) / "dev" / "ttyUSB7";
  Put(dev, "");
  EXPECT_EQ(AdapterIdentity(dev, sys), "0403:6001 FTDI FT232R USB UART A10K3QXY");
  // A link to the device (quern-sim -link, /dev/serial/by-id) names the same.
  fs::create_symlink(dev, fs::path(dir.path()) / "rx");
  EXPECT_EQ(AdapterIdentity(fs::path(dir.path()) / "rx", sys), "0403:6001 FTDI FT232R USB UART A10K3QXY");
  // Not a USB tty, or no such device: nothing.
  Put(fs::path(dir.path()) / "dev" / "ttyS0", "");
  EXPECT_EQ(AdapterIdentity(fs::path(dir.path()) / "dev" / "ttyS0", sys), "");
  EXPECT_EQ(AdapterIdentity("/nonexistent/ttyUSB0", sys), "");
}

}  // namespace
}  // namespace quern::sim
