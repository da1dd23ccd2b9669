/*
 * Boots a Linux guest under QEMU and drives it over two Unix sockets, one leading to a shell in
 * the guest and one to QEMU's monitor. Boot packs the data files into the initramfs, starts QEMU,
 * connects both sockets and waits for the guest's ready line. Answers collect in one buffer per
 * socket, from which the reading methods cut one answer at a time. Replugging the adapter uses
 * both channels: the monitor changes the hardware, then a shell loop confirms that the guest
 * noticed.
 */
#include "tests/guest/guest_vm.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "tests/kit/files.h"

namespace quern::kit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Connects to the Unix socket that QEMU listens on, once QEMU has made it.
Result<int> ConnectWhenThere(const std::string& path, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return Fail(Error::Plain("socket path too long: " + path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    // Each try takes a new socket, since POSIX leaves a socket's state unspecified after a failed
    // connect.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::Plain(Sprintf("socket: %s", std::strerror(errno))));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    int e = errno;
    ::close(fd);
    if (MsLeft(deadline) == 0) {
      return Fail(Error::Plain(Sprintf("connect %s: %s", path.c_str(), std::strerror(e))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status SendAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    // MSG_NOSIGNAL turns a write to a QEMU that has gone into an EPIPE error; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Plain(Sprintf("send: %s", std::strerror(errno))));
    at += static_cast<size_t>(n);
  }
  return {};
}

// Reads what the socket has, waiting up to timeout_ms; false at its end or
// on an error.
bool ReadSome(int fd, std::string& buffer, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  // A timeout and an interrupted poll also give true, with nothing appended, so callers must keep
  // their own deadline.
  if (r <= 0) return r == 0 || errno == EINTR;
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

// The guest's data files as a second archive, which the kernel unpacks over
// the first (it takes concatenated newc archives).
Result<std::string> DataArchive(const std::string& dir, const std::vector<std::string>& files) {
  const std::string staging = dir + "/data-archive";
  std::error_code ec;
  fs::create_directories(staging + "/data", ec);
  // The directory comes before its files, because the kernel unpacks entries in order and does not
  // create missing parents.
  std::string names = "data\n";
  for (const std::string& file : files) {
    std::string name = fs::path(file).filename().string();
    fs::copy_file(file, staging + "/data/" + name, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(Error::Plain("copy " + file + ": " + ec.message()));
    names += "data/" + name + "\n";
  }
  SpawnOptions options;
  options.argv = {FindProgram("cpio"), "-o", "-H", "newc", "--quiet"};
  options.cwd = staging;
  auto ran = RunToEnd(options, dir, 30000, names);
  if (!ran) return Fail(ran.error());
  if (ran->exit.Describe() != "exit 0") {
    return Fail(Error::Plain("cpio: " + ran->exit.Describe() + " " + ran->err));
  }
  return ran->out;
}

}  // namespace

// What is acquired goes into vm at once, so an early return closes the sockets and ends QEMU. One
// deadline covers the connects, the monitor's prompt and the ready line; packing the data files
// uses up part of it.
Result<std::unique_ptr<GuestVm>> GuestVm::Boot(const Options& options, int boot_timeout_ms) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(boot_timeout_ms);
  std::unique_ptr<GuestVm> vm(new GuestVm());
  const std::string base = options.image_dir + "/initramfs.cpio";
  const std::string kernel = options.image_dir + "/vmlinux";
  if (!fs::exists(base) || !fs::exists(kernel)) {
    return Fail(Error::Plain("no guest image in " + options.image_dir + " (tests/guest/prepare.sh)"));
  }
  auto data = DataArchive(options.dir, options.data_files);
  if (!data) return Fail(data.error());
  const std::string initramfs = options.dir + "/initramfs.cpio";
  std::string whole = FileText(base);
  whole += *data;
  if (auto w = WriteFileText(initramfs, whole); !w) return Fail(w.error());

  // The sockets give a shell in the guest and QEMU's monitor: in a folder
  // of the user's alone.
  const std::string sockets = options.dir + "/sockets";
  std::error_code ec;
  fs::create_directories(sockets, ec);
  fs::permissions(sockets, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Fail(Error::Plain("cannot make " + sockets + " private: " + ec.message()));
  const std::string control = sockets + "/control.sock";
  const std::string monitor = sockets + "/monitor.sock";
  vm->console_path_ = options.dir + "/console.log";
  SpawnOptions qemu;
  // A kernel panic reboots at once (panic=-1), which -no-reboot turns into QEMU's exit, so the
  // waits below fail early instead of running out their time. The ids adapter, usbc and ftdi0 are
  // used again by chardev_ and the methods that replug the adapter; change them together.
  qemu.argv = {FindProgram("qemu-system-x86_64"), "-machine", "q35", "-accel", "tcg", "-m", "512", "-nographic",
               "-no-reboot", "-nic", "none", "-kernel", kernel, "-initrd", initramfs, "-append",
               "console=ttyS0 panic=-1 quiet",
               // the kernel's console, then the control port (ttyS1)
               "-serial", "file:" + vm->console_path_, "-chardev",
               "socket,id=control,path=" + control + ",server=on,wait=off", "-serial",
               "chardev:control", "-monitor", "unix:" + monitor + ",server=on,wait=off",
               "-device", "qemu-xhci,id=usbc", "-chardev",
               "serial,id=adapter,path=" + options.adapter_line, "-device",
               "usb-serial,bus=usbc.0,chardev=adapter,id=ftdi0"};
  if (!options.uart_line.empty()) {
    qemu.argv.insert(qemu.argv.end(), {"-chardev", "serial,id=uart,path=" + options.uart_line,
                                       "-device", "pci-serial,chardev=uart,id=uart0"});
  }
  qemu.stdout_path = options.dir + "/qemu.out";
  qemu.stderr_path = options.dir + "/qemu.err";
  auto child = Child::Spawn(qemu);
  if (!child) return Fail(child.error());
  vm->qemu_ = std::move(*child);

  auto failed = [&](const std::string& what) {
    return Fail(Error::Plain(what + "\nqemu: " + FileText(qemu.stderr_path) + "\nconsole:\n" +
                             vm->ConsoleTail()));
  };
  auto control_fd = ConnectWhenThere(control, deadline);
  if (!control_fd) return failed(control_fd.error().text());
  vm->control_ = *control_fd;
  auto monitor_fd = ConnectWhenThere(monitor, deadline);
  if (!monitor_fd) return failed(monitor_fd.error().text());
  vm->monitor_ = *monitor_fd;
  // The greeting must be consumed up to its prompt, or the first Monitor call would take this
  // prompt as the end of its own answer.
  if (!vm->ReadUntil(vm->monitor_, vm->monitor_buffer_, "(qemu) ", MsLeft(deadline))) {
    return failed("no prompt from QEMU's monitor");
  }
  vm->monitor_buffer_.clear();

  auto ready = vm->ReadUntil(vm->control_, vm->control_buffer_, "\n", MsLeft(deadline));
  if (!ready) return failed("the guest did not start: " + ready.error().text());
  // The clock started on entry to Boot, so packing the data files counts as well.
  vm->boot_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
  // "@@@ ready uart=/dev/ttyS2 usb=/dev/ttyUSB0"
  std::istringstream words(*ready);
  std::string word, usb;
  while (words >> word) {
    if (word.starts_with("uart=")) vm->uart_ = word.substr(5);
    if (word.starts_with("usb=")) usb = word.substr(4);
  }
  // The name must match exactly, as the replug loops test for /dev/ttyUSB0 literally.
  if (!ready->starts_with("@@@ ready") || usb != "/dev/ttyUSB0") {
    return failed("the guest has no /dev/ttyUSB0: " + *ready);
  }
  return vm;
}

GuestVm::~GuestVm() {
  for (int fd : {control_, monitor_}) {
    if (fd >= 0) ::close(fd);
  }
  // qemu_'s destructor kills QEMU and reaps it.
}

// Cuts the text through the marker off the buffer's front and keeps the rest for the next read:
// "@@@ 0 3 0\nabc" read up to a newline leaves "abc". The buffer is searched before the clock is
// checked, so an answer already there is returned even with a timeout of 0.
Result<std::string> GuestVm::ReadUntil(int fd, std::string& buffer, const std::string& marker,
                                       int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t at = buffer.find(marker);
    if (at != std::string::npos) {
      std::string text = buffer.substr(0, at + marker.size());
      buffer.erase(0, at + marker.size());
      return text;
    }
    int left = MsLeft(deadline);
    if (left == 0) return Fail(Error::Plain("timed out waiting for " + Quote(marker)));
    if (!ReadSome(fd, buffer, std::min(left, 200))) return Fail(Error::Plain("QEMU closed the socket"));
  }
}

Status GuestVm::Send(const std::string& command) { return SendAll(control_, command + "\n"); }

// An answer is a header line with the status and two sizes, then both outputs back to back. After
// "@@@ 0 5 2" come 7 bytes, 5 for out and 2 for err. The sizes end the answer, not a marker, so
// the output may itself contain newlines or @@@.
Result<GuestRun> GuestVm::Receive(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto head = ReadUntil(control_, control_buffer_, "\n", timeout_ms);
  if (!head) return Fail(head.error());
  GuestRun run;
  size_t out_size = 0, err_size = 0;
  if (std::sscanf(head->c_str(), "@@@ %d %zu %zu", &run.status, &out_size, &err_size) != 3) {
    return Fail(Error::Plain("the guest answered " + Quote(*head)));
  }
  while (control_buffer_.size() < out_size + err_size) {
    if (MsLeft(deadline) == 0) return Fail(Error::Plain("timed out reading the guest's output"));
    if (!ReadSome(control_, control_buffer_, std::min(MsLeft(deadline), 200))) {
      return Fail(Error::Plain("QEMU closed the control socket"));
    }
  }
  run.out = control_buffer_.substr(0, out_size);
  run.err = control_buffer_.substr(out_size, err_size);
  control_buffer_.erase(0, out_size + err_size);
  return run;
}

// A command that fails in the guest still gives a value, with its exit status in it; an error
// means the exchange itself failed.
Result<GuestRun> GuestVm::Run(const std::string& command, int timeout_ms) {
  if (auto sent = Send(command); !sent) return Fail(sent.error());
  return Receive(timeout_ms);
}

Result<std::string> GuestVm::Fetch(const std::string& guest_path, int timeout_ms) {
  auto run = Run("cat '" + guest_path + "'", timeout_ms);
  if (!run) return Fail(run.error());
  if (run->status != 0) return Fail(Error::Plain("cat " + guest_path + ": " + run->err));
  return run->out;
}

// ReadUntil's text ends with the prompt's 7 characters, so the subtraction below cannot underflow.
// When a command prints nothing, only its echoed line is left and the answer is empty, which the
// adapter methods read as success.
Result<std::string> GuestVm::Monitor(const std::string& command, int timeout_ms) {
  if (auto sent = SendAll(monitor_, command + "\n"); !sent) return Fail(sent.error());
  auto text = ReadUntil(monitor_, monitor_buffer_, "(qemu) ", timeout_ms);
  if (!text) return Fail(text.error());
  // What follows the echoed command line, without the prompt.
  std::string answer = text->substr(0, text->size() - 7);
  size_t line_end = answer.find('\n');
  return line_end == std::string::npos ? std::string() : answer.substr(line_end + 1);
}

// device_del only requests the unplug, so a shell loop then looks for the node up to 100 times at
// 0.1 s, about 10 s and well inside Run's 30 s. The closing test's status tells whether the node
// went.
Status GuestVm::PullAdapter() {
  auto answer = Monitor("device_del ftdi0");
  if (!answer) return Fail(answer.error());
  if (!answer->empty()) return Fail(Error::Plain("device_del: " + *answer));
  // Cleared before the guest is asked, since QEMU has accepted the removal: after a failure below,
  // MoveAdapter will not pull again.
  adapter_present_ = false;
  // The guest lets go of the device: its node goes away.
  auto gone = Run("i=0; while [ -e /dev/ttyUSB0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done;"
                  " [ ! -e /dev/ttyUSB0 ]",
                  30000);
  if (!gone) return Fail(gone.error());
  if (gone->status != 0) return Fail(Error::Plain("/dev/ttyUSB0 stayed after device_del"));
  return {};
}

// The adapter must be unplugged on entry, since the id ftdi0 can name only one device at a time. A
// new line's chardev is added before the old one is removed; two moves go from adapter to adapter1
// to adapter2.
Status GuestVm::PlugAdapter(const std::string& line) {
  if (!line.empty()) {
    // A chardev of a new name: the command line's name stays taken in
    // QEMU's option lists after its chardev is removed.
    const std::string old_chardev = chardev_;
    chardev_ = Sprintf("adapter%d", ++chardevs_);
    auto added = Monitor("chardev-add serial,id=" + chardev_ + ",path=" + line);
    if (!added) return Fail(added.error());
    if (!added->empty()) return Fail(Error::Plain("chardev-add: " + *added));
    // The old one is free once QEMU has finished the unplug.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto removed = Monitor("chardev-remove " + old_chardev);
      if (!removed) return Fail(removed.error());
      if (removed->empty()) break;
      if (MsLeft(deadline) == 0) return Fail(Error::Plain("chardev-remove: " + *removed));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto answer = Monitor("device_add usb-serial,bus=usbc.0,chardev=" + chardev_ + ",id=ftdi0");
    if (!answer) return Fail(answer.error());
    if (answer->empty()) break;
    // The id is taken until the old device is finalised.
    if (MsLeft(deadline) == 0) return Fail(Error::Plain("device_add: " + *answer));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Set before the guest is checked, because QEMU has the device from here on and a later
  // MoveAdapter has to pull it.
  adapter_present_ = true;
  auto back = Run("i=0; while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 150 ]; do sleep 0.1; i=$((i+1)); done;"
                  " [ -e /dev/ttyUSB0 ]",
                  30000);
  if (!back) return Fail(back.error());
  if (back->status != 0) return Fail(Error::Plain("no /dev/ttyUSB0 after device_add\n" + ConsoleTail()));
  return {};
}

Status GuestVm::MoveAdapter(const std::string& line) {
  // After an earlier PullAdapter there is no ftdi0 left to remove, and a second device_del would
  // be refused.
  if (adapter_present_) {
    if (auto pulled = PullAdapter(); !pulled) return pulled;
  }
  return PlugAdapter(line);
}

std::string GuestVm::ConsoleTail() const { return Tail(FileText(console_path_), 3000); }

}  // namespace quern::kit
