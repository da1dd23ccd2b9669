// Where quern -s and quern-sim -save put their file: through the same file
// replacement as dotx convert, so a FIFO or a device at the target is
// written directly, a replaced file keeps its mode (and owner), and a signal
// in the middle of the write (SIGKILL too) leaves nothing beside the target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "tests/kit/file_watch.h"
#include "tests/kit/files.h"
#include "tests/kit/firmware.h"
#include "tests/kit/fifo_posix.h"
#include "tests/kit/programs.h"
#include "tests/kit/scratch_dir.h"
#include "tests/kit/sim_process.h"

namespace quern::kit {
namespace {

namespace fs = std::filesystem;

// One of the two programs that save, started so that it saves to `target`
// and left running; its process id is what the signal tests stop and
// signal. `start_save` makes it begin the save.
struct Saver {
  const char* name;
  std::function<Result<std::unique_ptr<Child>>(const std::string& dir, const std::string& pty,
                                               const std::string& target)>
      spawn;
  bool signal_starts_save;  // quern-sim saves after a SIGTERM
};

const std::vector<Saver>& Savers() {
  static const std::vector<Saver> savers = {
      {"quern -s",
       [](const std::string& dir, const std::string& pty, const std::string& target) {
         SpawnOptions options;
         options.argv = {QuernPath(), "-d", pty, "-s", target};
         options.cwd = dir;
         return Child::Spawn(options);
       },
       false},
      {"quern-sim -save",
       [](const std::string& dir, const std::string&, const std::string& target)
           -> Result<std::unique_ptr<Child>> {
         SpawnOptions options;
         options.argv = {QuernSimPath(), "-firmware", dir + "/held.X", "-save", target};
         options.cwd = dir;
         auto child = Child::Spawn(options);
         if (!child) return child;
         if (!(*child)->ReadFirstLine(kSimStartMs)) return Fail(Error::Plain("quern-sim did not start"));
         return child;
       },
       true},
  };
  return savers;
}

class SaveTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteImageFile(MakeFirmware(31, 64 * 1024, 32 * 1024), dir_ / "held.X"));
    auto sim = SimProcess::Start(dir_.path(), {"-firmware", dir_ / "held.X"});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
  }

  // Runs the saver to its end; its exit.
  std::optional<ExitInfo> Save(const Saver& saver, const std::string& target) {
    auto child = saver.spawn(dir_.path(), sim_->pty(), target);
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return std::nullopt;
    if (saver.signal_starts_save) (*child)->Signal(SIGTERM);
    return (*child)->Wait(kProgramRunMs);
  }
  // Temporary files of the file replacement (".NAME.XXXXXX"; the
  // simulators' .simN.err files are the harness's).
  std::vector<std::string> Hidden() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename();
      if (name.starts_with(".") && !name.starts_with(".sim")) names.push_back(name);
    }
    return names;
  }
  static std::string Contents(const std::string& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
  }

  ScratchDir dir_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(SaveTargetTest, FifoDeviceAndModeAreKept) {
  const bool root = ::geteuid() == 0;
  for (const Saver& saver : Savers()) {
    SCOPED_TRACE(saver.name);
    auto ref = Save(saver, "ref.X");
    ASSERT_TRUE(ref);
    ASSERT_EQ(ref->Describe(), "exit 0");
    const std::string want = Contents(dir_ / "ref.X");
    ASSERT_TRUE(want.starts_with("\x82\x04"));

    // A FIFO: its reader gets the image, and it stays a FIFO.
    fs::remove(dir_ / "fifo.X");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.X").c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = kit::DrainFifo(dir_ / "fifo.X", 60000); });
    auto fifo = Save(saver, "fifo.X");
    reader.join();
    ASSERT_TRUE(fifo);
    EXPECT_EQ(fifo->Describe(), "exit 0");
    EXPECT_EQ(got, want);
    EXPECT_EQ(fs::status(dir_ / "fifo.X").type(), fs::file_type::fifo);

    // A character device (like /dev/null) made here, where we may.
    fs::remove(dir_ / "null.X");
    struct stat null_device {};
    if (::stat("/dev/null", &null_device) == 0 &&
        ::mknod((dir_ / "null.X").c_str(), S_IFCHR | 0666, null_device.st_rdev) == 0) {
      auto null = Save(saver, "null.X");
      ASSERT_TRUE(null);
      EXPECT_EQ(null->Describe(), "exit 0");
      EXPECT_EQ(fs::status(dir_ / "null.X").type(), fs::file_type::character);
    }

    // A saved firmware of mode 0600 (and another owner, as root) stays so.
    std::ofstream(dir_ / "kept.X") << "old";
    ASSERT_EQ(::chmod((dir_ / "kept.X").c_str(), 0600), 0);
    if (root) {
      ASSERT_EQ(::chown((dir_ / "kept.X").c_str(), 1234, 5678), 0);
    }
    auto kept = Save(saver, "kept.X");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Describe(), "exit 0");
    EXPECT_EQ(Contents(dir_ / "kept.X"), want);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "kept.X").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(Hidden(), std::vector<std::string>{});
  }
}

// The program is stopped while it writes its new file (a temporary file
// beside the target, or on Linux a file without a name that it holds open:
// kit::FilesBeingWritten), given SIGINT, SIGTERM or (where the new file has
// no name, which nothing could remove after it) SIGKILL, and let go on:
// it must die of the signal, leaving the old file as it was and nothing
// beside it. A save that ends before it can be stopped is tried again.
TEST_F(SaveTargetTest, SignalDuringTheWriteLeavesTheOldFileAndNothingBesideIt) {
  for (const Saver& saver : Savers()) {
    std::vector<int> signals = {SIGINT, SIGTERM};
    if (NewFilesHaveNoName()) signals.push_back(SIGKILL);
    for (int sig : signals) {
      SCOPED_TRACE(std::string(saver.name) + " signal " + std::to_string(sig));
      bool caught = false;
      for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        std::ofstream(dir_ / "out.X") << "old";
        auto child = saver.spawn(dir_.path(), sim_->pty(), "out.X");
        ASSERT_TRUE(child) << child.error().text();
        if (saver.signal_starts_save) (*child)->Signal(SIGTERM);
        const int pid = (*child)->pid();
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Until the new file shows, the old one is replaced, or the program ends.
        for (int i = 0; !seen && std::chrono::steady_clock::now() < deadline; ++i) {
          if (i % 256 == 255 && (Contents(dir_ / "out.X") != "old" || (*child)->Wait(0))) break;
          seen = FilesBeingWritten(pid, dir_.path()) > 0;
          if (seen) {
            (*child)->Signal(SIGSTOP);
          } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }
        // Still writing once stopped: caught in the middle.
        caught = seen && FilesBeingWritten(pid, dir_.path()) > 0 && Contents(dir_ / "out.X") == "old";
        (*child)->Signal(sig);
        (*child)->Signal(SIGCONT);
        auto exit = (*child)->Wait(kProgramRunMs);
        ASSERT_TRUE(exit);
        if (!caught) continue;  // the save was done before it stopped
        EXPECT_EQ(exit->Describe(), "signal " + std::to_string(sig));
        EXPECT_EQ(Hidden(), std::vector<std::string>{});
        EXPECT_EQ(Contents(dir_ / "out.X"), "old");
      }
      EXPECT_TRUE(caught) << "the save always ended before it could be stopped";
    }
  }
}

}  // namespace
}  // namespace quern::kit
