// quern.exe, the Windows build, under wine against quern-sim: a wine prefix
// maps COM12 to the simulator's pseudo-terminal, so the Win32 serial port
// drives the simulated receiver. Each run is made with the Linux quern too,
// on a simulator of its own in the same state, and the two must print the
// same bytes and leave the same files and receiver memory, except where the
// system's own error text differs.
//
// wine does not refuse a second open of a COM port, as Windows does, so the
// "device is in use by another program" error is proven by the serial port's
// unit test of its error mapping (serial/serial_port_windows_test.cpp), not here.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kit/files.h"
#include "tests/kit/firmware.h"
#include "tests/kit/programs.h"
#include "tests/kit/scratch_dir.h"
#include "tests/kit/sim_process.h"

namespace quern::kit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQuernExe = QUERN_EXE;
constexpr const char* kDotxExe = DOTX_EXE;
constexpr const char* kWineRun = WINE_RUN;
constexpr const char* kWinePrefix = WINE_PREFIX;
constexpr const char* kComPort = "COM12";
// Code segment sizes of the test images: big enough for many records, small
// enough for a quick flash at the simulator's speed.
constexpr uint32_t kCode1Size = 24 * 1024;
constexpr uint32_t kCode2Size = 8 * 1024;

// The fatal report's stamp as seconds since the epoch, local time.
std::time_t StampOf(const std::string& err) {
  std::tm tm{};
  std::istringstream in(err.substr(0, 19));
  in >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
  tm.tm_isdst = -1;
  return in.fail() ? 0 : std::mktime(&tm);
}

class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kQuernExe) || !fs::exists(kDotxExe)) {
      GTEST_SKIP() << "no Windows build at " << kQuernExe << ": run make windows";
    }
    fs::create_directories(fs::path(kWinePrefix).parent_path());
  }

  std::string Path(const std::string& name) const { return dir_ / name; }
  // A folder of the test's, made on first use. Each system runs in its own,
  // so that both can use the same relative names, which quern prints.
  std::string Folder(const std::string& name) const {
    fs::create_directories(Path(name));
    return Path(name);
  }

  // A simulator holding `firmware` that saves its memory to `saved` on stop.
  // For wine, COM12 of the prefix leads to its terminal.
  std::unique_ptr<SimProcess> StartSim(const std::string& firmware, const std::string& saved,
                                       bool for_wine) {
    auto sim = SimProcess::Start(dir_.path(), {"-firmware", firmware, "-save", saved});
    EXPECT_TRUE(sim) << sim.error().text();
    if (!sim) return nullptr;
    if (for_wine) {
      fs::path link = fs::path(kWinePrefix) / "dosdevices" / "com12";
      std::error_code ec;
      fs::remove(link, ec);
      fs::create_symlink((*sim)->pty(), link);
    }
    return std::move(*sim);
  }

  // Runs `argv` in the folder `folder` of the test's, standard input from
  // the file `stdin_path` (else the null device).
  Ran Run(const std::vector<std::string>& argv, const std::string& folder,
          const std::string& stdin_path = "") {
    SpawnOptions options;
    options.argv = argv;
    options.cwd = Folder(folder);
    options.stdin_path = stdin_path;
    auto ran = RunToEnd(options, dir_.path(), kProgramRunMs);
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? *ran : Ran{};
  }
  // Runs a Windows program under wine (wine_run.sh PREFIX PROGRAM ARGS...),
  // in the folder wine/ of the test's.
  Ran Wine(const std::string& program, const std::vector<std::string>& args,
           const std::string& stdin_path = "") {
    std::vector<std::string> argv = Argv(program, args);
    argv.insert(argv.begin(), {kWineRun, kWinePrefix});
    return Run(argv, "wine", stdin_path);
  }
  // Runs the Linux quern, in the folder linux/ of the test's.
  Ran Linux(const std::vector<std::string>& args, const std::string& stdin_path = "") {
    return Run(Argv(QuernPath(), args), "linux", stdin_path);
  }
  Ran LinuxDotx(const std::vector<std::string>& args) {
    return Run(Argv(DotxPath(), args), "linux");
  }

  // One run of quern on Linux and of quern.exe under wine, each against a
  // fresh simulator holding `firmware`; the simulators' memories afterwards
  // are in linux/after.X and wine/after.X. Relative names in `args` are in
  // those folders; the images are one level up.
  std::pair<Ran, Ran> BothAgainstSim(const std::string& firmware,
                                     const std::vector<std::string>& args,
                                     const std::string& stdin_path = "") {
    std::pair<Ran, Ran> runs;
    for (bool wine : {false, true}) {
      auto sim = StartSim(firmware, Folder(wine ? "wine" : "linux") + "/after.X", wine);
      if (!sim) return runs;
      std::vector<std::string> with_port = {"-d", wine ? kComPort : sim->pty()};
      with_port.insert(with_port.end(), args.begin(), args.end());
      (wine ? runs.second : runs.first) =
          wine ? Wine(kQuernExe, with_port, stdin_path) : Linux(with_port, stdin_path);
      EXPECT_TRUE(sim->Stop()) << (wine ? "wine" : "linux");
    }
    return runs;
  }

  void ExpectSame(const Ran& linux, const Ran& wine) {
    EXPECT_FALSE(wine.timed_out);
    EXPECT_EQ(wine.exit.Describe(), linux.exit.Describe());
    EXPECT_EQ(wine.out, linux.out) << "wine:\n" << Tail(wine.out) << "\nlinux:\n" << Tail(linux.out);
    // A fatal report's time stamp may be a second apart.
    if (IsFatalReport(linux.err)) {
      EXPECT_TRUE(IsFatalReport(wine.err)) << wine.err;
      EXPECT_EQ(FatalText(wine.err), FatalText(linux.err));
    } else {
      EXPECT_EQ(wine.err, linux.err);
    }
  }

  void MakeImages() {
    ASSERT_TRUE(WriteImageFile(MakeFirmware(11, kCode1Size, kCode2Size), Path("old.X")));
    ASSERT_TRUE(WriteImageFile(MakeFirmware(12, kCode1Size, kCode2Size), Path("new.X")));
  }

  ScratchDir dir_;
};

