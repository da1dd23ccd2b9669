// quern through Linux's real serial drivers, in a QEMU guest booted once for
// the whole suite: the FTDI adapter's driver (ftdi_sio, /dev/ttyUSB0) and the
// 16550's (8250, a PCI serial port). The same static quern runs in the guest
// and, for comparison, on a pseudo-terminal here; each run has a quern-sim of
// its own in the same state, and the two must print the same, save the same
// bytes, leave the same memory, and be heard at the same line settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/guest/guest_vm.h"
#include "tests/kit/files.h"
#include "tests/kit/firmware.h"
#include "tests/kit/programs.h"
#include "tests/kit/scratch_dir.h"
#include "tests/kit/sim_process.h"

namespace quern::kit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kImageDir = QUERN_GUEST_IMAGE_DIR;
constexpr const char* kAdapter = "/dev/ttyUSB0";
// Code segment sizes of the test images: many records, a paced write of a
// few seconds.
constexpr uint32_t kCode1Size = 24 * 1024;
constexpr uint32_t kCode2Size = 8 * 1024;
// The image of the recorded sessions' corpus (tests/traces).
constexpr const char* kCorpusImage = QUERN_TRACES_DIR "/small.X";
// A run of quern in the guest: TCG makes everything slower.
constexpr int kGuestRunMs = 180000;

// The settings at which quern-sim's trace shows bytes arriving, e.g.
// "38400 odd", "38400", with " (not heard)" where the receiver was listening
// at another setting.
std::set<std::string> Settings(const std::string& trace) {
  static const std::regex host(R"(quern-sim: host \[([^\]]*)\]( \(not heard\))?:)");
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), host); it != std::sregex_iterator();
       ++it) {
    seen.insert((*it)[1].str() + (*it)[2].str());
  }
  return seen;
}

std::string Join(const std::set<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += "[" + item + "] ";
  return text;
}

// One run of quern: where, what it printed, and what the simulator heard.
struct Side {
  Ran ran;
  std::string trace;
};

class GuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("guest");
    fs::create_directories(*dir_ / "data");
    bool made = WriteImageFile(MakeFirmware(21, kCode1Size, kCode2Size), Data("old.X")).has_value() &&
                WriteImageFile(MakeFirmware(22, kCode1Size, kCode2Size), Data("new.X")).has_value() &&
                WriteFileText(Data("commands.txt"), "d 80000 41 7f\r\nu 80000 2\n\nv\nh").has_value();
    if (!made) {
      boot_error_ = "could not write the test images in " + dir_->path();
      return;
    }
    // The adapter needs an open line to appear at all: an idle simulator
    // until the first case moves it to its own.
    auto boot_sim = SimProcess::Start(dir_->path(), {"-firmware", Data("old.X")});
    if (!boot_sim) {
      boot_error_ = boot_sim.error().text();
      return;
    }
    boot_sim_ = std::move(*boot_sim).release();
    auto uart_sim = SimProcess::Start(
        dir_->path(), {"-x", "-firmware", Data("old.X"), "-save", *dir_ / "uart-after.X"});
    if (!uart_sim) {
      boot_error_ = uart_sim.error().text();
      return;
    }
    uart_sim_ = std::move(*uart_sim).release();
    GuestVm::Options options;
    options.image_dir = kImageDir;
    options.dir = dir_->path();
    options.adapter_line = boot_sim_->pty();
    options.uart_line = uart_sim_->pty();
    options.data_files = {Data("old.X"), Data("new.X"), Data("commands.txt"), kCorpusImage};
    auto vm = GuestVm::Boot(options);
    if (!vm) {
      boot_error_ = vm.error().text();
      return;
    }
    vm_ = std::move(*vm).release();
    std::printf("guest: booted to %s in %.1f s; the 16550 is %s\n", kAdapter, vm_->boot_seconds(),
                vm_->uart().c_str());
  }

  static void TearDownTestSuite() {
    delete vm_;
    delete uart_sim_;
    delete boot_sim_;
    delete dir_;
    vm_ = nullptr;
    uart_sim_ = nullptr;
    boot_sim_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(vm_, nullptr) << boot_error_; }

  static std::string Data(const std::string& name) { return *dir_ / ("data/" + name); }
  // The case's folder on the host (pty/NAME) and in the guest (/tmp/NAME):
  // both reach the images as ../../data/, so quern prints the same names.
  static std::string CaseName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  static std::string HostFolder() {
    std::string folder = *dir_ / ("pty/" + CaseName());
    fs::create_directories(folder);
    return folder;
  }

  // A simulator with its trace on, holding old.X, saving its memory to
  // `saved` (when given) as it stops.
  static std::unique_ptr<SimProcess> StartSim(const std::string& saved = "", bool paced = false) {
    std::vector<std::string> args = {"-x", "-firmware", Data("old.X")};
    if (!saved.empty()) args.insert(args.end(), {"-save", saved});
    if (paced) args.push_back("-pace");
    auto sim = SimProcess::Start(dir_->path(), args);
    EXPECT_TRUE(sim) << sim.error().text();
    return sim ? std::move(*sim) : nullptr;
  }

  // quern on a pseudo-terminal here, against a simulator of its own.
  static Side OnPty(const std::vector<std::string>& args, const std::string& stdin_path = "",
                    const std::string& saved = "") {
    Side side;
    auto sim = StartSim(saved);
    if (!sim) return side;
    std::vector<std::string> with_port = {"-d", sim->pty()};
    with_port.insert(with_port.end(), args.begin(), args.end());
    auto ran = RunProgram(QuernPath(), with_port, HostFolder(),
                          stdin_path.empty() ? std::nullopt : std::optional(FileText(stdin_path)));
    EXPECT_TRUE(ran) << ran.error().text();
    if (ran) side.ran = *ran;
    EXPECT_TRUE(sim->Stop());
    side.trace = FileText(sim->stderr_path());
    return side;
  }

  // The shell line that runs quern in the guest's case folder.
  static std::string GuestLine(const std::string& port, const std::vector<std::string>& args,
                               const std::string& stdin_path) {
    std::string line = "mkdir -p /tmp/" + CaseName() + " && cd /tmp/" + CaseName() + " && quern -d " + port;
    for (const std::string& arg : args) line += " '" + arg + "'";
    if (!stdin_path.empty()) line += " < " + stdin_path;
    return line;
  }
  static Ran AsRan(const GuestRun& run) {
    Ran ran;
    ran.exit.exited = true;
    ran.exit.code = run.status;
    ran.out = run.out;
    ran.err = run.err;
    return ran;
  }

  // quern in the guest through the adapter, moved onto `sim`'s line.
  static Ran ThroughAdapter(SimProcess& sim, const std::vector<std::string>& args,
                            const std::string& stdin_path = "") {
    auto moved = vm_->MoveAdapter(sim.pty());
    EXPECT_TRUE(moved) << moved.error().text();
    if (!moved) return {};
    auto run = vm_->Run(GuestLine(kAdapter, args, stdin_path), kGuestRunMs);
    EXPECT_TRUE(run) << run.error().text() << "\n" << vm_->ConsoleTail();
    return run ? AsRan(*run) : Ran{};
  }

  // The guest's file, byte for byte.
  static std::string GuestFile(const std::string& path) {
    auto bytes = vm_->Fetch(path);
    EXPECT_TRUE(bytes) << bytes.error().text();
    return bytes ? *bytes : std::string();
  }

  static void ExpectSameRun(const Ran& guest, const Ran& pty) {
    EXPECT_EQ(guest.exit.Describe(), pty.exit.Describe()) << guest.err;
    EXPECT_EQ(guest.out, pty.out) << "guest:\n" << Tail(guest.out) << "\npty:\n" << Tail(pty.out);
    if (IsFatalReport(pty.err)) {
      EXPECT_TRUE(IsFatalReport(guest.err)) << guest.err;
      EXPECT_EQ(FatalText(guest.err), FatalText(pty.err));
    } else {
      EXPECT_EQ(guest.err, pty.err);
    }
  }

  static void ExpectSameMemory(const std::string& saved, const std::string& image) {
    std::string report;
    auto same = SameMemory(saved, image, &report);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_TRUE(*same) << report;
  }

  static ScratchDir* dir_;
  static SimProcess* boot_sim_;
  static SimProcess* uart_sim_;
  static GuestVm* vm_;
  static std::string boot_error_;
};

