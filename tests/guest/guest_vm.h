// A Linux guest under QEMU (x86-64, TCG) in which quern runs through the
// kernel's real serial drivers: QEMU's FTDI adapter (usb-serial on an xHCI
// controller, driven by ftdi_sio as /dev/ttyUSB0) and a 16550 on the PCI bus
// (pci-serial, driven by the 8250 driver). Each device's chardev is a host
// serial line (`-chardev serial`), so QEMU applies the rate and parity that
// the guest's driver sets to it with tcsetattr, and quern-sim on the other
// side of a pseudo-terminal hears them.
//
// The guest is booted once and driven over its second ISA port (a Unix
// socket here): one shell command at a time, its status and output returned
// byte for byte (tests/guest/init). QEMU's human monitor, on another socket,
// pulls and plugs the adapter. QEMU is a kit::Child: killed with the
// GuestVm, so nothing is left running when a test fails.
#ifndef QUERN_TESTS_GUEST_GUEST_VM_H_
#define QUERN_TESTS_GUEST_GUEST_VM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/kit/process.h"

namespace quern::kit {

// A shell command's end in the guest.
struct GuestRun {
  int status = -1;
  std::string out;
  std::string err;
};

class GuestVm {
 public:
  struct Options {
    std::string image_dir;  // vmlinux and initramfs.cpio (tests/guest/prepare.sh)
    std::string dir;        // the run's own files: sockets, console log
    std::string adapter_line;  // the pseudo-terminal behind the FTDI adapter
    std::string uart_line;     // the one behind the 16550 (empty: no 16550)
    // Host files copied into the guest's /data, under their own names.
    std::vector<std::string> data_files;
  };

  // Boots the guest and waits until /dev/ttyUSB0 is there (or until
  // boot_timeout_ms). Errors name what failed, with the console's end.
  static Result<std::unique_ptr<GuestVm>> Boot(const Options& options, int boot_timeout_ms = 60000);
  ~GuestVm();
  GuestVm(const GuestVm&) = delete;
  GuestVm& operator=(const GuestVm&) = delete;

  // From QEMU's start to the guest's first answer, /dev/ttyUSB0 present.
  double boot_seconds() const { return boot_seconds_; }
  // The 16550's device in the guest ("/dev/ttyS2"), or "none".
  const std::string& uart() const { return uart_; }

  // Runs a busybox shell command line in the guest (cwd /tmp, standard
  // input the null device unless redirected).
  Result<GuestRun> Run(const std::string& command, int timeout_ms);
  // The same in two halves, for what the host does while it runs.
  Status Send(const std::string& command);
  Result<GuestRun> Receive(int timeout_ms);
  // A file of the guest's, byte for byte.
  Result<std::string> Fetch(const std::string& guest_path, int timeout_ms = 30000);

  // A command of QEMU's human monitor; gives what it printed.
  Result<std::string> Monitor(const std::string& command, int timeout_ms = 10000);
  // Pulls the FTDI adapter (device_del); true once QEMU has let go of it.
  Status PullAdapter();
  // Plugs an adapter back, on `line` (a new chardev) or, when empty, on the
  // same line as before, and waits until the guest has /dev/ttyUSB0 again.
  Status PlugAdapter(const std::string& line = "");
  // Moves the adapter to another line: pulls it and plugs it on `line`.
  Status MoveAdapter(const std::string& line);

  // The end of the guest's console (the kernel's messages), for failures.
  std::string ConsoleTail() const;

 private:
  GuestVm() = default;
  Result<std::string> ReadUntil(int fd, std::string& buffer, const std::string& marker,
                                int timeout_ms);

  std::unique_ptr<Child> qemu_;
  int control_ = -1;
  int monitor_ = -1;
  std::string control_buffer_;
  std::string monitor_buffer_;
  std::string console_path_;
  std::string uart_ = "none";
  double boot_seconds_ = 0;
  bool adapter_present_ = true;
  std::string chardev_ = "adapter";  // the adapter's chardev in QEMU
  int chardevs_ = 0;
};

}  // namespace quern::kit

#endif  // QUERN_TESTS_GUEST_GUEST_VM_H_