TEST_F(WineTest, SaveWritesTheSameFile) {
  MakeImages();
  auto [linux, wine] = BothAgainstSim(Path("old.X"), {"-s", "saved.X"});
  ExpectSame(linux, wine);
  EXPECT_EQ(wine.exit.Describe(), "exit 0") << wine.err;
  std::vector<uint8_t> saved = FileBytes(Path("linux/saved.X"));
  EXPECT_FALSE(saved.empty());
  EXPECT_EQ(FileBytes(Path("wine/saved.X")), saved);
  ASSERT_TRUE(CodeSegmentsOnly(Path("wine/saved.X"), Path("wine-code.X")));
  auto same = SameMemory(Path("wine-code.X"), Path("old.X"));
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(*same);
}

TEST_F(WineTest, WriteLeavesTheImageInMemory) {
  MakeImages();
  auto [linux, wine] = BothAgainstSim(Path("old.X"), {"-f", "../new.X"});
  ExpectSame(linux, wine);
  EXPECT_EQ(wine.exit.Describe(), "exit 0") << wine.err;
  EXPECT_NE(wine.out.find("Rebooting receiver."), std::string::npos) << Tail(wine.out);
  EXPECT_EQ(FileBytes(Path("wine/after.X")), FileBytes(Path("linux/after.X")));
  std::string report;
  auto same = SameMemory(Path("wine/after.X"), Path("new.X"), &report);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(*same) << report;
}

TEST_F(WineTest, ConsoleFromPipedInput) {
  MakeImages();
  std::ofstream(Path("commands.txt"), std::ios::binary)
      << "d 80000 41 7f\r\nu 80000 2\n\nv\nh";  // the end of input ends it
  auto [linux, wine] = BothAgainstSim(Path("old.X"), {"-m"}, Path("commands.txt"));
  ExpectSame(linux, wine);
  EXPECT_NE(wine.out.find("bye\n"), std::string::npos) << Tail(wine.out);
}

TEST_F(WineTest, DummyMode) {
  MakeImages();
  std::ofstream(Path("commands.txt"), std::ios::binary) << "u 0 10\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-dummy"}, {"-dummy", "-x", "-f", "../new.X"}, {"-dummy", "-m"}}) {
    std::string in = args.back() == "-m" ? Path("commands.txt") : "";
    Ran linux = Linux(args, in);
    Ran wine = Wine(kQuernExe, args, in);
    SCOPED_TRACE(args.back());
    ExpectSame(linux, wine);
  }
}

// The usage listing names the program as it was started, which wine makes
// a full Windows path; the rest is the same.
std::string SameProgramName(std::string text) {
  static const std::regex usage("Usage of [^\n]*:\n");
  return std::regex_replace(text, usage, "Usage of quern:\n");
}