ScratchDir* GuestTest::dir_ = nullptr;
SimProcess* GuestTest::boot_sim_ = nullptr;
SimProcess* GuestTest::uart_sim_ = nullptr;
GuestVm* GuestTest::vm_ = nullptr;
std::string GuestTest::boot_error_;

// The save's file is the pty's, byte for byte, and the simulator heard the
// same settings: the user's (38400, no parity), the monitor's slow one
// (9600) and its fast one (38400, odd parity).
TEST_F(GuestTest, AdapterSaveIsThePtys) {
  Side pty = OnPty({"-s", "saved.X"});
  auto sim = StartSim();
  ASSERT_NE(sim, nullptr);
  Ran guest = ThroughAdapter(*sim, {"-s", "saved.X"});
  ASSERT_TRUE(sim->Stop());
  ExpectSameRun(guest, pty.ran);
  EXPECT_EQ(guest.exit.Describe(), "exit 0") << guest.err;
  std::string saved = FileText(HostFolder() + "/saved.X");
  EXPECT_FALSE(saved.empty());
  EXPECT_TRUE(GuestFile("/tmp/" + CaseName() + "/saved.X") == saved) << "the saved files differ";

  std::set<std::string> heard = Settings(FileText(sim->stderr_path()));
  EXPECT_EQ(Join(heard), Join(Settings(pty.trace)));
  EXPECT_TRUE(heard.contains("38400 odd")) << Join(heard);
  EXPECT_TRUE(heard.contains("38400")) << Join(heard);
}

TEST_F(GuestTest, AdapterWriteLeavesTheImageInMemory) {
  Side pty = OnPty({"-f", "../../data/new.X"}, "", HostFolder() + "/after.X");
  const std::string after = *dir_ / "adapter-after.X";
  auto sim = StartSim(after);
  ASSERT_NE(sim, nullptr);
  Ran guest = ThroughAdapter(*sim, {"-f", "../../data/new.X"});
  ASSERT_TRUE(sim->Stop());
  ExpectSameRun(guest, pty.ran);
  EXPECT_NE(guest.out.find("Rebooting receiver."), std::string::npos) << Tail(guest.out);
  ExpectSameMemory(after, Data("new.X"));
  EXPECT_EQ(Join(Settings(FileText(sim->stderr_path()))), Join(Settings(pty.trace)));
}

TEST_F(GuestTest, AdapterConsoleScriptGivesThePtysOutput) {
  Side pty = OnPty({"-m"}, Data("commands.txt"));
  auto sim = StartSim();
  ASSERT_NE(sim, nullptr);
  Ran guest = ThroughAdapter(*sim, {"-m"}, "/data/commands.txt");
  ASSERT_TRUE(sim->Stop());
  ExpectSameRun(guest, pty.ran);
  EXPECT_TRUE(guest.out.ends_with("bye\n")) << Tail(guest.out);
}

