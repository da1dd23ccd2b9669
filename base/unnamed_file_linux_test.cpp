// File replacement on Linux, where the new file has no name until it is
// complete (O_TMPFILE): nothing is ever beside the target while it is
// written, even after SIGKILL; a file system that makes no such files
// (EOPNOTSUPP, or EISDIR from a kernel older than O_TMPFILE, played here by
// a seccomp filter) gets the temporary file ".NAME.XXXXXX" instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "tests/kit/files.h"
#include "tests/kit/process.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

class UnnamedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) { return scratch_ / name; }
  static std::string Contents(const std::string& path) { return kit::FileText(path); }
  static void WriteFile(const std::string& path, std::string_view text) {
    ASSERT_TRUE(kit::WriteFileText(path, text).has_value());
  }
  std::vector<std::string> Names() { return scratch_.Names(); }

  // Forks a child that starts replacing fw.X, writes 1 MiB and tells the
  // test; then, when `finish`, waits for a byte from the test and commits.
  // `refuse_errno` (when not 0) makes every open with O_TMPFILE in the
  // child fail with it.
  std::unique_ptr<kit::Child> StartWriter(bool finish, int refuse_errno, int ready[2], int go[2]) {
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    const std::string target = Path("fw.X");
    auto child = kit::Child::Fork([=] {
      if (refuse_errno != 0 && !RefuseUnnamedFiles(refuse_errno)) return 3;
      auto replacement = StartFileReplacement(target);
      if (!replacement) return 1;
      if (!(*replacement)->Write(std::vector<uint8_t>(1 << 20, 'n'))) return 1;
      (void)!::write(ready[1], "r", 1);
      if (!finish) {
        for (;;) ::pause();
      }
      char c;
      if (::read(go[0], &c, 1) != 1) return 2;
      return (*replacement)->Commit() ? 0 : 1;
    });
    EXPECT_TRUE(child) << child.error().text();
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the child did not write";
    ::close(ready[0]);
    return child ? std::move(*child) : nullptr;
  }

  // Makes openat with O_TMPFILE fail with `err` in this process from now on.
  static bool RefuseUnnamedFiles(int err) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  }

  kit::ScratchDir scratch_{"unnamed"};
  std::string dir_ = scratch_.path();
};

// The regression: a save killed with SIGKILL while it wrote its file left a
// hidden temporary file of hundreds of kilobytes beside the target.
TEST_F(UnnamedFileTest, KilledInTheMiddleOfTheWriteLeavesNothingBesideTheTarget) {
  for (int sig : {SIGKILL, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    WriteFile(Path("fw.X"), "old");
    int ready[2], go[2];
    auto child = StartWriter(false, 0, ready, go);
    ASSERT_TRUE(child);
    // A megabyte written, and nothing beside the old file.
    EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
    EXPECT_EQ(Contents(Path("fw.X")), "old");
    child->Signal(sig);
    auto exit = child->Wait(60000);
    ::close(go[1]);
    ASSERT_TRUE(exit) << "the child did not end";
    EXPECT_EQ(exit->Describe(), "signal " + std::to_string(sig));
    EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
    EXPECT_EQ(Contents(Path("fw.X")), "old");
  }
}

TEST_F(UnnamedFileTest, CompleteFileIsNamedOnlyAtCommit) {
  WriteFile(Path("fw.X"), "old");
  int ready[2], go[2];
  auto child = StartWriter(true, 0, ready, go);
  ASSERT_TRUE(child);
  EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  auto exit = child->Wait(60000);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Describe(), "exit 0");
  EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
  EXPECT_EQ(Contents(Path("fw.X")), std::string(1 << 20, 'n'));
}

// Where the file system (or the kernel) makes no file without a name, the
// replacement works as on other systems: a temporary file beside the
// target, renamed over it when complete.
TEST_F(UnnamedFileTest, FileSystemWithoutUnnamedFilesGetsATemporaryName) {
  for (int err : {EOPNOTSUPP, EISDIR}) {
    SCOPED_TRACE(err);
    WriteFile(Path("fw.X"), "old");
    int ready[2], go[2];
    auto child = StartWriter(true, err, ready, go);
    ASSERT_TRUE(child);
    std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with(".fw.X.")) << names[0];
    EXPECT_EQ(Contents(Path("fw.X")), "old");
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    auto exit = child->Wait(60000);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->Describe(), "exit 0");
    EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
    EXPECT_EQ(Contents(Path("fw.X")), std::string(1 << 20, 'n'));
  }
}

// Any other refusal is the reason no file can be made there.
TEST_F(UnnamedFileTest, OtherRefusalIsTheCreateError) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string target = Path("fw.X");
  auto child = kit::Child::Fork([=] {
    if (!RefuseUnnamedFiles(EACCES)) return 3;
    auto replacement = StartFileReplacement(target);
    const std::string text = replacement ? "created" : replacement.error().text();
    (void)!::write(ready[1], text.data(), text.size());
    return 0;
  });
  ASSERT_TRUE(child) << child.error().text();
  ::close(ready[1]);
  auto exit = (*child)->Wait(60000);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Describe(), "exit 0");
  char text[256];
  const ssize_t n = ::read(ready[0], text, sizeof text);
  ::close(ready[0]);
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), "create " + target + ": Permission denied");
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quern