TEST_F(WineTest, OptionErrorsVersionAndHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-v"}, {"-h"}, {"-z"}, {"-b", "fast"}, {"-p", "odd", "-d"}, {"--help"}}) {
    Ran linux = Linux(args);
    Ran wine = Wine(kQuernExe, args);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(wine.exit.Describe(), linux.exit.Describe());
    EXPECT_EQ(wine.out, linux.out);
    EXPECT_EQ(SameProgramName(wine.err), SameProgramName(linux.err));
  }
}

TEST_F(WineTest, MissingPortAndFileAreFatal) {
  MakeImages();
  std::time_t before = std::time(nullptr);
  Ran wine = Wine(kQuernExe, {"-d", "COM249", "-f", "../new.X"});
  Ran linux = Linux({"-d", Path("no-such-port"), "-f", "../new.X"});
  EXPECT_EQ(wine.exit.Describe(), "exit 1");
  EXPECT_EQ(wine.out, linux.out);
  ASSERT_TRUE(IsFatalReport(wine.err)) << wine.err;
  EXPECT_EQ(FatalText(wine.err).rfind("open COM249: ", 0), 0u) << wine.err;
  // The stamp is the local time, as on Linux.
  std::time_t stamp = StampOf(wine.err);
  EXPECT_GE(stamp, before - 1);
  EXPECT_LE(stamp, std::time(nullptr) + 1);

  // A missing image, after connecting: only the system's text differs.
  auto sim = StartSim(Path("old.X"), Path("after.X"), true);
  ASSERT_TRUE(sim);
  wine = Wine(kQuernExe, {"-d", kComPort, "-f", "missing.X"});
  EXPECT_TRUE(sim->Stop());
  EXPECT_EQ(wine.exit.Describe(), "exit 1");
  EXPECT_TRUE(wine.out.ends_with("Loading .X format firmware from 'missing.X'...\n")) << wine.out;
  ASSERT_TRUE(IsFatalReport(wine.err)) << wine.err;
  EXPECT_EQ(FatalText(wine.err).rfind("open missing.X: ", 0), 0u) << wine.err;
}

TEST_F(WineTest, DotxInfoPrintsTheSame) {
  MakeImages();
  for (const char* name : {"../new.X", "../old.X"}) {
    Ran linux = LinuxDotx({"info", name});
    Ran wine = Wine(kDotxExe, {"info", name});
    SCOPED_TRACE(name);
    ExpectSame(linux, wine);
  }
  Ran linux = LinuxDotx({"diff", "../old.X", "../new.X"});
  Ran wine = Wine(kDotxExe, {"diff", "../old.X", "../new.X"});
  ExpectSame(linux, wine);
}

// quern.exe replays every recorded session of the corpus (tests/traces,
// recorded with the Linux quern): each of its writes and line settings is
// the recorded one, in order, and it ends as the recording did.
TEST_F(WineTest, ReplaysTheRecordedSessions) {
  const fs::path traces = QUERN_TRACES_DIR;
  std::ifstream list(traces / "corpus.list");
  ASSERT_TRUE(list) << traces / "corpus.list";
  std::string line;
  int replayed = 0;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string trace;
    int want = 0;
    if (!(fields >> trace) || trace[0] == '#' || !(fields >> want)) continue;
    SCOPED_TRACE(trace);
    for (const auto& image : fs::directory_iterator(traces)) {
      if (image.path().extension() == ".X") {
        fs::copy_file(image.path(), fs::path(Folder("wine")) / image.path().filename(),
                      fs::copy_options::overwrite_existing);
      }
    }
    auto sim = SimProcess::Start(dir_.path(), {"-replay", traces / trace, "-speed", "0"});
    ASSERT_TRUE(sim) << sim.error().text();
    fs::path link = fs::path(kWinePrefix) / "dosdevices" / "com12";
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink((*sim)->pty(), link);
    std::vector<std::string> args = {"-d", kComPort};
    for (std::string option; fields >> option;) args.push_back(option);
    const fs::path input = traces / (fs::path(trace).stem().string() + ".input");
    Ran ran = Wine(kQuernExe, args, fs::exists(input) ? input.string() : "");
    EXPECT_FALSE(ran.timed_out);
    EXPECT_EQ(ran.exit.Describe(), "exit " + std::to_string(want)) << Tail(ran.out) << ran.err;
    auto stopped = (*sim)->Stop();
    std::ifstream complaint((*sim)->stderr_path());
    EXPECT_TRUE(stopped) << std::string(std::istreambuf_iterator<char>(complaint), {});
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace quern::kit