// A user rate that the receiver's firmware does not listen at reaches it as
// such through the driver: not heard, as on a pty, and quern goes on as it
// does there (it finds the receiver at the monitor's setting).
TEST_F(GuestTest, AdapterWrongSettingIsRefusedAsOnAPty) {
  const std::vector<std::string> args = {"-b", "19200", "-s", "saved.X"};
  Side pty = OnPty(args);
  auto sim = StartSim();
  ASSERT_NE(sim, nullptr);
  Ran guest = ThroughAdapter(*sim, args);
  ASSERT_TRUE(sim->Stop());
  ExpectSameRun(guest, pty.ran);
  std::set<std::string> heard = Settings(FileText(sim->stderr_path()));
  EXPECT_EQ(Join(heard), Join(Settings(pty.trace)));
  EXPECT_TRUE(heard.contains("19200 (not heard)")) << Join(heard);
}

// quern asks the driver for low latency: the adapter's latency timer reads
// 1 ms while it runs (QEMU's adapter reports 0 before; a real FT232, 16).
TEST_F(GuestTest, AdapterLatencyTimerIsLowWhileQuernRuns) {
  auto sim = StartSim();
  ASSERT_NE(sim, nullptr);
  auto moved = vm_->MoveAdapter(sim->pty());
  ASSERT_TRUE(moved) << moved.error().text();
  const std::string timer = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
  // The unpaced save is over in about a second: the shell samples the timer
  // with its own builtins (no process started for each reading) and prints
  // each value it changes to.
  auto run = vm_->Run("quern -d /dev/ttyUSB0 -s /tmp/latency.X >/tmp/latency.out 2>&1 & q=$!; p=;"
                      " while kill -0 $q 2>/dev/null; do read -r v < " + timer + ";"
                      " [ \"$v\" = \"$p\" ] || echo \"$v\"; p=$v; done;"
                      " wait $q",
                      kGuestRunMs);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(sim->Stop());
  EXPECT_EQ(run->status, 0) << GuestFile("/tmp/latency.out");
  EXPECT_NE(("\n" + run->out).find("\n1\n"), std::string::npos) << run->out;
}

// The adapter pulled in the middle of a paced write: quern ends with
// "device disconnected" and status 1; plugged back in, a second write finds
// the receiver still in its monitor and finishes, and memory holds the image.
TEST_F(GuestTest, AdapterPulledMidWriteThenWriteFinishes) {
  const std::string after = *dir_ / "unplug-after.X";
  auto sim = StartSim(after, /*paced=*/true);
  ASSERT_NE(sim, nullptr);
  auto moved = vm_->MoveAdapter(sim->pty());
  ASSERT_TRUE(moved) << moved.error().text();
  ASSERT_TRUE(vm_->Send(GuestLine(kAdapter, {"-f", "../../data/new.X"}, "")));
  // Well into the records: the simulator has taken a good number of
  // requests at the monitor's fast setting.
  bool writing = false;
  for (int i = 0; i < 600 && !writing; ++i) {
    std::string trace = FileText(sim->stderr_path());
    size_t writes = 0;
    for (size_t at = trace.find("host [38400 odd]"); at != std::string::npos;
         at = trace.find("host [38400 odd]", at + 1)) {
      ++writes;
    }
    writing = writes >= 60;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(writing) << Tail(FileText(sim->stderr_path()));
  auto pulled = vm_->Monitor("device_del ftdi0");
  ASSERT_TRUE(pulled) << pulled.error().text();
  auto first = vm_->Receive(kGuestRunMs);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, 1) << first->err;
  EXPECT_TRUE(IsFatalReport(first->err)) << first->err;
  EXPECT_TRUE(FatalText(first->err).ends_with("/dev/ttyUSB0: device disconnected")) << first->err;
  EXPECT_EQ(first->out.find("Rebooting receiver."), std::string::npos) << Tail(first->out);

  // Plugged back in on the same line; the receiver has kept its state.
  auto gone = vm_->Run("while [ -e /dev/ttyUSB0 ]; do sleep 0.1; done", 30000);
  ASSERT_TRUE(gone) << gone.error().text();
  auto plugged = vm_->PlugAdapter();
  ASSERT_TRUE(plugged) << plugged.error().text();
  auto second = vm_->Run(GuestLine(kAdapter, {"-f", "../../data/new.X"}, ""), kGuestRunMs);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(sim->Stop());
  EXPECT_EQ(second->status, 0) << second->err;
  EXPECT_NE(second->out.find("Receiver appears to be in monitor mode."), std::string::npos)
      << Tail(second->out);
  EXPECT_NE(second->out.find("Rebooting receiver."), std::string::npos) << Tail(second->out);
  ExpectSameMemory(after, Data("new.X"));
}

// Recordings through the adapter's driver: quern in the guest saves and
// writes the corpus's image through ftdi_sio while quern-sim records the
// line on the host's side; each trace replays by quern on a pty here.
// QUERN_GUEST_TRACES=FOLDER keeps them there as guest-save.trace and
// guest-write.trace (as tests/traces has them).
TEST_F(GuestTest, AdapterRecordingsReplay) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"save", {"-s", "saved.X"}}, {"write", {"-f", "../../data/small.X"}}};
  for (const auto& [name, args] : runs) {
    SCOPED_TRACE(name);
    const std::string trace = *dir_ / ("guest-" + name + ".trace");
    auto sim = SimProcess::Start(dir_->path(), {"-firmware", kCorpusImage, "-record", trace});
    ASSERT_TRUE(sim) << sim.error().text();
    Ran guest = ThroughAdapter(**sim, args);
    ASSERT_TRUE((*sim)->Stop());
    EXPECT_EQ(guest.exit.Describe(), "exit 0") << guest.err;

    auto replay = SimProcess::Start(dir_->path(), {"-replay", trace, "-speed", "0"});
    ASSERT_TRUE(replay) << replay.error().text();
    std::vector<std::string> with_port = {"-d", (*replay)->pty()};
    with_port.insert(with_port.end(), args.begin(), args.end());
    fs::copy_file(kCorpusImage, Data("small.X"), fs::copy_options::overwrite_existing);
    auto ran = RunProgram(QuernPath(), with_port, HostFolder());
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->exit.Describe(), "exit 0") << ran->err;
    EXPECT_TRUE((*replay)->Stop()) << FileText((*replay)->stderr_path());
    if (const char* keep = std::getenv("QUERN_GUEST_TRACES"); keep != nullptr) {
      fs::copy_file(trace, fs::path(keep) / fs::path(trace).filename(),
                    fs::copy_options::overwrite_existing);
    }
  }
}

// The 16550 on the PCI bus, through the 8250 driver: QEMU passes its rate
// and parity to the line as the adapter does. A save gives the pty's bytes
// and settings; a write then leaves the image in memory.
TEST_F(GuestTest, UartSaveAndWrite) {
  ASSERT_NE(vm_->uart(), "none") << "no 16550 in the guest";
  Side pty = OnPty({"-s", "saved.X"});
  auto save = vm_->Run(GuestLine(vm_->uart(), {"-s", "saved.X"}, ""), kGuestRunMs);
  ASSERT_TRUE(save) << save.error().text();
  ExpectSameRun(AsRan(*save), pty.ran);
  EXPECT_TRUE(GuestFile("/tmp/" + CaseName() + "/saved.X") == FileText(HostFolder() + "/saved.X"))
      << "the saved files differ";

  auto write = vm_->Run(GuestLine(vm_->uart(), {"-f", "../../data/new.X"}, ""), kGuestRunMs);
  ASSERT_TRUE(write) << write.error().text();
  EXPECT_EQ(write->status, 0) << write->err;
  EXPECT_NE(write->out.find("Rebooting receiver."), std::string::npos) << Tail(write->out);
  ASSERT_TRUE(uart_sim_->Stop());
  ExpectSameMemory(*dir_ / "uart-after.X", Data("new.X"));
  std::set<std::string> heard = Settings(FileText(uart_sim_->stderr_path()));
  EXPECT_TRUE(heard.contains("38400 odd")) << Join(heard);
  EXPECT_TRUE(heard.contains("38400")) << Join(heard);
}

}  // namespace
}  // namespace quern::kit
